#include "rule_document.h"

#include "expression_codec.h"
#include "rule_files.h"
#include "tree/tree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// topic0 values whose topics live in the device's own name space.
constexpr const char *VENDOR_TOPICS[] = {"Storage", "Indexer", "ExtensionHub"};
constexpr const char VENDOR_NAME_SPACE[] = "vovazuviv";
constexpr const char STANDARD_NAME_SPACE[] = "tns1";

// The five codec operations of one kind of condition document.
template <typename Expression>
struct ExpressionCodec {
  Expression *(*deserialize_xml)(const gchar *);
  xmlnode *(*serialize_xmlnode)(const Expression *);
  Expression *(*deserialize_xmlnode)(const xmlnode *);
  gchar *(*serialize_xml)(const Expression *);
  void (*free)(Expression *);
  const char *failure_message;
};

constexpr ExpressionCodec<property_state> PROPERTY_STATE_CODEC = {
    property_state_deserialize_xml,     property_state_serialize_xmlnode,
    property_state_deserialize_xmlnode, property_state_serialize_xml,
    property_state_free,                "Failed to add name spaces to property state\n",
};

constexpr ExpressionCodec<subscribe_expression> SUBSCRIBE_EXPRESSION_CODEC = {
    subscribe_expression_deserialize_xml,     subscribe_expression_serialize_xmlnode,
    subscribe_expression_deserialize_xmlnode, subscribe_expression_serialize_xml,
    subscribe_expression_free,                "Failed to add name spaces to subscribe expression\n",
};

gboolean
is_vendor_topic(const gchar *topic0)
{
  for (const char *topic : VENDOR_TOPICS)
    if (strcmp(topic0, topic) == 0)
      return TRUE;
  return FALSE;
}

// A keyvalue that already names a name space gets the new one in its place:
// a second attribute of the same name would make the document unreadable.
void
set_name_space(xmlnode *node, const gchar *name_space)
{
  xmlnode_remove_attribute(node, "name-space");
  xmlnode_add_attribute(node, "name-space", name_space);
}

// The upgraded text of one condition document, or NULL when it fails.
template <typename Expression>
gchar *
upgrade_expression_text(const ExpressionCodec<Expression> &codec, const gchar *text)
{
  using ExpressionPtr = std::unique_ptr<Expression, void (*)(Expression *)>;
  gboolean name_spaces_ok = TRUE;

  ExpressionPtr expression(codec.deserialize_xml(text), codec.free);
  if (!expression)
    return nullptr;
  g_autoptr(xmlnode) tree = codec.serialize_xmlnode(expression.get());
  if (tree == nullptr)
    return nullptr;
  xmlnode_iterate_depth(tree, add_name_space, &name_spaces_ok);
  if (!name_spaces_ok)
    return nullptr;
  if (is_virtual_port_expression(tree))
    increment_virtual_port(tree);

  expression.reset();
  ExpressionPtr upgraded(codec.deserialize_xmlnode(tree), codec.free);
  if (!upgraded)
    return nullptr;
  return codec.serialize_xml(upgraded.get());
}

// Where a rule file comes from and goes to: the pass's source directory
// and the entry's name, its target directory (nullptr when it could not be
// opened) and the paths that messages show.
struct rule_file {
  tree_dir *source_dir;
  const gchar *name;
  tree_dir *target_dir;
  const std::string &target_path;

  std::string source_path() const { return tree_dir_display(source_dir, name); }

  bool read(GString *text) const
  {
    return tree_read(source_dir, name, text, nullptr);
  }
  // A plain write: the file gets the process's owner and the umask's mode.
  // False when it could not be stored.
  bool write(const gchar *data, gsize length) const
  {
    bool written = target_dir != nullptr &&
                   tree_write(target_dir, name, data, length, {}, nullptr, nullptr);
    if (!written)
      printf("Failed to copy file '%s' to '%s'\n", source_path().c_str(), target_path.c_str());
    return written;
  }
};

template <typename Expression>
bool
upgrade_expression_file(const ExpressionCodec<Expression> &codec, const gchar *text,
                        const rule_file &file)
{
  g_autofree gchar *upgraded = upgrade_expression_text(codec, text);
  if (upgraded == nullptr) {
    fputs(codec.failure_message, stdout);
    return true;
  }
  return file.write(upgraded, strlen(upgraded));
}

// The kind of a rule file goes by its name, never by the directories above
// it: a tree converted offline may lie anywhere.
bool
upgrade_rule_file(const rule_file &file)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  if (!file.read(text)) {
    printf("Failed to read file '%s'\n", file.source_path().c_str());
    return true;
  }
  switch (rule_file_kind_of(file.name)) {
    case rule_file_kind::property_state:
      return upgrade_expression_file(PROPERTY_STATE_CODEC, text->str, file);
    case rule_file_kind::subscribe_expression:
      return upgrade_expression_file(SUBSCRIBE_EXPRESSION_CODEC, text->str, file);
    case rule_file_kind::other:
      break;
  }
  return file.write(text->str, text->len);
}

}  // namespace

void
add_name_space(xmlnode *node, gpointer user_data)
{
  auto *name_spaces_ok = static_cast<gboolean *>(user_data);
  if (name_spaces_ok != nullptr && !*name_spaces_ok)
    return;
  if (!g_str_has_prefix(node->name, "keyvalue"))
    return;
  const gchar *key = xmlnode_get_attribute_value(node, "key");
  if (key == nullptr) {
    if (name_spaces_ok != nullptr)
      *name_spaces_ok = FALSE;
    return;
  }
  if (!g_str_has_prefix(key, "topic"))
    return;
  if (strcmp(key, "topic0") != 0) {
    set_name_space(node, VENDOR_NAME_SPACE);
    return;
  }
  const gchar *value = xmlnode_get_attribute_value(node, "value");
  if (value == nullptr) {
    if (name_spaces_ok != nullptr)
      *name_spaces_ok = FALSE;
    return;
  }
  set_name_space(node, is_vendor_topic(value) ? VENDOR_NAME_SPACE : STANDARD_NAME_SPACE);
}

gboolean
is_virtual_port_expression(xmlnode *root)
{
  static const struct {
    const char *key;
    const char *value;
  } topics[] = {{"topic0", "Device"}, {"topic1", "IO"}, {"topic2", "VirtualPort"}};

  for (const auto &topic : topics) {
    xmlnode *keyvalue = xmlnode_find_tag_with_attribute(root, "keyvalue", "key", topic.key);
    if (keyvalue == nullptr ||
        xmlnode_find_tag_with_attribute(keyvalue, "keyvalue", "value", topic.value) == nullptr)
      return FALSE;
  }
  return TRUE;
}

void
increment_virtual_port(xmlnode *root)
{
  xmlnode *port = xmlnode_find_tag_with_attribute(root, "keyvalue", "key", "port");
  if (port == nullptr) {
    printf("Malformed manual trigger rules, keyvalue with key \"port\" wasn't found.\n");
    return;
  }
  const xmlnode_attribute *value = xmlnode_get_attribute(port, "value");
  if (value == nullptr) {
    printf("No value was found for port\n");
    return;
  }
  // A port beyond the 32-bit range, or one that cannot be raised, stays as
  // it is rather than wrap around.
  long long number = strtoll(value->value, nullptr, 10);
  if (number < G_MININT32 || number >= G_MAXINT32)
    return;
  g_autofree gchar *raised = g_strdup_printf("%d", static_cast<gint32>(number) + 1);
  xmlnode_remove_attribute(port, "value");
  xmlnode_add_attribute(port, "value", raised);
}

bool
upgrade_rule_document(tree_dir *source_dir, const gchar *name, tree_dir *target_dir,
                      const std::string &target_path)
{
  return upgrade_rule_file({source_dir, name, target_dir, target_path});
}
