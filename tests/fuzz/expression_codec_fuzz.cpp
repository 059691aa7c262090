// Feeds arbitrary text to the tree library and to both codec kinds. Besides
// crashes and sanitizer reports it stops on a broken round trip: whatever is
// accepted must serialise to text that reads back to the same text, and its
// tree must read back to the same object.
#include "expression_codec.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The two expression kinds have parallel C functions, so a table of pointers per kind lets one
// template check both.
template <typename Expression>
struct Codec {
  const char *kind;
  Expression *(*deserialize_xml)(const gchar *);
  xmlnode *(*serialize_xmlnode)(const Expression *);
  Expression *(*deserialize_xmlnode)(const xmlnode *);
  gchar *(*serialize_xml)(const Expression *);
  void (*free)(Expression *);
};

const Codec<property_state> PROPERTY = {
    "property state",
    property_state_deserialize_xml,
    property_state_serialize_xmlnode,
    property_state_deserialize_xmlnode,
    property_state_serialize_xml,
    property_state_free,
};

const Codec<subscribe_expression> SUBSCRIPTION = {
    "subscribe expression",
    subscribe_expression_deserialize_xml,
    subscribe_expression_serialize_xmlnode,
    subscribe_expression_deserialize_xmlnode,
    subscribe_expression_serialize_xml,
    subscribe_expression_free,
};

// Aborting is what makes the fuzzer keep the input. As this never returns, callers can go on to
// use a pointer right after testing it for null.
[[noreturn]] void
broken(const char *kind, const char *what)
{
  fprintf(stderr, "%s: %s\n", kind, what);
  abort();
}

// Takes ownership of the expression and frees it once the text is copied out, so a caller must not
// touch the object afterwards.
template <typename Expression>
std::string
serialised(const Codec<Expression> &codec, Expression *expression)
{
  gchar *text = codec.serialize_xml(expression);
  if (text == nullptr)
    broken(codec.kind, "accepted object does not serialise");
  std::string out = text;
  g_free(text);
  codec.free(expression);
  return out;
}

template <typename Expression>
void
check_round_trip(const Codec<Expression> &codec, const char *text)
{
  Expression *expression = codec.deserialize_xml(text);
  if (expression == nullptr)
    return;
  // The tree has to be built first, since the next line frees the expression.
  xmlnode *tree = codec.serialize_xmlnode(expression);
  std::string canonical = serialised(codec, expression);

  Expression *from_tree = codec.deserialize_xmlnode(tree);
  // Freed before from_tree is used: an object that still pointed into the tree would then be read
  // after free, which the address sanitizer reports.
  xmlnode_free_tree(tree);
  if (from_tree == nullptr)
    broken(codec.kind, "own tree refused");
  if (serialised(codec, from_tree) != canonical)
    broken(codec.kind, "tree round trip differs");

  // The comparison is with the first serialised text and not with the input, which may spell the
  // same object differently.
  Expression *again = codec.deserialize_xml(canonical.c_str());
  if (again == nullptr)
    broken(codec.kind, "canonical text refused");
  if (serialised(codec, again) != canonical)
    broken(codec.kind, "canonical text is not stable");
}

void
count_node(xmlnode *, gpointer user_data)
{
  ++*static_cast<guint *>(user_data);
}

void
check_tree(const char *text)
{
  xmlnode *root = xmlnode_parse_string(text);
  if (root == nullptr)
    return;
  guint visited = 0;
  xmlnode_iterate_depth(root, count_node, &visited);
  // The list is the caller's but its nodes belong to the tree, so only the list cells are freed.
  // Every match is also a node of the walk, hence the count cannot exceed visited.
  GList *keyvalues = xmlnode_find_tags(root, "keyvalue");
  if (g_list_length(keyvalues) > visited)
    broken("tree", "more keyvalues than nodes");
  g_list_free(keyvalues);
  // The result is dropped: the call is made only to run the search over arbitrary trees.
  xmlnode_find_tag_with_attribute(root, "keyvalue", "key", "topic0");
  xmlnode_free_tree(root);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // The copy adds the terminator that the C functions need. They see the input up to its first NUL
  // byte: the bytes "ab", NUL, "c" are parsed as "ab".
  std::string text(reinterpret_cast<const char *>(data), size);
  check_tree(text.c_str());
  check_round_trip(PROPERTY, text.c_str());
  check_round_trip(SUBSCRIPTION, text.c_str());
  return 0;
}
