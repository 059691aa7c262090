/*
 * Starts one private bus before the first test, ends it after the last, and gives tests helpers
 * that read recorded signals and ask GetState over that bus. Requests leave on the bus object's
 * own GDBus connection and are answered at the unique name of dbus-glib's shared connection, so
 * both ends can live in this process. That is why requests are asynchronous and waited for with
 * wait_until, which runs the main loop that also serves the answer.
 */
#include "bus_environment.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <event_producer.h>
#include <gtest/gtest.h>

namespace {

harness::PrivateBus *bus;

class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override
  {
    bus = new harness::PrivateBus;
    // Must be set before the first dbus_g_bus_get call, because the shared connection takes its
    // address from here once and is then reused.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), TRUE);
  }

  void TearDown() override
  {
    // dbus-glib's shared connection would end the process when the bus goes.
    if (DBusGConnection *shared = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr)) {
      dbus_connection_set_exit_on_disconnect(dbus_g_connection_get_connection(shared), FALSE);
      dbus_g_connection_unref(shared);
    }
    delete bus;
    g_unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
};

// Runs during static initialisation, so the environment is registered before the tests run;
// googletest takes ownership of the object.
[[maybe_unused]] const auto *environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

}  // namespace

// Usable only from SetUp to TearDown, so a static initialiser must not call it.
harness::PrivateBus &
test_bus()
{
  return *bus;
}

int
int_at(const harness::Signal &signal, int n)
{
  g_autoptr(GVariant) child = g_variant_get_child_value(signal.parameters, n);
  return g_variant_get_int32(child);
}

std::string
string_at(const harness::Signal &signal, int n)
{
  g_autoptr(GVariant) child = g_variant_get_child_value(signal.parameters, n);
  return g_variant_get_string(child, nullptr);
}

std::string
values_at(const harness::Signal &signal, int n)
{
  g_autoptr(GVariant) child = g_variant_get_child_value(signal.parameters, n);
  return event_values_text(child);
}

std::string
own_unique_name()
{
  DBusGConnection *shared = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
  std::string name = dbus_bus_get_unique_name(dbus_g_connection_get_connection(shared));
  dbus_g_connection_unref(shared);
  return name;
}

// ANSWER must outlive the call: the callback writes through the bare pointer when the reply, an
// error or the time-out arrives.
void
ask_state(const std::string &at, const std::string &declaration, StateAnswer *answer,
          int timeout_ms)
{
  g_dbus_connection_call(
      test_bus().connection(), at.c_str(), EVENT_OBJECT_PATH, EVENT_INTERFACE, "GetState",
      g_variant_new("(s)", declaration.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
      nullptr,
      [](GObject *source, GAsyncResult *result, gpointer data) {
        auto *answer = static_cast<StateAnswer *>(data);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          // The reply tuple is wrapped as a signal's parameters so that its child 0 is rendered
          // just like the values of an event.
          answer->values = values_at({"", "", "", "", reply}, 0);
        } else {
          // An error reply gives its D-Bus name; an error without one, such as the call's own
          // time-out, gives its message text.
          g_autofree gchar *name = g_dbus_error_get_remote_error(error);
          answer->values = std::string("error ") + (name != nullptr ? name : error->message);
        }
        answer->done = true;
      },
      answer);
}

std::string
own_state(const std::string &declaration)
{
  StateAnswer answer;
  ask_state(own_unique_name(), declaration, &answer, harness::WAIT_MS);
  // Waits 5 s longer than the call's time-out, so that the callback has run before ANSWER goes out
  // of scope.
  harness::wait_until([&] { return answer.done; }, harness::WAIT_MS + 5000);
  return answer.done ? answer.values : "no answer";
}

void
settle(harness::SignalRecorder &recorder)
{
  // A call that this process answers comes after every signal that reached
  // it before, so those signals have been handled once it returns.
  own_state("com.trelvo.Test.None");

  const char marker_name[] = "com.trelvo.Test.Barrier";
  g_autoptr(EventProducer) marker = event_producer_new("Barrier");
  int id = event_producer_register(marker, marker_name, nullptr);
  event_producer_undeclare(marker, id);
  // The interface is compared first, since signals of other interfaces need not have a string as
  // child 1.
  auto is_marker = [&](const harness::Signal &signal) {
    return signal.interface == EVENT_INTERFACE && string_at(signal, 1) == marker_name;
  };
  // RECORDER must record EVENT_INTERFACE, or this runs into the time-out. Undeclared comes from
  // the marker's last step, so its earlier signals are recorded by then and removed below too.
  harness::wait_until([&] {
    for (const auto &signal : recorder.signals())
      if (signal.member == "Undeclared" && is_marker(signal))
        return true;
    return false;
  });
  recorder.remove_if(is_marker);
}
