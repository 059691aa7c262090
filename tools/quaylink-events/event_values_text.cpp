/*
 * Joins the entries of an a{sv} as key=value, separated by single spaces and in the dictionary's
 * own order; an empty dictionary gives an empty string.
 */
#include "event_values_text.h"

#include <text_escape.h>

std::string
printable_text(const char *text)
{
  g_autofree gchar *escaped = text_escape(text, TEXT_ESCAPE_FOR_TERMINAL);
  return escaped;
}

std::string
event_values_text(GVariant *values)
{
  std::string text;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;
  g_variant_iter_init(&iter, values);
  // The key is borrowed from the dictionary, but value is a new reference to release in each
  // round.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // Strings in the text format have their control characters escaped already.
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    text += (text.empty() ? "" : " ") + printable_text(key) + "=" + printed;
    g_variant_unref(value);
  }
  return text;
}
