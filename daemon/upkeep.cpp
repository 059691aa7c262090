#include "upkeep.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/ioctl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// libdbus stops reading the socket once this much has been received and
// not yet handled, as far as it counts it (below); the rest waits in the
// bus, which holds it up to its own limit for this connection. A single
// larger message is still read whole.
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

// What comes in on the connection, each time the socket is readable.
//
// dbus-glib dispatches one message a turn of the main loop, while libdbus
// reads up to 4 KiB in the same turn, thirty small messages, and its bound
// on what has been received did not hold them back: a flood of small calls
// piled up by the tens of thousands (40 MB at 15 % of a processor). What is
// queued is dispatched first, up to DISPATCH_AT_ONCE messages.
//
// libdbus reads 2 KiB at a time: a large message takes thousands of turns,
// and meanwhile the bus holds everything else for this process, up to its
// limit, past which it drops what comes (a service's signal too). While a
// message is under way and more of it waits in the socket, it is read on
// in the same turn, up to DRAIN_READS reads, until the socket is empty: the
// bus then writes what it holds for this process as fast as it gets it.
// What libdbus reads in a turn anyway, DRAIN_ABOVE bytes, is left to it.
constexpr int DISPATCH_AT_ONCE = 256;
constexpr int DRAIN_READS = 256;
constexpr int DRAIN_ABOVE = 4096;
// When libdbus reads nothing (it does not while what it has received is
// over the bound), the socket stays readable: after DRAIN_READS reads of
// which none took anything from the socket, it is not watched for a while.
// (The bus may fill it up again as fast as one read empties it, but not
// after every one.)
constexpr guint DRAIN_PAUSE_MS = 50;

struct Intake {
  DBusConnection *connection;
  int fd;
};

constinit Intake intake = {nullptr, -1};

// Bytes waiting in the socket, or -1.
int
waiting_bytes()
{
  int waiting = 0;
  return ioctl(intake.fd, FIONREAD, &waiting) < 0 ? -1 : waiting;
}

DBusDispatchStatus
dispatch_status()
{
  return dbus_connection_get_dispatch_status(intake.connection);
}

void
dispatch_queued()
{
  for (int i = 0; i < DISPATCH_AT_ONCE && dispatch_status() == DBUS_DISPATCH_DATA_REMAINS; i++)
    dbus_connection_dispatch(intake.connection);
}

// FALSE when libdbus took nothing from the socket in DRAIN_READS reads.
gboolean
drain_message()
{
  gboolean took = FALSE;
  for (int i = 0; i < DRAIN_READS; i++) {
    int before = waiting_bytes();
    if (before <= 0 || dispatch_status() != DBUS_DISPATCH_COMPLETE)
      return TRUE;
    dbus_connection_read_write(intake.connection, 0);
    took = took || waiting_bytes() < before;
  }
  return took;
}

gboolean take_in(gint fd, GIOCondition condition, gpointer data);

gboolean
resume_taking_in(gpointer)
{
  g_unix_fd_add(intake.fd, G_IO_IN, take_in, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean
take_in(gint, GIOCondition condition, gpointer)
{
  // libdbus sees to the end of the connection.
  if (condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL))
    return G_SOURCE_REMOVE;
  dispatch_queued();
  if (waiting_bytes() <= DRAIN_ABOVE || drain_message())
    return G_SOURCE_CONTINUE;
  g_timeout_add(DRAIN_PAUSE_MS, resume_taking_in, nullptr);
  return G_SOURCE_REMOVE;
}

}  // namespace

void
upkeep_start(DBusConnection *connection)
{
  if (intake.connection == nullptr && dbus_connection_get_unix_fd(connection, &intake.fd)) {
    intake.connection = dbus_connection_ref(connection);
    g_unix_fd_add(intake.fd, G_IO_IN, take_in, nullptr);
  }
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
