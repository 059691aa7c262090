// quaylink: bridges the streaming service and the PTZ coordinator into events.
#include "notify.h"
#include "quaylink_log.h"
#include "translation_engine.h"

#include <csignal>
#include <cstdio>
#include <dbus/dbus-glib.h>
#include <flog.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

constexpr char USER_NAME[] = "quaylink";
constexpr char GROUP_NAME[] = "quaylink";

constexpr char HELP[] =
    "Usage: quaylink [-n]\n"
    "Publishes the state of the streaming service and of the PTZ coordinator\n"
    "on the D-Bus system bus as events. Started as root, it runs as the user\n"
    "and group \"quaylink\", in the background with its log in the system log.\n"
    "\n"
    "  -n         stay in the foreground and log to standard output\n"
    "             (only as the first argument)\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

// "--help" and "--version", like "-n", count only as the first argument.
// They are answered before anything else, so that whoever tries them gets
// the text on the terminal and no daemon.
gboolean
answered_request_for_information(int argc, char **argv)
{
  if (argc < 2)
    return FALSE;
  if (g_strcmp0(argv[1], "--help") == 0)
    fputs(HELP, stdout);
  else if (g_strcmp0(argv[1], "--version") == 0)
    puts("quaylink " QUAYLINK_VERSION);
  else
    return FALSE;
  return TRUE;
}

void
initialise_libraries()
{
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  g_type_init();
  g_thread_init(nullptr);
  G_GNUC_END_IGNORE_DEPRECATIONS
  dbus_g_thread_init();
}

// The group first, then the supplementary groups, the user last: once the
// uid is gone the process could no longer change its groups.
gboolean
change_identity()
{
  struct passwd *user = getpwnam(USER_NAME);
  if (user == nullptr) {
    fprintf(stderr, "Couldn't get uid for user \"%s\".\n", USER_NAME);
    return FALSE;
  }
  uid_t uid = user->pw_uid;
  g_autofree gchar *user_name = g_strdup(user->pw_name);
  struct group *group = getgrnam(GROUP_NAME);
  if (group == nullptr) {
    fprintf(stderr, "Couldn't get gid for group \"%s\".\n", GROUP_NAME);
    return FALSE;
  }
  gid_t gid = group->gr_gid;
  if (setgid(gid) < 0) {
    fprintf(stderr, "Failed setting gid to %d: %m\n", (int) gid);
    return FALSE;
  }
  if (initgroups(user_name, gid) < 0) {
    fprintf(stderr, "Unable to run initgroups () with username: %s, gid: %d: %m\n", user_name,
            (int) gid);
    return FALSE;
  }
  if (setuid(uid) < 0) {
    fprintf(stderr, "Failed setting uid to %d: %m\n", (int) uid);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int
main(int argc, char **argv)
{
  if (answered_request_for_information(argc, argv))
    return fflush(stdout) == 0 ? 0 : 1;
  initialise_libraries();
  // Nothing to reload on a hang-up; a reader that went away is seen as a
  // failed write, not as a signal.
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  if (!change_identity()) {
    QUAYLINK_LOG(G_LOG_LEVEL_CRITICAL, "Failed setting uid and gid of the process.");
    return 1;
  }
  if (argc > 1 && g_strcmp0(argv[1], "-n") == 0) {
    f_log_stdout();
  } else {
    f_log_syslog();
    if (daemon(0, 0) < 0)
      QUAYLINK_LOG(G_LOG_LEVEL_ERROR, "Failed to put process in the background.");
  }
  // Lives as long as the process; the bus connections belong to this process.
  TranslationEngine *engine = translation_engine_new();
  translation_engine_when_ready(engine, notify_ready);
  notify_watchdog_start();
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
