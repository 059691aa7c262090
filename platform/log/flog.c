#include "flog.h"

#include <stdio.h>
#include <string.h>
#include <syslog.h>

static GThread *mainloop_thread;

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

static void
stdout_handler(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer data)
{
  (void) data;
  if (!wanted_on_stdout(domain, level))
    return;
  if (domain != NULL)
    printf("%s-%s: %s\n", domain, level_name(level), message);
  else
    printf("%s: %s\n", level_name(level), message);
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

void
f_log_stdout(void)
{
  g_log_set_default_handler(stdout_handler, NULL);
}

void
f_log_syslog(void)
{
  openlog("quaylink", LOG_PID, LOG_DAEMON);
  g_log_set_default_handler(syslog_handler, NULL);
}
