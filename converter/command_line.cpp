// cueplan-upgrade's command line. A device runs it without arguments.
#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace {

constexpr const char USAGE[] = "Usage: cueplan-upgrade [--root DIR] [--help] [--version]\n";

// Printed straight after USAGE by --help, so it doesn't repeat the synopsis.
constexpr const char HELP[] =
    "Converts the action configurations, recipients and rules of the rule-and-action\n"
    "service from format version 0 to version 1 under /etc/cueplan, moves the\n"
    "continuous-recording action into the system tree, and upgrades storage\n"
    "conditions of the rules. Reports on standard output; always exits with 0.\n"
    "\n"
    "  --root DIR   work on DIR/etc/cueplan and DIR/etc/device/parameters.conf\n"
    "               (a configuration backup or a firmware image, converted offline)\n"
    "  --help       show this help and exit\n"
    "  --version    show the version and exit\n";

// The format must hold exactly one %s, which the argument fills. Returns the exit status 2 so that
// callers can return the result directly.
int
usage_error(const char *format, const char *argument)
{
  fprintf(stderr, "cueplan-upgrade: ");
  fprintf(stderr, format, argument);
  fputs(USAGE, stderr);
  return 2;
}

}  // namespace

// Arguments take effect from left to right: --help or --version ends the run at once, but an
// unusable --root before it is reported first, with status 2. Once the upgrade itself runs, the
// status is 0.
int
cueplan_upgrade_main(int argc, char **argv)
{
  g_autofree gchar *root = g_strdup("/");
  for (int i = 1; i < argc; i++) {
    const char *argument = argv[i];
    if (strcmp(argument, "--help") == 0) {
      fputs(USAGE, stdout);
      fputs(HELP, stdout);
      return 0;
    }
    if (strcmp(argument, "--version") == 0) {
      // The two strings are joined at compile time, so CUEPLAN_VERSION must be a string literal.
      puts("cueplan-upgrade " CUEPLAN_VERSION);
      return 0;
    }
    const char *value = nullptr;
    if (strcmp(argument, "--root") == 0) {
      // Steps onto the value, so the loop doesn't take it for an option; reaching argc means
      // --root came last.
      if (++i == argc)
        return usage_error("option '%s' requires an argument\n", argument);
      value = argv[i];
    } else if (g_str_has_prefix(argument, "--root=")) {
      value = argument + strlen("--root=");
    } else {
      return usage_error("unrecognized argument '%s'\n", argument);
    }
    // Absolute and without a trailing slash: messages show the real paths.
    g_free(root);
    // A relative value is resolved against the current directory. When --root is repeated, each is
    // checked and the last one is used.
    root = g_canonicalize_filename(value, nullptr);
    struct stat st;
    // stat succeeds on a regular file and gives no errno, so ENOTDIR is supplied for that case.
    int error = stat(root, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (error != 0) {
      fprintf(stderr, "cueplan-upgrade: cannot use '%s' as the root: %s\n", value,
              g_strerror(error));
      return 2;
    }
  }
  cueplan_upgrade_run(root);
  return 0;
}
