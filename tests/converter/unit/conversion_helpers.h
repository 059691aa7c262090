// Runs one converter on a version 0 text and keeps what it printed and wrote.
#pragma once

#include "conversion_context.h"
#include "harness.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>

struct Converted {
  gboolean ok = FALSE;
  std::string out;      // standard output while converting
  std::string written;  // the output key file as it would be written
};

// With STORE as the device parameter store, or none.
inline Converted
convert_text(gboolean (*converter)(const conversion_context &, GKeyFile *, GKeyFile *),
             const std::string &v0, std::optional<std::string> store = std::nullopt)
{
  const conversion_context context(std::move(store));
  g_autoptr(GKeyFile) input = g_key_file_new();
  g_autoptr(GKeyFile) output = g_key_file_new();
  Converted result;
  if (!g_key_file_load_from_data(input, v0.data(), v0.size(), G_KEY_FILE_NONE, nullptr)) {
    ADD_FAILURE() << "not a key file: " << v0;
    return result;
  }
  result.out = harness::capture_stdout([&] { result.ok = converter(context, input, output); });
  g_autofree gchar *data = g_key_file_to_data(output, nullptr, nullptr);
  result.written = data;
  return result;
}

// The line get_string_value prints for a key that is not there (GLib's text).
inline std::string
missing_key(const std::string &key, const std::string &group = "parameters")
{
  return "Failed to get key '" + key + "' from group '" + group +
         "': Key file does not have key \xE2\x80\x9C" + key + "\xE2\x80\x9D in group \xE2\x80\x9C" +
         group + "\xE2\x80\x9D\n";
}

inline std::string
v0_action(const std::string &template_id, const std::string &parameters)
{
  return "[action_configuration]\naction_template_id=" + template_id +
         "\nnice_name=Case\n\n[parameters]\n" + parameters;
}

inline std::string
v1_action(const std::string &template_id, const std::string &parameters)
{
  return "[action_configuration]\nnice_name=Case\naction_template_id=" + template_id +
         "\n\n[parameters]\n" + parameters;
}

inline std::string
v0_recipient(const std::string &template_id, const std::string &parameters)
{
  return "[recipient]\ntemplate_id=" + template_id + "\nnice_name=Case\n\n[parameters]\n" +
         parameters;
}

inline std::string
v1_recipient(const std::string &template_id, const std::string &parameters)
{
  return "[recipient]\nnice_name=Case\ntemplate_id=" + template_id + "\n\n[parameters]\n" +
         parameters;
}
