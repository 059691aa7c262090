/*
 * Copies text into a GString, replacing characters that could disturb a log line or a terminal
 * with visible escapes. text_escape wraps text_escape_append, which settles the length and picks
 * one of two walkers by rule: one goes byte by byte, the other decodes UTF-8 a character at a
 * time. Nothing is kept between calls.
 */
#include "text_escape.h"

#include <string.h>

/* "\n", "\r" and "\t" by their letters, other bytes as "\xNN". */
static void
append_control_byte(GString *out, guchar c)
{
  if (c == '\n')
    g_string_append(out, "\\n");
  else if (c == '\r')
    g_string_append(out, "\\r");
  else if (c == '\t')
    g_string_append(out, "\\t");
  else
    g_string_append_printf(out, "\\x%02x", c);
}

static void
append_control_bytes(GString *out, const gchar *text, gsize length)
{
  for (gsize at = 0; at < length; at++) {
    /* Unsigned, because where char is signed a UTF-8 byte such as 0xc3 would be negative, compare
       below 0x20 and be escaped. */
    guchar c = (guchar) text[at];
    if (c < 0x20 || c == 0x7f)
      append_control_byte(out, c);
    else
      g_string_append_c(out, (gchar) c);
  }
}

static gboolean
shown_escaped(gunichar c)
{
  GUnicodeType type = g_unichar_type(c);
  return type == G_UNICODE_CONTROL || type == G_UNICODE_FORMAT;
}

/* C as GVariant's text format escapes it in a string. */
static void
append_escaped_character(GString *out, gunichar c)
{
  static const char letters[] = "abtnvfr"; /* \a (7) to \r (13) */
  if (c >= '\a' && c <= '\r')
    g_string_append_printf(out, "\\%c", letters[c - '\a']);
  else if (c <= 0xffff)
    g_string_append_printf(out, "\\u%04x", c);
  else
    g_string_append_printf(out, "\\U%08x", c);
}

static void
append_for_terminal(GString *out, const gchar *text, gsize length)
{
  const gchar *end = text + length;
  for (const gchar *at = text; at < end;) {
    gunichar c = g_utf8_get_char_validated(at, end - at);
    /* Not valid UTF-8 (a NUL byte included): byte by byte. */
    if (c == (gunichar) -1 || c == (gunichar) -2) {
      /* Only one byte is consumed, so decoding resumes at the very next byte and a valid character
         there is kept. */
      g_string_append_printf(out, "\\x%02x", (guchar) *at++);
      continue;
    }
    const gchar *next = g_utf8_next_char(at);
    if (shown_escaped(c))
      append_escaped_character(out, c);
    else if (c == '\\' || c == '"')
      g_string_append_printf(out, "\\%c", (char) c);
    else
      g_string_append_len(out, at, next - at);
    at = next;
  }
}

void
text_escape_append(GString *out, const gchar *text, gssize length, TextEscapeRule rule)
{
  gsize size = length < 0 ? strlen(text) : (gsize) length;
  if (rule == TEXT_ESCAPE_FOR_TERMINAL)
    append_for_terminal(out, text, size);
  else
    append_control_bytes(out, text, size);
}

gchar *
text_escape(const gchar *text, TextEscapeRule rule)
{
  GString *out = g_string_sized_new(strlen(text));
  text_escape_append(out, text, -1, rule);
  return g_string_free(out, FALSE);
}
