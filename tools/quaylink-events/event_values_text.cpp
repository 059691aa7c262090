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
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    text += std::string(text.empty() ? "" : " ") + key + "=" + printed;
    g_variant_unref(value);
  }
  return text;
}
