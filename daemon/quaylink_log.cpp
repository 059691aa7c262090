/*
 * Formats the caller's text first, then logs it behind the site's prefix, whose file name is
 * bounded by length.
 */
#include "quaylink_log.h"

#include <cstdarg>

void
quaylink_log(const LogSite *site, GLogLevelFlags level, const char *format, ...)
{
  va_list arguments;
  va_start(arguments, format);
  g_autofree gchar *text = g_strdup_vprintf(format, arguments);
  va_end(arguments);
  g_log(nullptr, level, "%.*s:%d [%s]  %s", site->file_length, site->file, site->line,
        site->function, text);
}
