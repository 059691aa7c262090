// Expression codec: property states and subscribe expressions between their
// XML text, xmlnode trees and expression objects.
//
//   <property|subscription><expression> KEYVALUE* </expression></...>
//   KEYVALUE: <keyvalue [key=".."] [name-space=".."] [value=".."]> TAG* </keyvalue>
//   TAG:      <tag tag=".."></tag>
//
// Serialised text is canonical: no declaration, no whitespace, explicit end
// tags, keyvalue attributes in the order key, name-space, value.
#pragma once

#include "xmlnode.h"

G_BEGIN_DECLS

typedef struct _expression_keyvalue {
  gchar *key;         // NULL when the attribute is absent
  gchar *name_space;  // NULL when absent
  gchar *value;       // NULL when absent
  GPtrArray *tags;    // gchar *, the "tag" attribute of each tag element
} expression_keyvalue;

typedef struct _property_state {
  GPtrArray *keyvalues;  // expression_keyvalue *
} property_state;

typedef struct _subscribe_expression {
  GPtrArray *keyvalues;  // expression_keyvalue *
} subscribe_expression;

property_state *property_state_deserialize_xml(const gchar *text);
xmlnode *property_state_serialize_xmlnode(const property_state *state);
property_state *property_state_deserialize_xmlnode(const xmlnode *root);
gchar *property_state_serialize_xml(const property_state *state);
void property_state_free(property_state *state);

subscribe_expression *subscribe_expression_deserialize_xml(const gchar *text);
xmlnode *subscribe_expression_serialize_xmlnode(const subscribe_expression *expression);
subscribe_expression *subscribe_expression_deserialize_xmlnode(const xmlnode *root);
gchar *subscribe_expression_serialize_xml(const subscribe_expression *expression);
void subscribe_expression_free(subscribe_expression *expression);

// Building a property state: an empty one, a keyvalue appended to it (each
// of KEY, NAME_SPACE and VALUE may be NULL for an absent attribute; the
// keyvalue stays the state's), and a tag appended to a keyvalue.
property_state *property_state_new(void);
expression_keyvalue *property_state_add_keyvalue(property_state *state, const gchar *key,
                                                 const gchar *name_space, const gchar *value);
void expression_keyvalue_add_tag(expression_keyvalue *keyvalue, const gchar *tag);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(property_state, property_state_free)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(subscribe_expression, subscribe_expression_free)

G_END_DECLS
