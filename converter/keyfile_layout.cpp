/*
 * Reads text values out of key files, and checks and copies the header that action configurations
 * and recipients have in common. read_key_file_string does the reading and hands errors on,
 * get_string_value adds a printed reason, and convert_common_header builds on both. Strings
 * returned from here belong to the caller.
 */
#include "keyfile_layout.h"

#include "tree/tree.h"

#include <cstdio>

gchar *
read_key_file_string(GKeyFile *key_file, const gchar *group, const gchar *key, GError **error)
{
  // A local error is needed because ERROR may be nullptr, and a non-null value does not prove that
  // the read succeeded.
  GError *local = nullptr;
  g_autofree gchar *value = g_key_file_get_string(key_file, group, key, &local);
  if (local != nullptr) {
    // Hands the error to the caller, or frees it when ERROR is nullptr; any text that came with it
    // is freed on return.
    g_propagate_error(error, local);
    return nullptr;
  }
  // Without the steal, g_autofree would free the string being returned.
  return static_cast<gchar *>(g_steal_pointer(&value));
}

gchar *
get_string_value(GKeyFile *key_file, const gchar *group, const gchar *key)
{
  g_autoptr(GError) error = nullptr;
  gchar *value = read_key_file_string(key_file, group, key, &error);
  // A nullptr here comes with error set, so the message below can read it.
  if (value != nullptr)
    return value;
  // GLib quotes the offending value in this error, and it may be a password.
  if (g_error_matches(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING))
    printf("Failed to get key '%s' from group '%s': value is not valid UTF-8\n", key, group);
  else
    printf("Failed to get key '%s' from group '%s': %s\n", key, group,
           shown_from_file(error->message).c_str());
  return nullptr;
}

gboolean
convert_common_header(GKeyFile *input, GKeyFile *output, header_kind kind)
{
  const gchar *group =
      kind == HEADER_KIND_RECIPIENT ? RECIPIENT_GROUP : ACTION_CONFIGURATION_GROUP;
  const gchar *template_key =
      kind == HEADER_KIND_RECIPIENT ? TEMPLATE_ID_KEY : ACTION_TEMPLATE_ID_KEY;

  // The four presence checks come before the first write, so a header that lacks a part leaves
  // OUTPUT untouched.
  if (!g_key_file_has_group(input, group)) {
    printf("Configuration is missing group '%s'\n", group);
    return FALSE;
  }
  if (!g_key_file_has_group(input, PARAMETERS_GROUP)) {
    printf("Configuration is missing group '%s'\n", PARAMETERS_GROUP);
    return FALSE;
  }
  if (!g_key_file_has_key(input, group, template_key, nullptr)) {
    printf("Configuration is missing parameter '%s' in group '%s'\n", template_key, group);
    return FALSE;
  }
  if (!g_key_file_has_key(input, group, NICE_NAME_KEY, nullptr)) {
    printf("Configuration is missing parameter '%s' in group '%s'\n", NICE_NAME_KEY, group);
    return FALSE;
  }
  // A key that is present can still fail to read, for example on a bad escape; two messages are
  // then printed, the reason and this function's own.
  g_autofree gchar *nice_name = get_string_value(input, group, NICE_NAME_KEY);
  if (nice_name == nullptr) {
    printf("Failed to get value for parameter '%s' in group '%s'\n", NICE_NAME_KEY, group);
    return FALSE;
  }
  g_key_file_set_string(output, group, NICE_NAME_KEY, nice_name);
  // An action's template id is checked for presence but not copied, since its version 1 id depends
  // on other keys. A recipient keeps its id and goes on.
  if (kind == HEADER_KIND_ACTION_CONFIGURATION)
    return TRUE;

  g_autofree gchar *template_id = read_key_file_string(input, group, TEMPLATE_ID_KEY, nullptr);
  if (template_id == nullptr) {
    printf("Failed to find key '%s' in group '%s'\n", TEMPLATE_ID_KEY, RECIPIENT_GROUP);
    return FALSE;
  }
  g_key_file_set_string(output, group, TEMPLATE_ID_KEY, template_id);
  return TRUE;
}
