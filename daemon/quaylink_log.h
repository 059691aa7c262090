// Log lines of the daemon read "translation:123 [_translation_setup_dbus]  Text":
// the source file's base name, the line, the reporting function, two blanks.
#pragma once

#include <glib.h>
#include <string_view>

namespace quaylink {

// "daemon/translation.cpp" -> "translation"
constexpr std::string_view
source_base_name(std::string_view path)
{
  if (auto slash = path.rfind('/'); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  if (auto dot = path.find('.'); dot != std::string_view::npos)
    path = path.substr(0, dot);
  return path;
}

// The same as an offset into PATH and a length, always worked out by the
// compiler: nothing of the C++ library remains at run time in any build.
consteval int
source_base_offset(std::string_view path)
{
  return (int) (source_base_name(path).data() - path.data());
}

consteval int
source_base_length(std::string_view path)
{
  return (int) source_base_name(path).size();
}

}  // namespace quaylink

// Where a message is reported: the source file's base name (FILE_LENGTH
// bytes at FILE), the line and the reporting function.
typedef struct {
  const char *file;
  int file_length;
  int line;
  const char *function;
} LogSite;

// This line of this file, reported in the name of FUNCTION (a string).
#define LOG_SITE(function)                                                                 \
  {                                                                                        \
    __FILE__ + quaylink::source_base_offset(__FILE__),                                     \
        quaylink::source_base_length(__FILE__), __LINE__, function                         \
  }

// Logs without a log domain, the text after SITE's prefix.
void quaylink_log(const LogSite *site, GLogLevelFlags level, const char *format, ...)
    G_GNUC_PRINTF(3, 4);

// Logged in the name of the calling function.
#define QUAYLINK_LOG(level, format, ...)                                                   \
  do {                                                                                     \
    const LogSite quaylink_site_ = LOG_SITE(__func__);                                     \
    quaylink_log(&quaylink_site_, level, format __VA_OPT__(, ) __VA_ARGS__);               \
  } while (0)
#define QUAYLINK_WARNING(format, ...) QUAYLINK_LOG(G_LOG_LEVEL_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
