#include "flog.h"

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

/* A message may carry text from a peer on the bus (a service's error
 * message). Its line ends are written escaped: a line end would start
 * what reads as a line of its own, and in the journal's stream a
 * "<N>" after it would set its priority. */
static void
put_one_line(const gchar *message)
{
  while (*message != '\0') {
    size_t plain = strcspn(message, "\r\n");
    fwrite(message, 1, plain, stdout);
    message += plain;
    if (*message != '\0')
      fputs(*message++ == '\n' ? "\\n" : "\\r", stdout);
  }
  putchar('\n');
}

static void
stdout_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  if (!wanted_on_stdout(domain, level))
    return;
  if (stdout_is_journal)
    printf("<%d>", f_log_syslog_priority(level));
  if (domain != NULL)
    printf("%s-%s: ", domain, level_name(level));
  else
    printf("%s: ", level_name(level));
  put_one_line(message);
  fflush(stdout);
}

static void
syslog_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  if (domain != NULL)
    syslog(f_log_syslog_priority(level), "%s: %s", domain, message);
  else
    syslog(f_log_syslog_priority(level), "%s", message);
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
