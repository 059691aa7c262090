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

// Waits until this process has handled every signal sent to it so far and
// every events signal it sent has reached RECORDER: signals of one sender
// arrive in order, so a marker declaration's come after them. The marker's
// own signals are not kept.
void settle(harness::SignalRecorder &recorder);
