// Layout shared by every action configuration and recipient key file.
#pragma once

#include <glib.h>

inline constexpr const char ACTION_CONFIGURATION_GROUP[] = "action_configuration";
inline constexpr const char RECIPIENT_GROUP[] = "recipient";
inline constexpr const char PARAMETERS_GROUP[] = "parameters";
inline constexpr const char ACTION_TEMPLATE_ID_KEY[] = "action_template_id";
inline constexpr const char TEMPLATE_ID_KEY[] = "template_id";
inline constexpr const char NICE_NAME_KEY[] = "nice_name";

enum header_kind {
  HEADER_KIND_ACTION_CONFIGURATION = 0,
  HEADER_KIND_RECIPIENT = 1,
};

// The value of KEY as text (g_free), or nullptr with *ERROR set. GLib hands
// back text beside an error for a value it cannot interpret (a bad escape, a
// trailing backslash); that text is not the value and is never used.
gchar *read_key_file_string(GKeyFile *key_file, const gchar *group, const gchar *key,
                            GError **error);

// A new string (g_free) or nullptr after printing why the value is missing.
gchar *get_string_value(GKeyFile *key_file, const gchar *group, const gchar *key);

// Validates the header of INPUT and carries it into OUTPUT.
gboolean convert_common_header(GKeyFile *input, GKeyFile *output, header_kind kind);
