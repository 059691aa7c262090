/* Text escaping library: text that came from elsewhere (a peer, a file name,
 * a service's error), made safe to show on one line of a log or a terminal. */
#ifndef TEXT_ESCAPE_H
#define TEXT_ESCAPE_H

#include <glib.h>

G_BEGIN_DECLS

/* What is escaped, and how. */
typedef enum {
  /* Every byte below 0x20 and 0x7f, as "\n", "\r", "\t" or "\xNN"; every
   * other byte as it is. For log lines and line-based messages: a message
   * stays one line, and nothing in it can pass for a journal priority at the
   * start of a line of its own. */
  TEXT_ESCAPE_CONTROL_BYTES,
  /* For a terminal, in the escapes of GVariant's text format: every control
   * character (below 0x20, 0x7f, U+0080 to U+009F) and every Unicode format
   * character (general category Cf: bidirectional controls, zero-width
   * characters, U+FEFF) as "\a", "\b", "\t", "\n", "\v", "\f", "\r", or
   * "\uXXXX" ("\UXXXXXXXX" above U+FFFF); a backslash or a double quote
   * preceded by a backslash. Text cannot then end a line, drive the
   * terminal or reorder what is shown around it. A byte that is not part of
   * valid UTF-8 is shown as "\xNN". */
  TEXT_ESCAPE_FOR_TERMINAL,
} TextEscapeRule;

/* LENGTH bytes of TEXT (up to its NUL when LENGTH is negative), escaped by
 * RULE, appended to OUT. */
void text_escape_append(GString *out, const gchar *text, gssize length, TextEscapeRule rule);

/* TEXT escaped by RULE, as a new string; free it with g_free. */
gchar *text_escape(const gchar *text, TextEscapeRule rule);

G_END_DECLS

#endif
