#include "upkeep.h"

#include <cstring>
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

// What came in over the last second, in quarters. More than RECEIVED_LIMIT
// in a second is a flood: the bus may have refused messages to this
// process meanwhile (it does not tell), a service's signal among them. The
// first quiet quarter (a quarter of the limit at most) after it ends it.
constexpr guint QUARTER_MS = 250;
constexpr int QUARTERS = 4;

struct Flow {
  long bytes[QUARTERS];
  int current;
  gboolean flooded;
  guint timer;
  void (*flood_ended)(gpointer);
  gpointer data;
};

constinit Flow flow = {{}, 0, FALSE, 0, nullptr, nullptr};

gboolean
quarter_passed(gpointer)
{
  long second = 0;
  for (long bytes : flow.bytes)
    second += bytes;
  if (flow.flooded && flow.bytes[flow.current] <= RECEIVED_LIMIT / QUARTERS) {
    flow.flooded = FALSE;
    for (long &bytes : flow.bytes)
      bytes = 0;
    if (flow.flood_ended != nullptr)
      flow.flood_ended(flow.data);
  } else if (second > RECEIVED_LIMIT) {
    flow.flooded = TRUE;
  }
  flow.current = (flow.current + 1) % QUARTERS;
  flow.bytes[flow.current] = 0;
  if (flow.flooded || second > 0)
    return G_SOURCE_CONTINUE;
  flow.timer = 0;
  return G_SOURCE_REMOVE;
}

// About what ITER's arguments took on the wire; the walk stops once they
// are past LIMIT. Strings and arrays are measured without a walk through
// their content.
long
arguments_size(DBusMessageIter *iter, long limit)
{
  long size = 0;
  for (int type; size <= limit && (type = dbus_message_iter_get_arg_type(iter)) != DBUS_TYPE_INVALID;
       dbus_message_iter_next(iter)) {
    if (type == DBUS_TYPE_ARRAY) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      size += 8 + dbus_message_iter_get_array_len(iter);
      G_GNUC_END_IGNORE_DEPRECATIONS
    } else if (type == DBUS_TYPE_STRING || type == DBUS_TYPE_OBJECT_PATH ||
               type == DBUS_TYPE_SIGNATURE) {
      const char *text = nullptr;
      dbus_message_iter_get_basic(iter, &text);
      size += 5 + (long) strlen(text);
    } else if (dbus_type_is_container(type)) {
      DBusMessageIter inner;
      dbus_message_iter_recurse(iter, &inner);
      size += 8 + arguments_size(&inner, limit - size);
    } else {
      size += 8;
    }
  }
  return size;
}

// About what MESSAGE took on the wire, up to a little over LIMIT.
long
message_size(DBusMessage *message, long limit)
{
  // Fixed header, path, interface, member, destination, sender, signature.
  long size = 128;
  DBusMessageIter iter;
  if (dbus_message_iter_init(message, &iter))
    size += arguments_size(&iter, limit);
  return size;
}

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
count_message(DBusConnection *, DBusMessage *message, void *)
{
  long size = message_size(message, RECEIVED_LIMIT);
  // A message larger than the bound leaves buffers of its size behind.
  if (++upkeep.messages >= BURST_MESSAGES || size > RECEIVED_LIMIT)
    upkeep_trim_soon();
  flow.bytes[flow.current] += size;
  if (flow.timer == 0)
    flow.timer = g_timeout_add(QUARTER_MS, quarter_passed, nullptr);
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
  if (intake.connection != nullptr)
    return;
  intake.connection = dbus_connection_ref(connection);
  if (dbus_connection_get_unix_fd(connection, &intake.fd))
    g_unix_fd_add(intake.fd, G_IO_IN, take_in, nullptr);
  dbus_connection_set_max_received_size(connection, RECEIVED_LIMIT);
  dbus_connection_add_filter(connection, count_message, nullptr, nullptr);
}

void
upkeep_on_flood_end(void (*flood_ended)(gpointer data), gpointer data)
{
  flow.flood_ended = flood_ended;
  flow.data = data;
}

void
upkeep_trim_soon(void)
{
  if (upkeep.timer == 0) {
    upkeep.messages_when_armed = upkeep.messages;
    upkeep.timer = g_timeout_add(QUIET_MS, trim_if_quiet, nullptr);
  }
}
