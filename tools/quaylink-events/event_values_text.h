// The values of an event as one readable text, for the consumer program and
// whoever else prints events.
#pragma once

#include <glib.h>
#include <string>

// "key=value ..." of an a{sv}: truth values as true/false, numbers in decimal,
// keys as escaped_text shows them.
std::string event_values_text(GVariant *values);

// TEXT fit for one line on a terminal: control characters, quotes,
// backslashes and bytes beyond ASCII escaped as in C ("\n", "\033").
std::string escaped_text(const char *text);
