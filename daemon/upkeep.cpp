#include "upkeep.h"

#include <glib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// libdbus stops reading the socket once this much has been received and
// not yet handled; the rest waits in the bus, which holds it up to its own
// limit for this connection. A single larger message is still read whole.
constexpr long RECEIVED_LIMIT = 256 * 1024;
// A burst: this many messages since the last trim.
constexpr guint BURST_MESSAGES = 256;
// Quiet: no message for this long.
constexpr guint QUIET_MS = 1000;

struct Upkeep {
  guint messages;  // since the last trim
  guint messages_when_armed;
  guint timer;
};

constinit Upkeep upkeep = {0, 0, 0};

gboolean
trim_if_quiet(gpointer)
{
  if (upkeep.messages != upkeep.messages_when_armed) {
    upkeep.messages_when_armed = upkeep.messages;
    return G_SOURCE_CONTINUE;
  }
  upkeep.timer = 0;
  upkeep.messages = 0;
  upkeep.messages_when_armed = 0;
  // The heap's free pages go back to the system; what a burst built up in
  // libdbus's and GLib's buffers is freed by then.
#ifdef __GLIBC__
  malloc_trim(0);
#endif
  return G_SOURCE_REMOVE;
}

DBusHandlerResult
count_message(DBusConnection *, DBusMessage *, void *)
{
  if (++upkeep.messages >= BURST_MESSAGES)
    upkeep_trim_soon();
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

}  // namespace

void
upkeep_start(DBusConnection *connection)
{
  dbus_connection_set_max_received_size(connection, RECEIVED_LIMIT);
  dbus_connection_add_filter(connection, count_message, nullptr, nullptr);
}

void
upkeep_trim_soon(void)
{
  if (upkeep.timer == 0) {
    upkeep.messages_when_armed = upkeep.messages;
    upkeep.timer = g_timeout_add(QUIET_MS, trim_if_quiet, nullptr);
  }
}
