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

// Logged without a log domain, in the name FUNCTION (the bare function name).
#define QUAYLINK_LOG_IN(function, level, format, ...)                                         \
  do {                                                                                         \
    constexpr std::string_view quaylink_file_ = quaylink::source_base_name(__FILE__);          \
    g_log(nullptr, level, "%.*s:%d [%s]  " format, (int) quaylink_file_.size(),                \
          quaylink_file_.data(), __LINE__, function __VA_OPT__(, ) __VA_ARGS__);               \
  } while (0)

#define QUAYLINK_LOG(level, format, ...) QUAYLINK_LOG_IN(__func__, level, format __VA_OPT__(, ) __VA_ARGS__)
#define QUAYLINK_WARNING(format, ...) QUAYLINK_LOG(G_LOG_LEVEL_WARNING, format __VA_OPT__(, ) __VA_ARGS__)

// A reply that arrives later is reported in the name of the function of
// this file that asked for it; FUNCTION must name one.
#define QUAYLINK_WARNING_FOR(function, format, ...)                                            \
  do {                                                                                         \
    static_cast<void>(&function);                                                              \
    QUAYLINK_LOG_IN(#function, G_LOG_LEVEL_WARNING, format __VA_OPT__(, ) __VA_ARGS__);        \
  } while (0)
