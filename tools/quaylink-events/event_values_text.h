// The values of an event as one readable text, for the consumer program and
// whoever else prints events.
#pragma once

#include <glib.h>
#include <string>

// "key=value ..." of an a{sv}: truth values as true/false, numbers in decimal.
std::string event_values_text(GVariant *values);
