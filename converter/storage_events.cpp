#include "storage_events.h"

#include "expression_codec.h"
#include "rule_files.h"
#include "tree/tree.h"
#include "upgrade_journal.h"
#include "xmlnode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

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
write_document(tree_dir *dir, const std::string &name, const gchar *document)
{
  return tree_write(dir, name.c_str(), document, strlen(document), durable_policy(), nullptr,
                    nullptr);
}

// The rule's key file loaded, its event condition replaced by property
// condition *NUMBER, and its new text in *TEXT; false after the message.
bool
prepare_rule(tree_dir *dir, const std::string &conf, const std::string &event_path,
             gint64 *number, gboolean *listed, gchar **text, gsize *length)
{
  const std::string conf_path = tree_dir_display(dir, conf);
  g_autoptr(GKeyFile) rule = g_key_file_new();
  if (!rule_load(rule, dir, conf.c_str())) {
    printf("Failed to load conf '%s'", conf_path.c_str());
    return false;
  }
  switch (rule_replace_event(rule, number, listed, text, length)) {
    case event_replacement::done:
      return true;
    case event_replacement::no_event_key:
      printf("Failed to remove event key from conf '%s'", conf_path.c_str());
      return false;
    case event_replacement::no_number:
      printf("Storage condition '%s' has no free property number, left unchanged\n",
             event_path.c_str());
      return false;
    case event_replacement::unreadable_properties:
      break;
  }
  return false;
}

// Event condition NAME of DIR becomes property condition N of its rule:
// new document, then rule key file, then the event file goes. A step that
// fails undoes the ones before it, so nothing is lost. A document left at the
// new name by an interrupted run is not listed by the rule and is replaced
// with the same bytes; a condition the rule lists is never replaced.
void
replace_event_condition(tree_dir *dir, const gchar *name, const std::string &path,
                        const gchar *document, upgrade_journal *journal)
{
  const std::string prefix = rule_prefix_of(name);
  const std::string conf = rule_key_file_name(prefix);
  gint64 number = 0;
  gboolean listed = FALSE;
  g_autofree gchar *rule_text = nullptr;
  gsize length = 0;
  if (!prepare_rule(dir, conf, path, &number, &listed, &rule_text, &length))
    return;
  const std::string target = property_condition_name(prefix, number);
  if (listed || !write_document(dir, target, document)) {
    printf("Failed to rewrite '%s'", tree_dir_display(dir, target).c_str());
    return;
  }
  // A step the journal cannot record is not taken, nor one whose record
  // and files are not yet on disk; the next run redoes it.
  const std::string &relative = tree_dir_relative(dir);
  if (journal != nullptr &&
      !journal->record_event(tree_join(relative, name), tree_join(relative, conf))) {
    tree_remove(dir, target.c_str());
    return;
  }
  if (!tree_write(dir, conf.c_str(), rule_text, length, durable_policy(), nullptr, nullptr)) {
    printf("Failed to rewrite '%s'\n", tree_dir_display(dir, conf).c_str());
    tree_remove(dir, target.c_str());
    return;
  }
  if (journal != nullptr && !journal->sync())
    return;
  if (g_autoptr(GError) error = nullptr; !tree_remove(dir, name, &error)) {
    printf("Failed to remove file '%s': %s\n", path.c_str(), error->message);
    // The rule no longer names it: the next run removes it from the record.
    if (journal != nullptr)
      journal->keep();
  }
}

void
upgrade_condition_text(tree_dir *dir, const gchar *name, gboolean is_property,
                       const GString *text, upgrade_journal *journal)
{
  g_autoptr(xmlnode) root = xmlnode_parse_string(text->str);
  if (root == nullptr) {
    printf("xmlnode_parse_string() failed for %s\n", tree_dir_display(dir, name).c_str());
    return;
  }
  StorageCondition condition = read_storage_condition(root);
  if (!same(condition.topic0, "Storage") || !same(condition.topic1, "Status"))
    return;
  // Every boot reads every condition file: its path is made only for one
  // that is upgraded.
  const std::string path = tree_dir_display(dir, name);
  if (condition.disk_id == nullptr) {
    printf("Storage condition '%s' has no disk id, left unchanged\n", path.c_str());
    return;
  }
  g_autofree gchar *document =
      storage_disruption_document(condition.disk_id, disruption_value(condition));
  if (!is_property)
    replace_event_condition(dir, name, path, document, journal);
  else if (!write_document(dir, name, document))
    printf("Failed to rewrite '%s'", path.c_str());
}

}  // namespace

void
upgrade_storage_event_file(tree_dir *dir, const gchar *name, gboolean is_property,
                           upgrade_journal *journal, GString *buffer)
{
  g_autoptr(GString) own = buffer == nullptr ? g_string_sized_new(READ_SIZE) : nullptr;
  GString *text = buffer != nullptr ? buffer : own;
  if (!tree_read(dir, name, text, nullptr)) {
    printf("Failed to read file: '%s'\n", tree_dir_display(dir, name).c_str());
    return;
  }
  upgrade_condition_text(dir, name, is_property, text, journal);
}

void
upgrade_storage_events(const cueplan_tree &tree, std::string_view rules_dir,
                       upgrade_journal *journal)
{
  g_autoptr(tree_dir) dir = tree_dir_open(tree, rules_dir);
  if (dir == nullptr) {
    printf("Failed to open directory: '%s'", tree.display(rules_dir).c_str());
    return;
  }
  // Every boot reads every condition file: one buffer serves them all.
  g_autoptr(GString) text = g_string_sized_new(READ_SIZE);
  while (const gchar *name = tree_dir_next(dir)) {
    // Leftovers of interrupted whole-file writes are removed as the listing
    // passes them: every boot lists the directory anyway.
    if (tree_remove_if_stale(dir, name))
      continue;
    switch (storage_condition_kind_of(name)) {
      case storage_condition_kind::property:
        upgrade_storage_event_file(dir, name, TRUE, journal, text);
        break;
      case storage_condition_kind::event:
        upgrade_storage_event_file(dir, name, FALSE, journal, text);
        break;
      case storage_condition_kind::none:
        break;
    }
  }
}
