/*
 * Tells the service manager about start-up and liveness through one helper that opens, uses and
 * closes a socket for each datagram, so no descriptor is held between calls. The public calls
 * ignore its result, so a failed send is not retried.
 */
#include "notify.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sends STATE; FALSE when there is no socket to send it to or it failed.
gboolean
notify(const char *state)
{
  const char *path = g_getenv("NOTIFY_SOCKET");
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  size_t length = path != nullptr ? strlen(path) : 0;
  if (length == 0 || length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@'))
    return FALSE;
  memcpy(address.sun_path, path, length);
  // "@NAME" is NAME in the abstract namespace.
  if (path[0] == '@')
    address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return FALSE;
  // The address length counts only the bytes of the name, because in an abstract name trailing
  // zeros would be significant: "@abc" gives 4 bytes after the offset.
  ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL,
                        reinterpret_cast<struct sockaddr *>(&address),
                        (socklen_t) (offsetof(struct sockaddr_un, sun_path) + length));
  close(fd);
  return sent == (ssize_t) strlen(state);
}

gboolean
ping(gpointer)
{
  notify("WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

}  // namespace

void
notify_ready(void)
{
  notify("READY=1");
}

void
notify_watchdog_start(void)
{
  const char *usec_text = g_getenv("WATCHDOG_USEC");
  const char *pid_text = g_getenv("WATCHDOG_PID");
  if (usec_text == nullptr || g_getenv("NOTIFY_SOCKET") == nullptr)
    return;
  if (pid_text != nullptr && g_ascii_strtoll(pid_text, nullptr, 10) != (gint64) getpid())
    return;
  guint64 usec = g_ascii_strtoull(usec_text, nullptr, 10);
  if (usec == 0)
    return;
  // Microseconds to milliseconds, halved: 30000000 gives 15000. The minimum of 1 keeps values
  // below 2000 from becoming a zero interval.
  g_timeout_add((guint) MAX(usec / 2000, 1), ping, nullptr);
}
