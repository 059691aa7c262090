// The values of an event as one readable text, for the consumer program and
// whoever else prints events.
#pragma once

#include <glib.h>
#include <string>

// TEXT (UTF-8, as D-Bus carries it) safe to print on one line of a terminal:
// every control and Unicode format character escaped as GVariant's text
// format escapes it in strings (\n, \t and the like, others as \u001b or
// \u202e), a backslash or a double quote preceded by a backslash. A peer's
// name can then neither start a line of its own nor reorder the line.
std::string printable_text(const char *text);

// "key=value ..." of an a{sv}: truth values as true/false, numbers in
// decimal, other values in GVariant's text format; keys as printable_text().
std::string event_values_text(GVariant *values);
