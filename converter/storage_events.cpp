#include "storage_events.h"

#include "expression_codec.h"
#include "keyfile_layout.h"
#include "xmlnode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <unistd.h>

namespace {

constexpr const char RULE_GROUP[] = "action_rule";
// Comments and translated keys of a rule key file survive its rewrite.
constexpr GKeyFileFlags RULE_FLAGS =
    static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
// First read of a condition file; the buffer grows for longer ones.
constexpr gsize READ_SIZE = 4096;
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
  g_autofree gchar *escaped = expression_escape_attribute_value(disk_id);
  return g_strdup_printf(
      "<property><expression><keyvalue key=\"disk_id\" value=\"%s\"></keyvalue><keyvalue "
      "key=\"topic0\" name-space=\"vovazuviv\" value=\"Storage\"></keyvalue><keyvalue "
      "key=\"topic1\" name-space=\"vovazuviv\" value=\"Disruption\"></keyvalue><keyvalue "
      "key=\"disruption\" value=\"%d\"><tag tag=\"property-state\"></tag></keyvalue></"
      "expression></property>",
      escaped, disruption);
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

gboolean
write_document(const gchar *path, const gchar *document)
{
  // Durable: the event condition it replaces is removed right after.
  return g_file_set_contents_full(
      path, document, -1,
      static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                         G_FILE_SET_CONTENTS_DURABLE),
      0666, nullptr);
}

// The text of RULE with no line of its event key left. GKeyFile forgets all
// but the last line of a repeated key, yet writes every line out again, so
// the text is read back until none is left. NULL when it cannot be read back.
gchar *
rule_text_without_event(GKeyFile *rule, gsize *length)
{
  g_autofree gchar *data = g_key_file_to_data(rule, length, nullptr);
  for (;;) {
    g_autoptr(GKeyFile) again = g_key_file_new();
    if (!g_key_file_load_from_data(again, data, *length, RULE_FLAGS, nullptr))
      return nullptr;
    if (!g_key_file_remove_key(again, RULE_GROUP, "event", nullptr))
      return static_cast<gchar *>(g_steal_pointer(&data));
    g_free(data);
    data = g_key_file_to_data(again, length, nullptr);
  }
}

gboolean
write_rule_text(const gchar *path, const gchar *data, gsize length)
{
  return g_file_set_contents_full(
      path, data, (gssize) length,
      static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                         G_FILE_SET_CONTENTS_DURABLE),
      0666, nullptr);
}

// The rule's properties ("" when it has none), or nullptr after the message
// of a value that cannot be read: extending such a value would change it.
gchar *
read_properties(GKeyFile *rule)
{
  if (!g_key_file_has_key(rule, RULE_GROUP, "properties", nullptr))
    return g_strdup("");
  return get_string_value(rule, RULE_GROUP, "properties");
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
  g_key_file_set_string(rule, RULE_GROUP, "properties", extended);
  return TRUE;
}

const storage_upgrade_journal NO_JOURNAL = {nullptr, nullptr, nullptr};
const storage_upgrade_journal *journal = &NO_JOURNAL;

// The event condition at PATH becomes property condition N of its rule:
// new document, then rule key file, then the event file goes. A step that
// fails undoes the ones before it, so nothing is lost. A document left at the
// new name by an interrupted run is not listed by the rule and is replaced
// with the same bytes; a condition the rule lists is never replaced.
void
replace_event_condition(const gchar *rules_dir, const gchar *name, const gchar *path,
                        const gchar *document)
{
  g_autofree gchar *prefix = g_strndup(name, strcspn(name, "_"));
  g_autofree gchar *conf_path = g_strconcat(rules_dir, "/", prefix, ".conf", nullptr);
  g_autoptr(GKeyFile) rule = g_key_file_new();
  if (!g_key_file_load_from_file(rule, conf_path, RULE_FLAGS, nullptr)) {
    printf("Failed to load conf '%s'", conf_path);
    return;
  }
  if (!g_key_file_remove_key(rule, RULE_GROUP, "event", nullptr)) {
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
  if (journal->record_event != nullptr)
    journal->record_event(path, conf_path);
  if (!write_rule_text(conf_path, rule_text, length)) {
    printf("Failed to rewrite '%s'\n", conf_path);
    g_unlink(target);
    return;
  }
  if (journal->sync != nullptr)
    journal->sync();
  if (g_unlink(path) != 0) {
    int saved = errno;
    printf("Failed to remove file '%s': %s\n", path, strerror(saved));
  }
}

// The whole text of NAME, opened relative to DIR_FD, into TEXT (reused from
// file to file): every boot reads every condition file, and a path walk and
// an allocation per file are a good part of that cost. REGULAR tells that
// NAME is a regular file, whose end a short read shows without one more call.
bool
read_file_at(int dir_fd, const gchar *name, bool regular, GString *text)
{
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return false;
  g_string_truncate(text, 0);
  bool read_all = true;
  for (;;) {
    gsize length = text->len;
    gsize room = MAX(text->allocated_len - length - 1, READ_SIZE);
    g_string_set_size(text, length + room);
    ssize_t n = read(fd, text->str + length, room);
    g_string_truncate(text, length + (n > 0 ? static_cast<gsize>(n) : 0));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      read_all = false;
    if (n <= 0 || (regular && static_cast<gsize>(n) < room))
      break;
  }
  close(fd);
  return read_all;
}

void
upgrade_condition_file(int dir_fd, const gchar *rules_dir, const gchar *name, gboolean is_property,
                       bool regular, GString *text)
{
  g_autofree gchar *path = g_strconcat(rules_dir, "/", name, nullptr);
  if (!read_file_at(dir_fd, dir_fd == AT_FDCWD ? path : name, regular, text)) {
    printf("Failed to read file: '%s'\n", path);
    return;
  }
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
    replace_event_condition(rules_dir, name, path, document);
  } else if (!write_document(path, document)) {
    printf("Failed to rewrite '%s'", path);
  }
}

}  // namespace

void
upgrade_storage_events_set_journal(const storage_upgrade_journal *new_journal)
{
  journal = new_journal != nullptr ? new_journal : &NO_JOURNAL;
}

void
upgrade_storage_event_file(const gchar *rules_dir, const gchar *name, gboolean is_property)
{
  g_autoptr(GString) text = g_string_sized_new(READ_SIZE);
  upgrade_condition_file(AT_FDCWD, rules_dir, name, is_property, false, text);
}

void
upgrade_storage_events(const gchar *rules_dir)
{
  DIR *dir = opendir(rules_dir);
  if (dir == nullptr) {
    printf("Failed to open directory: '%s'", rules_dir);
    return;
  }
  int dir_fd = dirfd(dir);
  g_autoptr(GString) text = g_string_sized_new(READ_SIZE);
  while (const struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
      continue;
    if (journal->remove_if_stale != nullptr && journal->remove_if_stale(rules_dir, dir_fd, name))
      continue;
    bool regular = entry->d_type == DT_REG;
    if (strstr(name, "_property_") != nullptr)
      upgrade_condition_file(dir_fd, rules_dir, name, TRUE, regular, text);
    else if (strstr(name, "_event.") != nullptr)
      upgrade_condition_file(dir_fd, rules_dir, name, FALSE, regular, text);
  }
  closedir(dir);
}
