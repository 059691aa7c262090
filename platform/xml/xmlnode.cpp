// Tree operations. Every walk keeps its own stack on the heap, so a deep
// tree cannot exhaust the call stack.
#include "xmlnode.h"

#include <cstring>

namespace {

void
attribute_free(gpointer data)
{
  auto *attribute = static_cast<xmlnode_attribute *>(data);
  g_free(attribute->name);
  g_free(attribute->value);
  g_free(attribute);
}

// Pops the next node of a pre-order walk and pushes its children so that the
// first child comes out next.
xmlnode *
walk_next(GPtrArray *stack)
{
  if (stack->len == 0)
    return nullptr;
  auto *node = static_cast<xmlnode *>(g_ptr_array_steal_index_fast(stack, stack->len - 1));
  for (guint i = node->children->len; i > 0; i--)
    g_ptr_array_add(stack, g_ptr_array_index(node->children, i - 1));
  return node;
}

GPtrArray *
walk_start(xmlnode *root)
{
  GPtrArray *stack = g_ptr_array_new();
  if (root != nullptr)
    g_ptr_array_add(stack, root);
  return stack;
}

}  // namespace

xmlnode *
xmlnode_new(const gchar *name)
{
  auto *node = g_new0(xmlnode, 1);
  node->name = g_strdup(name);
  node->attributes = g_ptr_array_new_with_free_func(attribute_free);
  node->children = g_ptr_array_new();
  return node;
}

xmlnode *
xmlnode_add_child(xmlnode *parent, const gchar *name)
{
  xmlnode *child = xmlnode_new(name);
  child->parent = parent;
  g_ptr_array_add(parent->children, child);
  return child;
}

void
xmlnode_free_tree(xmlnode *root)
{
  g_autoptr(GPtrArray) stack = walk_start(root);
  while (xmlnode *node = walk_next(stack)) {
    g_free(node->name);
    g_ptr_array_unref(node->attributes);
    g_ptr_array_unref(node->children);
    g_free(node);
  }
}

void
xmlnode_iterate_depth(xmlnode *root, xmlnode_visitor visitor, gpointer user_data)
{
  g_autoptr(GPtrArray) stack = walk_start(root);
  while (xmlnode *node = walk_next(stack))
    visitor(node, user_data);
}

GList *
xmlnode_find_tags(xmlnode *root, const gchar *tag_name)
{
  GList *found = nullptr;
  g_autoptr(GPtrArray) stack = walk_start(root);
  while (xmlnode *node = walk_next(stack))
    if (strcmp(node->name, tag_name) == 0)
      found = g_list_prepend(found, node);
  return g_list_reverse(found);
}

xmlnode *
xmlnode_find_tag_with_attribute(xmlnode *start, const gchar *tag_name,
                                const gchar *attribute_name, const gchar *attribute_value)
{
  g_autoptr(GPtrArray) stack = walk_start(start);
  while (xmlnode *node = walk_next(stack)) {
    if (strcmp(node->name, tag_name) != 0)
      continue;
    const gchar *value = xmlnode_get_attribute_value(node, attribute_name);
    if (value != nullptr && strcmp(value, attribute_value) == 0)
      return node;
  }
  return nullptr;
}

xmlnode_attribute *
xmlnode_get_attribute(const xmlnode *node, const gchar *name)
{
  if (node == nullptr)
    return nullptr;
  for (guint i = 0; i < node->attributes->len; i++) {
    auto *attribute = static_cast<xmlnode_attribute *>(g_ptr_array_index(node->attributes, i));
    if (strcmp(attribute->name, name) == 0)
      return attribute;
  }
  return nullptr;
}

const gchar *
xmlnode_get_attribute_value(const xmlnode *node, const gchar *name)
{
  const xmlnode_attribute *attribute = xmlnode_get_attribute(node, name);
  return attribute != nullptr ? attribute->value : nullptr;
}

void
xmlnode_remove_attribute(xmlnode *node, const gchar *name)
{
  for (guint i = node->attributes->len; i > 0; i--) {
    auto *attribute = static_cast<xmlnode_attribute *>(g_ptr_array_index(node->attributes, i - 1));
    if (strcmp(attribute->name, name) == 0)
      g_ptr_array_remove_index(node->attributes, i - 1);
  }
}

void
xmlnode_add_attribute(xmlnode *node, const gchar *name, const gchar *value)
{
  auto *attribute = g_new(xmlnode_attribute, 1);
  attribute->name = g_strdup(name);
  attribute->value = g_strdup(value);
  g_ptr_array_add(node->attributes, attribute);
}
