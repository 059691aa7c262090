#include "event_values_text.h"

std::string
event_values_text(GVariant *values)
{
  std::string text;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;
  g_variant_iter_init(&iter, values);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // Strings come out quoted, with their control characters escaped.
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    text += (text.empty() ? "" : " ") + escaped_text(key) + "=" + printed;
    g_variant_unref(value);
  }
  return text;
}

std::string
escaped_text(const char *text)
{
  g_autofree gchar *escaped = g_strescape(text, nullptr);
  return escaped;
}
