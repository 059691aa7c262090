#include "flog.h"

#include "text_escape.h"

#include <errno.h>
#include <paths.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#define IDENT "quaylink"

/* Standard output is the journal's stream: each line starts with "<N>". */
static gboolean stdout_is_journal;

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
  GString *out = g_string_sized_new(length + 4);
  text_escape_append(out, text, length, TEXT_ESCAPE_CONTROL_BYTES);
  if (cut)
    g_string_append(out, "...");
  return g_string_free(out, FALSE);
}

/* Whether the system log takes messages: its socket accepts a connection,
 * as a datagram socket or else as a stream, the two that syslog(3) tries. */
static gboolean
system_log_reachable(void)
{
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  g_strlcpy(address.sun_path, _PATH_LOG, sizeof address.sun_path);
  const int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (size_t i = 0; i < G_N_ELEMENTS(types); i++) {
    int fd = socket(AF_UNIX, types[i] | SOCK_CLOEXEC, 0);
    if (fd < 0)
      continue;
    gboolean connected = connect(fd, (const struct sockaddr *) &address, sizeof address) == 0;
    close(fd);
    if (connected)
      return TRUE;
  }
  return FALSE;
}

/* Standard output is gone: a daemon whose log goes nowhere is blind. The
 * system log hears why it ends, or standard error when there is no system
 * log. */
static void
end_for_lost_stdout(void)
{
  g_autofree gchar *text =
      g_strdup_printf("Cannot write the log on standard output (%s); ending", g_strerror(errno));
  if (system_log_reachable()) {
    openlog(IDENT, LOG_PID, LOG_DAEMON);
    syslog(LOG_ERR, "%s", text);
  } else {
    fprintf(stderr, IDENT ": %s\n", text);
  }
  _exit(1);
}

/* Writes one message to the chosen destination. */
typedef void (*LineWriter)(const gchar *domain, GLogLevelFlags level, const gchar *message);

static void
write_to_stdout(const gchar *domain, GLogLevelFlags level, const gchar *message)
{
  g_autoptr(GString) line = g_string_new(NULL);
  if (stdout_is_journal)
    g_string_append_printf(line, "<%d>", f_log_syslog_priority(level));
  if (domain != NULL)
    g_string_append_printf(line, "%s-%s: ", domain, level_name(level));
  else
    g_string_append_printf(line, "%s: ", level_name(level));
  text_escape_append(line, message, -1, TEXT_ESCAPE_CONTROL_BYTES);
  g_string_append_c(line, '\n');
  errno = EIO;
  if (fwrite(line->str, 1, line->len, stdout) != line->len || fflush(stdout) != 0)
    end_for_lost_stdout();
}

static void
write_to_syslog(const gchar *domain, GLogLevelFlags level, const gchar *message)
{
  g_autoptr(GString) line = g_string_new(NULL);
  text_escape_append(line, message, -1, TEXT_ESCAPE_CONTROL_BYTES);
  if (domain != NULL)
    syslog(f_log_syslog_priority(level), "%s: %s", domain, line->str);
  else
    syslog(f_log_syslog_priority(level), "%s", line->str);
}

/* A warning identical to the previous message within this time is counted
 * instead of written, so that a fault that recurs on every call cannot
 * flood the log; the first of them is written at once. */
#define REPEAT_WINDOW_US (60 * G_USEC_PER_SEC)

/* The message written last, and how many identical warnings followed it
 * within the window. Messages may come from any thread. */
static GMutex last_lock;
static struct {
  LineWriter write;
  gchar *domain;
  GLogLevelFlags level;
  gchar *message;
  gint64 written_at;
  guint repeated;
  guint window_end; /* source that reports the count when the window ends */
} last;

static gboolean
repeats_last(const gchar *domain, GLogLevelFlags level, const gchar *message, gint64 now)
{
  return (level & G_LOG_LEVEL_MASK) == G_LOG_LEVEL_WARNING && last.message != NULL &&
         level == last.level && g_strcmp0(domain, last.domain) == 0 &&
         strcmp(message, last.message) == 0 && now - last.written_at < REPEAT_WINDOW_US;
}

/* Says how many warnings were held back, if any, where the last went. */
static void
write_repeat_count(void)
{
  if (last.repeated == 0)
    return;
  g_autofree gchar *text = g_strdup_printf("previous message repeated %u time%s", last.repeated,
                                           last.repeated == 1 ? "" : "s");
  last.repeated = 0;
  last.write(last.domain, last.level, text);
}

static gboolean
on_repeat_window_end(gpointer data)
{
  (void) data;
  g_mutex_lock(&last_lock);
  last.window_end = 0;
  write_repeat_count();
  g_mutex_unlock(&last_lock);
  return G_SOURCE_REMOVE;
}

static void
forget_last(void)
{
  if (last.window_end != 0)
    g_source_remove(last.window_end);
  last.window_end = 0;
  last.repeated = 0;
  g_clear_pointer(&last.domain, g_free);
  g_clear_pointer(&last.message, g_free);
}

static void
log_line(LineWriter write, const gchar *domain, GLogLevelFlags level, const gchar *message)
{
  g_mutex_lock(&last_lock);
  gint64 now = g_get_monotonic_time();
  if (repeats_last(domain, level, message, now)) {
    if (last.repeated++ == 0)
      last.window_end = g_timeout_add((guint) ((last.written_at + REPEAT_WINDOW_US - now) / 1000),
                                      on_repeat_window_end, NULL);
  } else {
    write_repeat_count();
    forget_last();
    last.write = write;
    last.domain = g_strdup(domain);
    last.level = level;
    last.message = g_strdup(message);
    last.written_at = now;
    write(domain, level, message);
  }
  g_mutex_unlock(&last_lock);
}

static void
stdout_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  if (wanted_on_stdout(domain, level))
    log_line(write_to_stdout, domain, level, message);
}

static void
syslog_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  log_line(write_to_syslog, domain, level, message);
}

/* A new destination starts with nothing to compare with. */
static void
set_handler(GLogFunc handler)
{
  g_mutex_lock(&last_lock);
  forget_last();
  g_mutex_unlock(&last_lock);
  g_log_set_default_handler(handler, NULL);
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
  set_handler(stdout_handler);
}

void
f_log_syslog(void)
{
  openlog(IDENT, LOG_PID, LOG_DAEMON);
  set_handler(syslog_handler);
}
