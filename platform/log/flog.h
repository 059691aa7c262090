/* Logging utility library: routes GLib's log messages to standard output or
 * to the system log. */
#ifndef FLOG_H
#define FLOG_H

#include <glib.h>

G_BEGIN_DECLS

/* Both destinations: every control character of a message is escaped
 * ("\n", "\r", "\t", "\x1b"...), so that it stays one line and nothing in
 * it can pass for a journal priority at the start of a line of its own. A
 * warning identical to the previous message (same domain, level and text)
 * within 60 s of it is not written again. How many were not is written as
 * "previous message repeated N times", at the warning's level, before the
 * next different message or at the end of the 60 s (when the default main
 * context runs), whichever comes first. */

/* From now on every GLib log message is one line on standard output,
 * flushed at once. When standard output cannot be written (its reader is
 * gone), the process says so in the system log, or on standard error when
 * there is no system log to take it, and ends with status 1.
 * When standard output is the journal (JOURNAL_STREAM names its device and
 * inode), each line starts with the message's system log priority as "<N>"
 * (sd-daemon(3)), so that the journal keeps it. */
void f_log_stdout(void);
/* From now on every GLib log message goes to the system log (ident
 * "quaylink", facility LOG_DAEMON). */
void f_log_syslog(void);

/* TEXT that came from a peer, fit for a log message: at most 512 of its
 * bytes, then "..." when it was longer, every control character escaped.
 * Free it with g_free. */
gchar *f_log_peer_text(const gchar *text);

/* The system log priority of a GLib log level. */
int f_log_syslog_priority(GLogLevelFlags level);

G_END_DECLS

#endif
