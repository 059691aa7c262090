#include "event_values_text.h"

#include <cstdio>

namespace {

// The escape of control character C, as in GVariant's text format.
std::string
escaped(unsigned c)
{
  static constexpr char letters[] = "abtnvfr";  // \a (7) to \r (13)
  if (c >= '\a' && c <= '\r')
    return {'\\', letters[c - '\a']};
  char code[8];
  snprintf(code, sizeof code, "\\u%04x", c);
  return code;
}

}  // namespace

std::string
printable_text(const char *text)
{
  std::string printable;
  for (const char *at = text; *at != '\0'; at++) {
    auto byte = static_cast<unsigned char>(*at);
    if (byte < 0x20 || byte == 0x7f) {
      printable += escaped(byte);
    } else if (byte == 0xc2 && static_cast<unsigned char>(at[1]) >= 0x80 &&
               static_cast<unsigned char>(at[1]) <= 0x9f) {
      // U+0080 to U+009F: some terminals take these as controls too.
      printable += escaped(static_cast<unsigned char>(*++at));
    } else {
      if (byte == '\\' || byte == '"')
        printable += '\\';
      printable += *at;
    }
  }
  return printable;
}

std::string
event_values_text(GVariant *values)
{
  std::string text;
  GVariantIter iter;
  const gchar *key;
  GVariant *value;
  g_variant_iter_init(&iter, values);
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // Strings in the text format have their control characters escaped already.
    g_autofree gchar *printed = g_variant_print(value, FALSE);
    text += (text.empty() ? "" : " ") + printable_text(key) + "=" + printed;
    g_variant_unref(value);
  }
  return text;
}
