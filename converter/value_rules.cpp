#include "value_rules.h"

#include <cstdlib>
#include <cstring>

bool
counts_as_true(const gchar *text)
{
  return g_str_equal(text, "yes") || g_str_equal(text, "1") || g_str_equal(text, "true");
}

const gchar *
normalise_truth(const gchar *text)
{
  return counts_as_true(text) ? "1" : "0";
}

gint64
leading_integer(const gchar *text)
{
  // strtoll rather than strtol: a long has 32 bits on the device and 64 here,
  // and the result must not depend on where the converter runs.
  return strtoll(text, nullptr, 10);
}

gchar *
shift_port(const gchar *port)
{
  gint64 number = leading_integer(port);
  if (number > 0)
    return g_strdup_printf("%" G_GINT64_FORMAT, number - 1);
  return g_strdup(port);
}

gchar *
with_camera_parameter(const gchar *stream_options)
{
  if (strstr(stream_options, "camera") != nullptr)
    return g_strdup(stream_options);
  return g_strconcat(stream_options, "&camera=1", nullptr);
}
