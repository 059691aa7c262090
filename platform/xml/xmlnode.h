// XML tree library: parse a document into a tree of elements and attributes,
// search it and edit attributes. Text content is not kept.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct _xmlnode_attribute xmlnode_attribute;
struct _xmlnode_attribute {
  gchar *name;
  gchar *value;
  xmlnode_attribute *next;  // in document order
};

// The memory of one tree: every node, attribute and text of it.
typedef struct _xmlnode_arena xmlnode_arena;

typedef struct _xmlnode xmlnode;
struct _xmlnode {
  gchar *name;                    // tag name
  xmlnode_attribute *attributes;  // first attribute; the list keeps document order
  xmlnode_attribute *last_attribute;
  xmlnode *children;  // first child; siblings follow through next
  xmlnode *last_child;
  xmlnode *next;
  xmlnode *parent;
  xmlnode_arena *arena;
};

typedef void (*xmlnode_visitor)(xmlnode *node, gpointer user_data);

// Deeper documents are refused: no condition document comes near it, and it
// bounds the memory a hostile file can make the parser take.
#define XMLNODE_MAX_DEPTH 256

// Root of a new tree, or NULL when TEXT is not a well-formed document, holds
// a DOCTYPE (so no entity can be declared) or is nested too deeply.
xmlnode *xmlnode_parse_string(const gchar *text);
// Frees the tree of ROOT, which must be a root; NULL does nothing.
void xmlnode_free_tree(xmlnode *root);

// Calls VISITOR for every node, depth first, parents before their children.
void xmlnode_iterate_depth(xmlnode *root, xmlnode_visitor visitor, gpointer user_data);
// Nodes named TAG_NAME in document order, root included; free with g_list_free.
GList *xmlnode_find_tags(xmlnode *root, const gchar *tag_name);
// First node of START's subtree (START included) named TAG_NAME whose
// attribute ATTRIBUTE_NAME is exactly ATTRIBUTE_VALUE.
xmlnode *xmlnode_find_tag_with_attribute(xmlnode *start, const gchar *tag_name,
                                         const gchar *attribute_name,
                                         const gchar *attribute_value);

const gchar *xmlnode_get_attribute_value(const xmlnode *node, const gchar *name);
// The record stays readable until the attribute is removed.
xmlnode_attribute *xmlnode_get_attribute(const xmlnode *node, const gchar *name);
void xmlnode_remove_attribute(xmlnode *node, const gchar *name);
void xmlnode_add_attribute(xmlnode *node, const gchar *name, const gchar *value);

// Building blocks for the parser and the expression codec.
xmlnode *xmlnode_new(const gchar *name);
xmlnode *xmlnode_add_child(xmlnode *parent, const gchar *name);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(xmlnode, xmlnode_free_tree)

G_END_DECLS
