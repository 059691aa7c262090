/*
 * Tests how property and subscription expression documents are read from XML and written back.
 * Text goes through a reader into a state or expression object, and a writer turns that object
 * into one fixed canonical spelling, which the tests compare byte for byte. Property documents are
 * also taken through an xmlnode tree in both directions. Input outside the small vocabulary of
 * root, expression, keyvalue and tag must give a null object. The two helpers fold reading and
 * writing into one string, so accepted and refused input can be checked alike.
 */
#include "expression_codec.h"
#include "expression_documents.h"

#include <gtest/gtest.h>
#include <string>

using documents::storage_disruption;

namespace {

std::string
property_canonical(const std::string &text)
{
  g_autoptr(property_state) state = property_state_deserialize_xml(text.c_str());
  if (state == nullptr)
    return "<none>";
  g_autofree gchar *out = property_state_serialize_xml(state);
  return out;
}

std::string
subscription_canonical(const std::string &text)
{
  g_autoptr(subscribe_expression) expression = subscribe_expression_deserialize_xml(text.c_str());
  if (expression == nullptr)
    return "<none>";
  g_autofree gchar *out = subscribe_expression_serialize_xml(expression);
  return out;
}

}  // namespace

TEST(ExpressionCodec, WritesTheCanonicalForm)
{
  // The same content as the expected text below, spelled differently: an XML declaration,
  // comments, indentation, single quotes, shuffled attributes and self-closing elements.
  const std::string loose =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- rule 3 -->\n<subscription>\n"
      "  <expression>\n"
      "    <keyvalue value='Storage' name-space=\"tns1\" key=\"topic0\"/>\n"
      "    <keyvalue><tag tag=\"a\"/><!-- x --><tag tag=\"b\"></tag></keyvalue>\n"
      "    <keyvalue key=\"k\" value=\"&lt;&amp;&gt;&quot;'&#9;&#10;&#13;\xc3\xa9\"></keyvalue>\n"
      "  </expression>\n</subscription>\n";
  // Attributes come out as key, name-space, value, and an empty element gets a separate end tag.
  // Tab, newline and carriage return stay character references, since a parser would normalize the
  // raw characters in an attribute. The apostrophe and the two UTF-8 bytes of "é" are written as
  // they are.
  EXPECT_EQ(subscription_canonical(loose),
            "<subscription><expression>"
            "<keyvalue key=\"topic0\" name-space=\"tns1\" value=\"Storage\"></keyvalue>"
            "<keyvalue><tag tag=\"a\"></tag><tag tag=\"b\"></tag></keyvalue>"
            "<keyvalue key=\"k\" value=\"&lt;&amp;&gt;&quot;'&#9;&#10;&#13;\xc3\xa9\"></keyvalue>"
            "</expression></subscription>");
  EXPECT_EQ(property_canonical("<property><expression/></property>"),
            "<property><expression></expression></property>");
}

TEST(ExpressionCodec, StorageDisruptionDocumentRoundTripsToTheSameBytes)
{
  // These values are already escaped as the writer spells them. With "&#x9;" in place of "&#9;",
  // for instance, the byte comparison would fail although the meaning is the same.
  for (const std::string escaped : {"SD_DISK", "", "a&amp;b&lt;&gt;&quot;c&#9;&#10;&#13;d",
                                    "NAS \xe2\x80\x94 1"}) {
    for (int disruption : {0, 1}) {
      std::string document = storage_disruption(escaped, disruption);
      EXPECT_EQ(property_canonical(document), document);

      // Through a tree and back gives the same bytes too.
      g_autoptr(property_state) state = property_state_deserialize_xml(document.c_str());
      ASSERT_NE(state, nullptr);
      g_autoptr(xmlnode) tree = property_state_serialize_xmlnode(state);
      g_autoptr(property_state) again = property_state_deserialize_xmlnode(tree);
      ASSERT_NE(again, nullptr);
      g_autofree gchar *text = property_state_serialize_xml(again);
      EXPECT_EQ(text, document);
    }
  }
}

TEST(ExpressionCodec, TreeHoldsCanonicalAttributeOrder)
{
  // The attributes arrive as value, key, name-space, so the order checked further down can't
  // simply be that of the input.
  g_autoptr(property_state) state = property_state_deserialize_xml(
      "<property><expression><keyvalue value=\"1\" key=\"port\" name-space=\"n\">"
      "<tag tag=\"t\"/></keyvalue></expression></property>");
  ASSERT_NE(state, nullptr);
  // g_ptr_array_index does no bounds check, so the length has to be established before element 0
  // is read.
  ASSERT_EQ(state->keyvalues->len, 1u);
  auto *keyvalue = static_cast<expression_keyvalue *>(g_ptr_array_index(state->keyvalues, 0));
  EXPECT_STREQ(keyvalue->key, "port");
  EXPECT_STREQ(keyvalue->name_space, "n");
  EXPECT_STREQ(keyvalue->value, "1");

  g_autoptr(xmlnode) root = property_state_serialize_xmlnode(state);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "property");
  GList *keyvalues = xmlnode_find_tags(root, "keyvalue");
  ASSERT_EQ(g_list_length(keyvalues), 1u);
  auto *node = static_cast<xmlnode *>(keyvalues->data);
  // Frees only the list cells. The node still belongs to ROOT and is used below.
  g_list_free(keyvalues);
  std::string order;
  for (const xmlnode_attribute *a = node->attributes; a != nullptr; a = a->next)
    order += std::string(a->name) + ";";
  // The exact match also rules out additional attributes, and any for the absent ones would show
  // here too.
  EXPECT_EQ(order, "key;name-space;value;");

  // A tree edited into a second attribute of one name is no document.
  xmlnode_add_attribute(node, "value", "2");
  EXPECT_EQ(property_state_deserialize_xmlnode(root), nullptr);
  EXPECT_EQ(property_state_deserialize_xmlnode(nullptr), nullptr);
  EXPECT_EQ(property_state_serialize_xml(nullptr), nullptr);
  EXPECT_EQ(subscribe_expression_serialize_xmlnode(nullptr), nullptr);
}

TEST(ExpressionCodec, RefusesEverythingOutsideTheVocabulary)
{
  // A million open tags of 13 bytes each, about 13 MB, with none closed. The reader has to return
  // null here and not run out of stack, as one recursing at each level could.
  const std::string deep = [] {
    std::string text = "<property><expression><keyvalue>";
    for (int i = 0; i < 1000000; i++)
      text += "<tag tag=\"x\">";
    return text;
  }();
  // WHAT labels a failing case. The first document is well formed and in canonical form, but of
  // the other kind: the root decides which reader takes it. In "binary" the literal is split after
  // \x7f because the E of "ELF" would otherwise be read as another hex digit.
  const struct {
    const char *what;
    std::string text;
  } cases[] = {
      {"other kind", "<subscription><expression></expression></subscription>"},
      {"unknown root", "<rule><expression></expression></rule>"},
      {"attribute on root", "<property id=\"1\"><expression></expression></property>"},
      {"attribute on expression", "<property><expression a=\"1\"></expression></property>"},
      {"no expression", "<property></property>"},
      {"two expressions", "<property><expression/><expression/></property>"},
      {"unknown element", "<property><expression><keyvalue/><value/></expression></property>"},
      {"unknown attribute", "<property><expression><keyvalue kind=\"a\"/></expression></property>"},
      {"element under tag",
       "<property><expression><keyvalue><tag tag=\"a\"><tag tag=\"b\"/></tag></keyvalue>"
       "</expression></property>"},
      {"tag without tag", "<property><expression><keyvalue><tag/></keyvalue></expression></property>"},
      {"tag with more",
       "<property><expression><keyvalue><tag tag=\"a\" b=\"c\"/></keyvalue></expression></property>"},
      {"text", "<property><expression>x<keyvalue/></expression></property>"},
      {"text in keyvalue", "<property><expression><keyvalue>&#32;1</keyvalue></expression></property>"},
      {"CDATA", "<property><expression><![CDATA[x]]></expression></property>"},
      {"DOCTYPE", "<!DOCTYPE property><property><expression/></property>"},
      {"entity bomb",
       "<!DOCTYPE property [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<property><expression><keyvalue value=\"&b;\"/></expression></property>"},
      {"external entity",
       "<!DOCTYPE property [<!ENTITY x SYSTEM \"/etc/passwd\">]>"
       "<property><expression><keyvalue value=\"&x;\"/></expression></property>"},
      {"not XML", "topic0=Storage"},
      {"truncated", "<property><expression><keyvalue key=\"topic0\"></keyvalue></expr"},
      {"binary", "\x7f" "ELF\x02\x01\x01\x03\x80\xff<property>"},
      {"not UTF-8", "<property><expression><keyvalue value=\"\xff\xfe\"/></expression></property>"},
      {"a million levels", deep},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(property_canonical(c.text), "<none>") << c.what;
  }
  // The converse of the first case: the subscription reader refuses a property document.
  EXPECT_EQ(subscription_canonical("<property><expression></expression></property>"), "<none>");
  EXPECT_EQ(property_state_deserialize_xml(nullptr), nullptr);
}

TEST(ExpressionCodec, HugeAttributeValueRoundTripsWhole)
{
  // 16 << 20 is 16777216 bytes. The single '&' inside becomes the five bytes of "&amp;", so the
  // escaped value is four bytes longer, 16777220.
  std::string huge(16 << 20, 'x');
  huge[12345] = '&';
  std::string escaped = huge;
  escaped.replace(12345, 1, "&amp;");
  std::string document = "<subscription><expression><keyvalue key=\"disk_id\" value=\"" +
                         escaped + "\"></keyvalue></expression></subscription>";
  g_autoptr(subscribe_expression) expression =
      subscribe_expression_deserialize_xml(document.c_str());
  ASSERT_NE(expression, nullptr);
  auto *keyvalue =
      static_cast<expression_keyvalue *>(g_ptr_array_index(expression->keyvalues, 0));
  // Compared with == inside EXPECT_TRUE because a failing EXPECT_EQ would print both 16 MiB
  // strings. The object holds the unescaped value, hence HUGE and not ESCAPED.
  EXPECT_TRUE(huge == keyvalue->value);
  g_autofree gchar *text = subscribe_expression_serialize_xml(expression);
  EXPECT_TRUE(text == document);
}
