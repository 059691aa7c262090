#include "flog.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static GThread *mainloop_thread;
/* Standard output is the journal's stream: each line starts with "<N>". */
static gboolean stdout_is_journal;

void
command_source_register_mainloop_thread(void)
{
  mainloop_thread = g_thread_self();
}

GThread *
command_source_mainloop_thread(void)
{
  return mainloop_thread;
}

static const char *
level_name(GLogLevelFlags level)
{
  switch (level & G_LOG_LEVEL_MASK) {
  case G_LOG_LEVEL_ERROR:
    return "ERROR";
  case G_LOG_LEVEL_CRITICAL:
    return "CRITICAL";
  case G_LOG_LEVEL_WARNING:
    return "WARNING";
  case G_LOG_LEVEL_MESSAGE:
    return "MESSAGE";
  case G_LOG_LEVEL_INFO:
    return "INFO";
  default:
    return "DEBUG";
  }
}

int
f_log_syslog_priority(GLogLevelFlags level)
{
  switch (level & G_LOG_LEVEL_MASK) {
  case G_LOG_LEVEL_ERROR:
    return LOG_ERR;
  case G_LOG_LEVEL_CRITICAL:
    return LOG_CRIT;
  case G_LOG_LEVEL_WARNING:
    return LOG_WARNING;
  case G_LOG_LEVEL_MESSAGE:
    return LOG_NOTICE;
  case G_LOG_LEVEL_INFO:
    return LOG_INFO;
  default:
    return LOG_DEBUG;
  }
}

/* Info and debug messages only when asked for, as GLib's own handler does. */
static gboolean
wanted_on_stdout(const gchar *domain, GLogLevelFlags level)
{
  if ((level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) == 0)
    return TRUE;
  const char *wanted = g_getenv("G_MESSAGES_DEBUG");
  if (wanted == NULL)
    return FALSE;
  return strcmp(wanted, "all") == 0 || (domain != NULL && strstr(wanted, domain) != NULL);
}

#define PEER_TEXT_MAX 512

void
f_log_append_escaped(GString *out, const gchar *text)
{
  for (const guchar *c = (const guchar *) text; *c != '\0'; c++) {
    if (*c == '\n')
      g_string_append(out, "\\n");
    else if (*c == '\r')
      g_string_append(out, "\\r");
    else if (*c == '\t')
      g_string_append(out, "\\t");
    else if (*c < 0x20 || *c == 0x7f)
      g_string_append_printf(out, "\\x%02x", *c);
    else
      g_string_append_c(out, (gchar) *c);
  }
}

gchar *
f_log_peer_text(const gchar *text)
{
  if (text == NULL)
    return g_strdup("");
  size_t length = strlen(text);
  gboolean cut = length > PEER_TEXT_MAX;
  if (cut) {
    length = PEER_TEXT_MAX;
    /* Not in the middle of a character. */
    if (g_utf8_validate(text, -1, NULL))
      while (length > 0 && ((guchar) text[length] & 0xc0) == 0x80)
        length--;
  }
  g_autofree gchar *kept = g_strndup(text, length);
  GString *out = g_string_sized_new(length + 4);
  f_log_append_escaped(out, kept);
  if (cut)
    g_string_append(out, "...");
  return g_string_free(out, FALSE);
}

/* Standard output is gone: a daemon whose log goes nowhere is blind. */
static void
end_for_lost_stdout(void)
{
  int error = errno;
  openlog("quaylink", LOG_PID, LOG_DAEMON);
  syslog(LOG_ERR, "Cannot write the log on standard output (%s); ending", g_strerror(error));
  _exit(1);
}

static void
stdout_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  if (!wanted_on_stdout(domain, level))
    return;
  g_autoptr(GString) line = g_string_new(NULL);
  if (stdout_is_journal)
    g_string_append_printf(line, "<%d>", f_log_syslog_priority(level));
  if (domain != NULL)
    g_string_append_printf(line, "%s-%s: ", domain, level_name(level));
  else
    g_string_append_printf(line, "%s: ", level_name(level));
  f_log_append_escaped(line, message);
  g_string_append_c(line, '\n');
  errno = EIO;
  if (fwrite(line->str, 1, line->len, stdout) != line->len || fflush(stdout) != 0)
    end_for_lost_stdout();
}

static void
syslog_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  g_autoptr(GString) line = g_string_new(NULL);
  f_log_append_escaped(line, message);
  if (domain != NULL)
    syslog(f_log_syslog_priority(level), "%s: %s", domain, line->str);
  else
    syslog(f_log_syslog_priority(level), "%s", line->str);
}

/* systemd names the stream it connects to standard output and error in
 * JOURNAL_STREAM as "DEVICE:INODE"; a process whose standard output was
 * redirected since then sees another file there. */
static gboolean
journal_on_stdout(void)
{
  const char *stream = g_getenv("JOURNAL_STREAM");
  unsigned long long device, inode;
  char end;
  struct stat out;
  if (stream == NULL || sscanf(stream, "%llu:%llu%c", &device, &inode, &end) != 2)
    return FALSE;
  if (fstat(STDOUT_FILENO, &out) < 0)
    return FALSE;
  return (unsigned long long) out.st_dev == device && (unsigned long long) out.st_ino == inode;
}

void
f_log_stdout(void)
{
  stdout_is_journal = journal_on_stdout();
  g_log_set_default_handler(stdout_handler, NULL);
}

void
f_log_syslog(void)
{
  openlog("quaylink", LOG_PID, LOG_DAEMON);
  g_log_set_default_handler(syslog_handler, NULL);
}
