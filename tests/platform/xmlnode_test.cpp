/*
 * Holds the XML tree parser to its behaviour through the calls of xmlnode.h: document order,
 * searches, attribute edits, refused input and the depth limit. Helpers turn a list of nodes or a
 * walk into strings, so one comparison covers order, count and content. Trees that should parse
 * are held in g_autoptr, which frees them also when a failed ASSERT leaves the test early.
 */
#include "xmlnode.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::string>
names_of(GList *nodes)
{
  std::vector<std::string> names;
  for (GList *cell = g_list_first(nodes); cell != nullptr; cell = cell->next) {
    auto *node = static_cast<xmlnode *>(cell->data);
    const gchar *id = xmlnode_get_attribute_value(node, "id");
    // Appending a null pointer to a string is undefined, so a node without an id shows as "b:-".
    names.push_back(std::string(node->name) + ":" + (id != nullptr ? id : "-"));
  }
  // Frees the list cells but not the nodes, which stay with the tree; the caller's list is gone
  // afterwards.
  g_list_free(nodes);
  return names;
}

void
record_visit(xmlnode *node, gpointer user_data)
{
  static_cast<std::vector<std::string> *>(user_data)->push_back(node->name);
}

std::string
nested(const std::string &tag, size_t depth)
{
  std::string text;
  // Each level takes size + 2 bytes to open and size + 3 to close: 7 for "a".
  text.reserve(depth * (2 * tag.size() + 5));
  for (size_t i = 0; i < depth; i++)
    text += "<" + tag + ">";
  for (size_t i = 0; i < depth; i++)
    text += "</" + tag + ">";
  return text;
}

const char TREE[] = "<?xml version=\"1.0\"?><!-- c --><a id=\"1\">text<b id=\"2\"><a id=\"3\"/></b>"
                    "<a id=\"4\" x=\"y\" k='&lt;&amp;&#9;'/></a>";

}  // namespace

TEST(XmlNode, ParsesElementsAndAttributesInDocumentOrder)
{
  g_autoptr(xmlnode) root = xmlnode_parse_string(TREE);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "a");
  EXPECT_EQ(names_of(xmlnode_find_tags(root, "a")),
            (std::vector<std::string>{"a:1", "a:3", "a:4"}));

  std::vector<std::string> visited;
  xmlnode_iterate_depth(root, record_visit, &visited);
  // Four visits for four elements: the comment and the character data add none.
  EXPECT_EQ(visited, (std::vector<std::string>{"a", "b", "a", "a"}));

  xmlnode *last = root->last_child;
  // The tab is written as &#9; because attribute normalisation turns a literal tab into a space.
  EXPECT_STREQ(xmlnode_get_attribute_value(last, "k"), "<&\t");
  EXPECT_EQ(xmlnode_get_attribute_value(last, "missing"), nullptr);

  // The start node is a candidate; the search stays inside its subtree.
  EXPECT_EQ(xmlnode_find_tag_with_attribute(root, "a", "id", "1"), root);
  xmlnode *b = root->children;
  EXPECT_NE(xmlnode_find_tag_with_attribute(b, "a", "id", "3"), nullptr);
  EXPECT_EQ(xmlnode_find_tag_with_attribute(b, "a", "id", "4"), nullptr);
  // Tag and attribute have to match on the same node: id 3 exists, but on an a.
  EXPECT_EQ(xmlnode_find_tag_with_attribute(root, "b", "id", "3"), nullptr);
}

TEST(XmlNode, EditsAttributesInPlace)
{
  g_autoptr(xmlnode) root = xmlnode_parse_string("<k key=\"port\" value=\"0\" z=\"1\"/>");
  ASSERT_NE(root, nullptr);
  xmlnode_attribute *value = xmlnode_get_attribute(root, "value");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value->value, "0");

  xmlnode_remove_attribute(root, "value");
  xmlnode_add_attribute(root, "value", "1");
  xmlnode_remove_attribute(root, "absent");
  std::vector<std::string> order;
  for (const xmlnode_attribute *a = root->attributes; a != nullptr; a = a->next)
    order.push_back(std::string(a->name) + "=" + a->value);
  // Removing and adding again moves value from the middle to the end; removing the absent name
  // changes nothing.
  EXPECT_EQ(order, (std::vector<std::string>{"key=port", "z=1", "value=1"}));

  // Removing the last and the first attribute keeps the list appendable.
  xmlnode_remove_attribute(root, "value");
  xmlnode_remove_attribute(root, "key");
  xmlnode_add_attribute(root, "end", "e");
  order.clear();
  for (const xmlnode_attribute *a = root->attributes; a != nullptr; a = a->next)
    order.push_back(std::string(a->name) + "=" + a->value);
  EXPECT_EQ(order, (std::vector<std::string>{"z=1", "end=e"}));
  xmlnode_free_tree(nullptr);
}

TEST(XmlNode, RefusesWhatIsNotAPlainWellFormedDocument)
{
  // Each &c; stands for 10 * 10 * 10 = 1000 characters, used once in an attribute and once in
  // text.
  const std::string bomb =
      "<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><l v=\"&c;\">&c;</l>";
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not XML", "[action_rule]\nid=1\n"},
      {"truncated", "<property><expression><keyvalue key=\"a\""},
      {"unclosed", "<a><b></b>"},
      {"two roots", "<a/><b/>"},
      {"binary", std::string("<a>\x01\x02\xff\xfe</a>")},
      {"not UTF-8", "<a v=\"caf\xe9\"/>"},
      {"duplicate attribute", "<a v=\"1\" v=\"2\"/>"},
      {"entity bomb", bomb},
      {"external entity", "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&x;</a>"},
      {"doctype alone", "<!DOCTYPE a><a/>"},
      {"undeclared entity", "<a v=\"&x;\"/>"},
      {"too deep", nested("a", XMLNODE_MAX_DEPTH + 1)},
      {"a million levels", nested("a", 1000000)},
  };
  for (const auto &c : cases) {
    xmlnode *root = xmlnode_parse_string(c.text.c_str());
    EXPECT_EQ(root, nullptr) << c.what;
    // Null when the case passes; otherwise this frees the tree of a document wrongly accepted.
    xmlnode_free_tree(root);
  }
  EXPECT_EQ(xmlnode_parse_string(nullptr), nullptr);
}

TEST(XmlNode, DeepestAcceptedTreeIsWalkedAndFreed)
{
  // Together with the refusal of one level more, this fixes the limit exactly; the tree is freed
  // at full depth when root leaves scope.
  g_autoptr(xmlnode) root = xmlnode_parse_string(nested("a", XMLNODE_MAX_DEPTH).c_str());
  ASSERT_NE(root, nullptr);
  GList *all = xmlnode_find_tags(root, "a");
  EXPECT_EQ(g_list_length(all), (guint) XMLNODE_MAX_DEPTH);
  g_list_free(all);
}
