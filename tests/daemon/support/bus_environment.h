// One private system bus for the whole test program, with
// DBUS_SYSTEM_BUS_ADDRESS pointing at it: dbus-glib keeps its shared
// connection for the life of the process.
#pragma once

#include "bus_harness.h"
#include "event_values_text.h"

#include <map>
#include <string>

harness::PrivateBus &test_bus();

// Child N of a signal's parameters.
int int_at(const harness::Signal &signal, int n);
std::string string_at(const harness::Signal &signal, int n);
std::string values_at(const harness::Signal &signal, int n);

// This process's unique name on the test bus, at which its producers
// answer GetState.
std::string own_unique_name();

// GetState of DECLARATION at AT, answered or not yet.
struct StateAnswer {
  bool done = false;
  std::string values;  // "key=value ...", or "error NAME"
};
// Asks without waiting; TIMEOUT_MS -1 is the library's default.
void ask_state(const std::string &at, const std::string &declaration, StateAnswer *answer,
               int timeout_ms = -1);
// GetState of DECLARATION at this process's unique name, waited for.
std::string own_state(const std::string &declaration);

// Waits until this process has handled every signal sent to it so far and
// every events signal it sent has reached RECORDER: signals of one sender
// arrive in order, so a marker declaration's come after them. The marker's
// own signals are not kept.
void settle(harness::SignalRecorder &recorder);
