// Parser entry shared by the tree library and the expression codec.
#pragma once

#include "xmlnode.h"

G_BEGIN_DECLS

typedef enum {
  XMLNODE_TEXT_IGNORED,  // character data is dropped
  XMLNODE_TEXT_BLANK,    // only blanks between elements; any other text fails
} xmlnode_text_policy;

xmlnode *xmlnode_parse_with_policy(const gchar *text, xmlnode_text_policy policy);

G_END_DECLS
