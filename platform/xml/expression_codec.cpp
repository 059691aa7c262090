/*
 * Converts lists of keyvalues to XML text or trees and back, for two document kinds that differ
 * only in the name of their root element. Reading goes from text to a tree and from there to an
 * array of copied keyvalues; one unexpected element or attribute rejects the whole document with
 * NULL. Writing has two separate paths, one building a tree and one appending text directly, and
 * they have to agree on names and order. The public functions choose the root name and wrap the
 * array in the struct of their kind.
 */
#include "expression_codec.h"

#include "xmlnode_parse.h"

#include <cstring>

namespace {

constexpr const char PROPERTY_ROOT[] = "property";
constexpr const char SUBSCRIPTION_ROOT[] = "subscription";

// Also frees a half-filled keyvalue: g_free accepts NULL strings, but the tags array must already
// exist, since g_ptr_array_unref does not accept NULL.
void
keyvalue_free(gpointer data)
{
  auto *keyvalue = static_cast<expression_keyvalue *>(data);
  g_free(keyvalue->key);
  g_free(keyvalue->name_space);
  g_free(keyvalue->value);
  g_ptr_array_unref(keyvalue->tags);
  g_free(keyvalue);
}

// The array owns its keyvalues: dropping its last reference frees each of them with its strings
// and tags.
GPtrArray *
keyvalues_new(void)
{
  return g_ptr_array_new_with_free_func(keyvalue_free);
}

// NULL both for no child and for two or more, so that a caller need not tell the cases apart.
xmlnode *
only_child(const xmlnode *node)
{
  return node->children != nullptr && node->children->next == nullptr ? node->children : nullptr;
}

bool
is_element(const xmlnode *node, const char *name)
{
  return node != nullptr && strcmp(node->name, name) == 0;
}

// A tag element: exactly the attribute "tag", no children.
const gchar *
tag_from_node(const xmlnode *node)
{
  if (!is_element(node, "tag") || node->children != nullptr)
    return nullptr;
  // The returned string still belongs to the node's tree; the caller has to copy it before the
  // tree goes.
  const xmlnode_attribute *attribute = node->attributes;
  if (attribute == nullptr || attribute->next != nullptr)
    return nullptr;
  return strcmp(attribute->name, "tag") == 0 ? attribute->value : nullptr;
}

// Stores ATTRIBUTE in its slot; false for an unknown or repeated attribute.
bool
store_keyvalue_attribute(expression_keyvalue *keyvalue, const xmlnode_attribute *attribute)
{
  gchar **slot = strcmp(attribute->name, "key") == 0          ? &keyvalue->key
                 : strcmp(attribute->name, "name-space") == 0 ? &keyvalue->name_space
                 : strcmp(attribute->name, "value") == 0      ? &keyvalue->value
                                                              : nullptr;
  // A slot that is already set means the attribute came twice. An empty value is stored as a
  // non-NULL empty string, so a repeat after it is noticed too.
  if (slot == nullptr || *slot != nullptr)
    return false;
  *slot = g_strdup(attribute->value);
  return true;
}

expression_keyvalue *
keyvalue_from_node(const xmlnode *node)
{
  if (!is_element(node, "keyvalue"))
    return nullptr;
  auto *keyvalue = g_new0(expression_keyvalue, 1);
  // Created before anything can fail, because the error path below hands the keyvalue to
  // keyvalue_free, which unrefs this array.
  keyvalue->tags = g_ptr_array_new_with_free_func(g_free);
  bool valid = true;
  // The first bad attribute clears the flag, which ends this loop and keeps the loop over the
  // children from starting.
  for (const xmlnode_attribute *attribute = node->attributes; valid && attribute != nullptr;
       attribute = attribute->next)
    valid = store_keyvalue_attribute(keyvalue, attribute);
  for (const xmlnode *child = node->children; valid && child != nullptr; child = child->next) {
    const gchar *tag = tag_from_node(child);
    valid = tag != nullptr;
    if (valid)
      g_ptr_array_add(keyvalue->tags, g_strdup(tag));
  }
  if (!valid) {
    keyvalue_free(keyvalue);
    return nullptr;
  }
  return keyvalue;
}

// The keyvalues of a tree whose root is ROOT_NAME, or NULL when the tree is
// not a document of that kind.
GPtrArray *
keyvalues_from_tree(const xmlnode *root, const char *root_name)
{
  // An attribute on the root or on the expression element is refused rather than dropped, so
  // nothing in an accepted document is silently lost at these levels.
  if (!is_element(root, root_name) || root->attributes != nullptr)
    return nullptr;
  const xmlnode *expression = only_child(root);
  if (!is_element(expression, "expression") || expression->attributes != nullptr)
    return nullptr;
  // Released automatically on the early return in the loop, together with the keyvalues already
  // converted. On success g_steal_pointer takes it out of that cleanup and the caller becomes the
  // owner.
  g_autoptr(GPtrArray) keyvalues = keyvalues_new();
  for (const xmlnode *child = expression->children; child != nullptr; child = child->next) {
    expression_keyvalue *keyvalue = keyvalue_from_node(child);
    if (keyvalue == nullptr)
      return nullptr;
    g_ptr_array_add(keyvalues, keyvalue);
  }
  return static_cast<GPtrArray *>(g_steal_pointer(&keyvalues));
}

GPtrArray *
keyvalues_from_text(const gchar *text, const char *root_name)
{
  // The tree is freed on return. The result outlives it because every string in a keyvalue was
  // duplicated from it.
  g_autoptr(xmlnode) root = xmlnode_parse_with_policy(text, XMLNODE_TEXT_BLANK);
  return root != nullptr ? keyvalues_from_tree(root, root_name) : nullptr;
}

// The tree holds its own copies of all strings, so it can outlive the keyvalues. The caller owns
// it and frees it with xmlnode_free_tree. An empty array still gives a root with an expression
// element inside.
xmlnode *
keyvalues_to_tree(const GPtrArray *keyvalues, const char *root_name)
{
  xmlnode *root = xmlnode_new(root_name);
  xmlnode *expression = xmlnode_add_child(root, "expression");
  for (guint i = 0; i < keyvalues->len; i++) {
    auto *keyvalue = static_cast<expression_keyvalue *>(g_ptr_array_index(keyvalues, i));
    xmlnode *node = xmlnode_add_child(expression, "keyvalue");
    // A NULL field adds no attribute while an empty string adds an empty one, so reading the tree
    // back keeps the two apart.
    if (keyvalue->key != nullptr)
      xmlnode_add_attribute(node, "key", keyvalue->key);
    if (keyvalue->name_space != nullptr)
      xmlnode_add_attribute(node, "name-space", keyvalue->name_space);
    if (keyvalue->value != nullptr)
      xmlnode_add_attribute(node, "value", keyvalue->value);
    for (guint t = 0; t < keyvalue->tags->len; t++)
      xmlnode_add_attribute(xmlnode_add_child(node, "tag"), "tag",
                            static_cast<gchar *>(g_ptr_array_index(keyvalue->tags, t)));
  }
  return root;
}

// VALUE as an attribute value of the canonical form, appended to OUT.
void
append_escaped(GString *out, const gchar *value)
{
  // Going by bytes is enough: every character replaced is ASCII, and no byte of a multi-byte UTF-8
  // sequence has an ASCII value.
  for (const gchar *c = value; *c != '\0'; c++) {
    switch (*c) {
      case '&': g_string_append(out, "&amp;"); break;
      case '<': g_string_append(out, "&lt;"); break;
      case '>': g_string_append(out, "&gt;"); break;
      case '"': g_string_append(out, "&quot;"); break;
      // Tab, line feed and carriage return are written as character references because an XML
      // parser turns literal ones in an attribute value into spaces, and the value would not
      // survive a round trip.
      case '\t': g_string_append(out, "&#9;"); break;
      case '\n': g_string_append(out, "&#10;"); break;
      case '\r': g_string_append(out, "&#13;"); break;
      default: g_string_append_c(out, *c); break;
    }
  }
}

// Plain appends: a document is written for every rule condition converted,
// and formatted printing costs more than the rest of the serialisation.
void
append_attribute(GString *out, const char *name, const gchar *value)
{
  if (value == nullptr)
    return;
  g_string_append_c(out, ' ');
  g_string_append(out, name);
  g_string_append(out, "=\"");
  append_escaped(out, value);
  g_string_append_c(out, '"');
}

gchar *
keyvalues_to_text(const GPtrArray *keyvalues, const char *root_name)
{
  // Only a starting capacity; the string grows when the document is longer.
  GString *out = g_string_sized_new(512);
  g_string_append_c(out, '<');
  g_string_append(out, root_name);
  g_string_append(out, "><expression>");
  for (guint i = 0; i < keyvalues->len; i++) {
    auto *keyvalue = static_cast<expression_keyvalue *>(g_ptr_array_index(keyvalues, i));
    g_string_append(out, "<keyvalue");
    // This attribute order is part of the canonical form: changing it changes the text produced
    // for the same keyvalues.
    append_attribute(out, "key", keyvalue->key);
    append_attribute(out, "name-space", keyvalue->name_space);
    append_attribute(out, "value", keyvalue->value);
    g_string_append_c(out, '>');
    for (guint t = 0; t < keyvalue->tags->len; t++) {
      g_string_append(out, "<tag");
      append_attribute(out, "tag", static_cast<gchar *>(g_ptr_array_index(keyvalue->tags, t)));
      g_string_append(out, "></tag>");
    }
    g_string_append(out, "</keyvalue>");
  }
  g_string_append(out, "</expression></");
  g_string_append(out, root_name);
  g_string_append_c(out, '>');
  return g_string_free(out, FALSE);
}

// Takes over the array. NULL passes straight through, so a failed conversion reaches the public
// caller as NULL without a check in between.
template <typename Expression>
Expression *
wrap(GPtrArray *keyvalues)
{
  if (keyvalues == nullptr)
    return nullptr;
  auto *expression = g_new0(Expression, 1);
  expression->keyvalues = keyvalues;
  return expression;
}

template <typename Expression>
void
release(Expression *expression)
{
  if (expression == nullptr)
    return;
  // Frees the keyvalues through the array's free function, so a keyvalue pointer obtained from the
  // expression is dangling afterwards.
  g_ptr_array_unref(expression->keyvalues);
  g_free(expression);
}

}  // namespace

property_state *
property_state_new(void)
{
  return wrap<property_state>(keyvalues_new());
}

// The result is borrowed and valid until the state is freed. Adding more keyvalues does not move
// it, since the array stores pointers. Keys are not compared, so equal keyvalues can stand side by
// side.
expression_keyvalue *
property_state_add_keyvalue(property_state *state, const gchar *key, const gchar *name_space,
                            const gchar *value)
{
  auto *keyvalue = g_new0(expression_keyvalue, 1);
  keyvalue->key = g_strdup(key);
  keyvalue->name_space = g_strdup(name_space);
  keyvalue->value = g_strdup(value);
  keyvalue->tags = g_ptr_array_new_with_free_func(g_free);
  g_ptr_array_add(state->keyvalues, keyvalue);
  return keyvalue;
}

void
expression_keyvalue_add_tag(expression_keyvalue *keyvalue, const gchar *tag)
{
  // Tags keep the order they were added in, duplicates included, and are written out in that
  // order.
  g_ptr_array_add(keyvalue->tags, g_strdup(tag));
}

property_state *
property_state_deserialize_xml(const gchar *text)
{
  // The root name decides the kind: a subscription document given here yields NULL, not a property
  // state.
  return wrap<property_state>(keyvalues_from_text(text, PROPERTY_ROOT));
}

xmlnode *
property_state_serialize_xmlnode(const property_state *state)
{
  return state != nullptr ? keyvalues_to_tree(state->keyvalues, PROPERTY_ROOT) : nullptr;
}

property_state *
property_state_deserialize_xmlnode(const xmlnode *root)
{
  return wrap<property_state>(root != nullptr ? keyvalues_from_tree(root, PROPERTY_ROOT) : nullptr);
}

gchar *
property_state_serialize_xml(const property_state *state)
{
  return state != nullptr ? keyvalues_to_text(state->keyvalues, PROPERTY_ROOT) : nullptr;
}

void
property_state_free(property_state *state)
{
  release(state);
}

subscribe_expression *
subscribe_expression_deserialize_xml(const gchar *text)
{
  return wrap<subscribe_expression>(keyvalues_from_text(text, SUBSCRIPTION_ROOT));
}

xmlnode *
subscribe_expression_serialize_xmlnode(const subscribe_expression *expression)
{
  return expression != nullptr ? keyvalues_to_tree(expression->keyvalues, SUBSCRIPTION_ROOT)
                               : nullptr;
}

subscribe_expression *
subscribe_expression_deserialize_xmlnode(const xmlnode *root)
{
  return wrap<subscribe_expression>(root != nullptr ? keyvalues_from_tree(root, SUBSCRIPTION_ROOT)
                                                    : nullptr);
}

gchar *
subscribe_expression_serialize_xml(const subscribe_expression *expression)
{
  // NULL in, NULL out. Otherwise the text is a new string that the caller frees with g_free.
  return expression != nullptr ? keyvalues_to_text(expression->keyvalues, SUBSCRIPTION_ROOT)
                               : nullptr;
}

void
subscribe_expression_free(subscribe_expression *expression)
{
  release(expression);
}
