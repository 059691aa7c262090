/*
 * Stops signals whose arguments differ from what was announced for them. signal_check_expect puts
 * one filter on the connection and fills a table; check_signal looks each incoming signal up there
 * and lets matches and unlisted signals go on. A mismatch goes to drop(), which logs it or counts
 * it, and while counts wait, a timer runs report_due about once a second to log those that are
 * due. The table is shared without a lock, so registering, filtering and the timer have to run on
 * one thread.
 */
#include "signal_check.h"

#include "quaylink_log.h"

#include <cstring>

namespace {

// Each report of drops comes at most this often; the drops in between are
// counted and told in the next one.
constexpr gint64 REPORT_EVERY_US = 60 * G_USEC_PER_SEC;
// The daemon expects a handful of signals.
constexpr guint MAX_EXPECTED = 8;
constexpr guint MAX_ARGUMENTS = 4;

struct Expected {
  const char *interface;
  const char *member;
  char signature[MAX_ARGUMENTS + 1];
  // Dropped since the last report, and when that was (0: never).
  guint64 dropped;
  gint64 reported_at;
};

struct Checks {
  DBusConnection *connection;
  Expected expected[MAX_EXPECTED];
  guint n_expected;
  guint report_source;
};

constinit Checks checks = {};

// Fixed here, so each report carries this name and line, whichever function logs it.
const LogSite DROP_SITE = LOG_SITE("signal_check_filter");

// The D-Bus type code of a GType as dbus-glib marshals it, or 0.
char
type_code(GType type)
{
  switch (type) {
  case G_TYPE_BOOLEAN: return DBUS_TYPE_BOOLEAN;
  case G_TYPE_INT: return DBUS_TYPE_INT32;
  case G_TYPE_UINT: return DBUS_TYPE_UINT32;
  case G_TYPE_INT64: return DBUS_TYPE_INT64;
  case G_TYPE_UINT64: return DBUS_TYPE_UINT64;
  case G_TYPE_DOUBLE: return DBUS_TYPE_DOUBLE;
  case G_TYPE_STRING: return DBUS_TYPE_STRING;
  default: return 0;
  }
}

// With nothing counted this logs nothing but still starts a new minute, which drop() uses for a
// first report.
void
report_count(Expected &expected, gint64 now)
{
  if (expected.dropped > 0)
    quaylink_log(&DROP_SITE, G_LOG_LEVEL_WARNING,
                 "Dropped %" G_GUINT64_FORMAT " more %s.%s signals not of the type '%s'",
                 expected.dropped, expected.interface, expected.member, expected.signature);
  expected.dropped = 0;
  expected.reported_at = now;
}

// Tells the drops counted since the last report once a report is due.
gboolean
report_due(gpointer)
{
  gint64 now = g_get_monotonic_time();
  gboolean counting = FALSE;
  for (guint i = 0; i < checks.n_expected; i++) {
    Expected &expected = checks.expected[i];
    if (expected.dropped > 0 && now - expected.reported_at >= REPORT_EVERY_US)
      report_count(expected, now);
    // Read after report_count has zeroed a due count, so only drops still waiting keep the timer
    // alive.
    counting = counting || expected.dropped > 0;
  }
  if (counting)
    return G_SOURCE_CONTINUE;
  // Zero tells the next counted drop to start a new timer.
  checks.report_source = 0;
  return G_SOURCE_REMOVE;
}

void
drop(Expected &expected, DBusMessage *message)
{
  gint64 now = g_get_monotonic_time();
  // A first drop at 100 s is logged at once; drops at 110 s and 120 s are counted, and the timer
  // tells "2 more" at about 160 s, from which the next minute runs.
  if (expected.reported_at == 0 || now - expected.reported_at >= REPORT_EVERY_US) {
    report_count(expected, now);
    // A signature is checked by libdbus: type codes only.
    quaylink_log(&DROP_SITE, G_LOG_LEVEL_WARNING,
                 "Dropped a %s.%s signal from %s: its arguments are '%s', not '%s'",
                 expected.interface, expected.member,
                 dbus_message_get_sender(message) != nullptr ? dbus_message_get_sender(message) : "",
                 dbus_message_get_signature(message), expected.signature);
    return;
  }
  expected.dropped++;
  if (checks.report_source == 0)
    checks.report_source = g_timeout_add_seconds(1, report_due, nullptr);
}

DBusHandlerResult
check_signal(DBusConnection *, DBusMessage *message, void *) noexcept
{
  if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL)
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  for (guint i = 0; i < checks.n_expected; i++) {
    Expected &expected = checks.expected[i];
    if (dbus_message_is_signal(message, expected.interface, expected.member)) {
      if (dbus_message_has_signature(message, expected.signature))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
      drop(expected, message);
      // HANDLED ends libdbus's processing of the message, so filters added later never get it.
      return DBUS_HANDLER_RESULT_HANDLED;
    }
  }
  return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

Expected *
find_expected(const char *interface, const char *member)
{
  for (guint i = 0; i < checks.n_expected; i++)
    if (strcmp(checks.expected[i].interface, interface) == 0 &&
        strcmp(checks.expected[i].member, member) == 0)
      return &checks.expected[i];
  return nullptr;
}

}  // namespace

void
signal_check_expect(DBusConnection *connection, const char *interface, const char *member,
                    const GType *types, guint n_types)
{
  if (checks.connection == nullptr) {
    checks.connection = dbus_connection_ref(connection);
    dbus_connection_add_filter(connection, check_signal, nullptr, nullptr);
  }
  g_return_if_fail(connection == checks.connection && n_types <= MAX_ARGUMENTS);
  // Translations announce their signals again at each hook-up; a known pair keeps its slot and its
  // first signature.
  if (find_expected(interface, member) != nullptr)
    return;
  g_return_if_fail(checks.n_expected < MAX_EXPECTED);
  Expected &added = checks.expected[checks.n_expected++];
  added = {interface, member, {}, 0, 0};
  // Three G_TYPE_STRING entries give "sss"; the slots left zero end the string.
  for (guint i = 0; i < n_types; i++)
    added.signature[i] = type_code(types[i]);
}
