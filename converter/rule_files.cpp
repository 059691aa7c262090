#include "rule_files.h"

#include "keyfile_layout.h"
#include "tree/tree.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The number a new property condition takes: one more than the last number
// listed before the first empty entry, or 0. False when that does not fit in
// 64 bits. *LISTED tells whether the rule already lists the number (a list
// that is not in ascending order).
gboolean
next_property_number(const gchar *properties, gint64 *number, gboolean *listed)
{
  g_auto(GStrv) entries = g_strsplit(properties, ";", -1);
  gchar **end = entries;
  gint64 last = -1;
  for (; *end != nullptr && **end != '\0'; end++)
    last = strtoll(*end, nullptr, 10);
  if (__builtin_add_overflow(last, 1, number))
    return FALSE;
  *listed = FALSE;
  for (gchar **entry = entries; entry != end; entry++)
    *listed = *listed || strtoll(*entry, nullptr, 10) == *number;
  return TRUE;
}

// The rule's properties ("" when it has none), or nullptr after the message
// of a value that cannot be read: extending such a value would change it.
gchar *
read_properties(GKeyFile *rule)
{
  if (!g_key_file_has_key(rule, ACTION_RULE_GROUP, RULE_PROPERTIES_KEY, nullptr))
    return g_strdup("");
  return get_string_value(rule, ACTION_RULE_GROUP, RULE_PROPERTIES_KEY);
}

// Appends the next property number to the rule's properties OLD, with the ";"
// that a value not ending in one lacks. False when no number is left.
gboolean
append_property_number(GKeyFile *rule, const gchar *old, gint64 *number, gboolean *listed)
{
  if (!next_property_number(old, number, listed))
    return FALSE;
  const gchar *separator = old[0] != '\0' && !g_str_has_suffix(old, ";") ? ";" : "";
  g_autofree gchar *extended =
      g_strdup_printf("%s%s%" G_GINT64_FORMAT ";", old, separator, *number);
  g_key_file_set_string(rule, ACTION_RULE_GROUP, RULE_PROPERTIES_KEY, extended);
  return TRUE;
}

// TEXT as GKeyFile writes it (each group once, each pair as "key=value")
// without the lines of the rule's event key.
gchar *
without_event_lines(const gchar *text, gsize *length)
{
  g_autofree gchar *group = g_strdup_printf("[%s]", ACTION_RULE_GROUP);
  g_autofree gchar *pair = g_strdup_printf("%s=", RULE_EVENT_KEY);
  g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
  GString *kept = g_string_sized_new(strlen(text));
  bool in_group = false;
  for (gchar **line = lines; *line != nullptr; line++) {
    if (**line == '[')
      in_group = strcmp(*line, group) == 0;
    else if (in_group && g_str_has_prefix(*line, pair))
      continue;
    g_string_append(kept, *line);
    if (line[1] != nullptr)
      g_string_append_c(kept, '\n');
  }
  *length = kept->len;
  return g_string_free(kept, FALSE);
}

// The text of RULE with no line of its event key left. GKeyFile forgets all
// but the last line of a repeated key, yet writes every line out again, so
// the lines it forgot are dropped from its text, which must then read back
// without the key. NULL when it does not.
gchar *
rule_text_without_event(GKeyFile *rule, gsize *length)
{
  g_autofree gchar *written = g_key_file_to_data(rule, length, nullptr);
  g_autofree gchar *data = without_event_lines(written, length);
  g_autoptr(GKeyFile) again = g_key_file_new();
  if (!g_key_file_load_from_data(again, data, *length, RULE_KEY_FILE_FLAGS, nullptr) ||
      g_key_file_has_key(again, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr))
    return nullptr;
  return static_cast<gchar *>(g_steal_pointer(&data));
}

}  // namespace

gint
file_number(const gchar *name)
{
  errno = 0;
  long value = strtol(name, nullptr, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
    return NO_FILE_NUMBER;
  return (gint) value;
}

std::string
numbered_conf_name(gint number)
{
  g_autofree gchar *name = g_strdup_printf("%010d.conf", number);
  return name;
}

std::string
condition_prefix(gint number)
{
  g_autofree gchar *prefix = g_strdup_printf("%010d_", number);
  return prefix;
}

std::string
condition_name(gint number, const gchar *suffix)
{
  return condition_prefix(number) + suffix;
}

std::string
rule_prefix_of(const gchar *name)
{
  return std::string(name, strcspn(name, "_"));
}

std::string
rule_key_file_name(std::string_view prefix)
{
  return std::string(prefix) + ".conf";
}

std::string
property_condition_name(std::string_view prefix, gint64 number)
{
  g_autofree gchar *suffix = g_strdup_printf("_property_%" G_GINT64_FORMAT ".xml", number);
  return std::string(prefix) + suffix;
}

rule_file_kind
rule_file_kind_of(const gchar *name)
{
  if (strstr(name, "property") != nullptr)
    return rule_file_kind::property_state;
  if (strstr(name, "event") != nullptr)
    return rule_file_kind::subscribe_expression;
  return rule_file_kind::other;
}

storage_condition_kind
storage_condition_kind_of(const gchar *name)
{
  if (strstr(name, "_property_") != nullptr)
    return storage_condition_kind::property;
  if (strstr(name, "_event.") != nullptr)
    return storage_condition_kind::event;
  return storage_condition_kind::none;
}

bool
rule_load(GKeyFile *rule, tree_dir *dir, const gchar *name)
{
  return tree_load_key_file(rule, dir, name, RULE_KEY_FILE_FLAGS, nullptr,
                            MAX_COMMENTED_RULE_SIZE);
}

bool
rule_has_event(GKeyFile *rule)
{
  return g_key_file_has_key(rule, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr);
}

event_replacement
rule_replace_event(GKeyFile *rule, gint64 *number, gboolean *listed, gchar **text, gsize *length)
{
  if (!g_key_file_remove_key(rule, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr))
    return event_replacement::no_event_key;
  g_autofree gchar *properties = read_properties(rule);
  if (properties == nullptr)
    return event_replacement::unreadable_properties;
  if (!append_property_number(rule, properties, number, listed))
    return event_replacement::no_number;
  *text = rule_text_without_event(rule, length);
  return *text != nullptr ? event_replacement::done : event_replacement::no_event_key;
}
