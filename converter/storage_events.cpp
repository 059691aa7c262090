#include "storage_events.h"

#include "expression_codec.h"
#include "keyfile_layout.h"
#include "tree_access.h"
#include "tree_names.h"
#include "upgrade_journal.h"
#include "xmlnode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Comments and translated keys of a rule key file survive its rewrite.
constexpr GKeyFileFlags RULE_FLAGS =
    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
constexpr gsize READ_SIZE = 4096;
constexpr const char VENDOR_NAME_SPACE[] = "vovazuviv";
constexpr const char *STATE_KEYS[] = {"removed", "locked", "full", "readonly", "available"};

// What a condition document says about storage; the texts stay the tree's.
struct StorageCondition {
  const gchar *topic0 = nullptr;
  const gchar *topic1 = nullptr;
  const gchar *topic2 = nullptr;
  const gchar *disk_id = nullptr;
  const gchar *state = nullptr;
};

bool
same(const gchar *text, const char *expected)
{
  return text != nullptr && strcmp(text, expected) == 0;
}

const gchar **
condition_item(StorageCondition &condition, const gchar *key)
{
  if (key == nullptr)
    return nullptr;
  if (same(key, "topic0"))
    return &condition.topic0;
  if (same(key, "topic1"))
    return &condition.topic1;
  if (same(key, "topic2"))
    return &condition.topic2;
  if (same(key, "disk_id"))
    return &condition.disk_id;
  for (const char *state_key : STATE_KEYS)
    if (same(key, state_key))
      return &condition.state;
  return nullptr;
}

// Later keyvalues override earlier ones; one without a value clears its item.
StorageCondition
read_storage_condition(xmlnode *root)
{
  StorageCondition condition;
  GList *keyvalues = xmlnode_find_tags(root, "keyvalue");
  for (GList *cell = g_list_first(keyvalues); cell != nullptr; cell = cell->next) {
    auto *node = static_cast<xmlnode *>(cell->data);
    if (const gchar **item = condition_item(condition, xmlnode_get_attribute_value(node, "key")))
      *item = xmlnode_get_attribute_value(node, "value");
  }
  g_list_free(keyvalues);
  return condition;
}

int
disruption_value(const StorageCondition &condition)
{
  if (same(condition.topic2, "Removed"))
    return 1;
  if (same(condition.topic2, "Available"))
    return same(condition.state, "0") ? 1 : 0;
  return same(condition.state, "1") ? 1 : 0;
}

// The property document, in the codec's canonical form.
gchar *
storage_disruption_document(const gchar *disk_id, int disruption)
{
  g_autoptr(property_state) state = property_state_new();
  property_state_add_keyvalue(state, "disk_id", nullptr, disk_id);
  property_state_add_keyvalue(state, "topic0", VENDOR_NAME_SPACE, "Storage");
  property_state_add_keyvalue(state, "topic1", VENDOR_NAME_SPACE, "Disruption");
  g_autofree gchar *value = g_strdup_printf("%d", disruption);
  expression_keyvalue *state_key = property_state_add_keyvalue(state, "disruption", nullptr, value);
  expression_keyvalue_add_tag(state_key, "property-state");
  return property_state_serialize_xml(state);
}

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

// Property documents and rule key files are durable: the event condition
// they replace is removed right after.
tree_write_policy
durable_policy(void)
{
  tree_write_policy policy;
  policy.durable = true;
  return policy;
}

gboolean
write_document(const gchar *path, const gchar *document)
{
  return tree_write_file(path, document, strlen(document), durable_policy(), nullptr, nullptr);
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
  if (!g_key_file_load_from_data(again, data, *length, RULE_FLAGS, nullptr) ||
      g_key_file_has_key(again, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr))
    return nullptr;
  return static_cast<gchar *>(g_steal_pointer(&data));
}

gboolean
write_rule_text(const gchar *path, const gchar *data, gsize length)
{
  return tree_write_file(path, data, length, durable_policy(), nullptr, nullptr);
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

// The event condition at PATH becomes property condition N of its rule:
// new document, then rule key file, then the event file goes. A step that
// fails undoes the ones before it, so nothing is lost. A document left at the
// new name by an interrupted run is not listed by the rule and is replaced
// with the same bytes; a condition the rule lists is never replaced.
void
replace_event_condition(const gchar *rules_dir, const gchar *name, const gchar *path,
                        const gchar *document, upgrade_journal *journal)
{
  g_autofree gchar *prefix = g_strndup(name, strcspn(name, "_"));
  g_autofree gchar *conf_path = g_strconcat(rules_dir, "/", prefix, ".conf", nullptr);
  g_autoptr(GKeyFile) rule = g_key_file_new();
  if (!tree_load_key_file(rule, conf_path, RULE_FLAGS, nullptr)) {
    printf("Failed to load conf '%s'", conf_path);
    return;
  }
  if (!g_key_file_remove_key(rule, ACTION_RULE_GROUP, RULE_EVENT_KEY, nullptr)) {
    printf("Failed to remove event key from conf '%s'", conf_path);
    return;
  }
  g_autofree gchar *properties = read_properties(rule);
  if (properties == nullptr)
    return;
  gint64 number = 0;
  gboolean listed = FALSE;
  if (!append_property_number(rule, properties, &number, &listed)) {
    printf("Storage condition '%s' has no free property number, left unchanged\n", path);
    return;
  }
  gsize length = 0;
  g_autofree gchar *rule_text = rule_text_without_event(rule, &length);
  if (rule_text == nullptr) {
    printf("Failed to remove event key from conf '%s'", conf_path);
    return;
  }
  g_autofree gchar *target =
      g_strdup_printf("%s/%s_property_%" G_GINT64_FORMAT ".xml", rules_dir, prefix, number);
  if (listed || !write_document(target, document)) {
    printf("Failed to rewrite '%s'", target);
    return;
  }
  // A step the journal cannot record is not taken, nor one whose record
  // and files are not yet on disk; the next run redoes it.
  if (journal != nullptr && !journal->record_event(path, conf_path)) {
    tree_remove_file(target);
    return;
  }
  if (!write_rule_text(conf_path, rule_text, length)) {
    printf("Failed to rewrite '%s'\n", conf_path);
    tree_remove_file(target);
    return;
  }
  if (journal != nullptr && !journal->sync())
    return;
  if (int failed = tree_remove_file(path); failed != 0) {
    printf("Failed to remove file '%s': %s\n", path, g_strerror(failed));
    // The rule no longer names it: the next run removes it from the record.
    if (journal != nullptr)
      journal->keep();
  }
}

void
upgrade_condition_text(const gchar *rules_dir, const gchar *name, const gchar *path,
                       gboolean is_property, const GString *text, upgrade_journal *journal)
{
  g_autoptr(xmlnode) root = xmlnode_parse_string(text->str);
  if (root == nullptr) {
    printf("xmlnode_parse_string() failed for %s\n", path);
    return;
  }
  StorageCondition condition = read_storage_condition(root);
  if (!same(condition.topic0, "Storage") || !same(condition.topic1, "Status"))
    return;
  if (condition.disk_id == nullptr) {
    printf("Storage condition '%s' has no disk id, left unchanged\n", path);
    return;
  }
  g_autofree gchar *document =
      storage_disruption_document(condition.disk_id, disruption_value(condition));
  if (!is_property) {
    replace_event_condition(rules_dir, name, path, document, journal);
  } else if (!write_document(path, document)) {
    printf("Failed to rewrite '%s'", path);
  }
}

// One listed condition file. Every boot reads every condition file, so the
// file is opened in the listed directory and one buffer serves them all.
void
upgrade_condition_file(tree_dir *dir, const gchar *name, gboolean is_property, GString *text,
                       upgrade_journal *journal)
{
  g_autofree gchar *path = g_strconcat(tree_dir_path(dir), "/", name, nullptr);
  tree_read_failure failure;
  if (!tree_read_entry(dir, name, text, &failure)) {
    printf("Failed to read file: '%s'\n", path);
    return;
  }
  upgrade_condition_text(tree_dir_path(dir), name, path, is_property, text, journal);
}

}  // namespace

void
upgrade_storage_event_file(const gchar *rules_dir, const gchar *name, gboolean is_property,
                           upgrade_journal *journal)
{
  g_autofree gchar *path = g_strconcat(rules_dir, "/", name, nullptr);
  g_autoptr(GString) text = g_string_sized_new(READ_SIZE);
  tree_read_failure failure;
  if (!tree_read_file(path, text, &failure)) {
    printf("Failed to read file: '%s'\n", path);
    return;
  }
  upgrade_condition_text(rules_dir, name, path, is_property, text, journal);
}

void
upgrade_storage_events(const gchar *rules_dir, upgrade_journal *journal)
{
  int error = 0;
  g_autoptr(tree_dir) dir = tree_dir_open(rules_dir, &error);
  if (dir == nullptr) {
    printf("Failed to open directory: '%s'", rules_dir);
    return;
  }
  g_autoptr(GString) text = g_string_sized_new(READ_SIZE);
  while (const gchar *name = tree_dir_next(dir)) {
    // Leftovers of interrupted whole-file writes are removed as the listing
    // passes them: every boot lists the directory anyway.
    if (tree_remove_if_stale(dir, name))
      continue;
    if (strstr(name, "_property_") != nullptr)
      upgrade_condition_file(dir, name, TRUE, text, journal);
    else if (strstr(name, "_event.") != nullptr)
      upgrade_condition_file(dir, name, FALSE, text, journal);
  }
}
