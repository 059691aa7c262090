/*
 * Runs the upgrade of single rule documents in scratch directories and calls add_name_space and
 * is_virtual_port_expression directly on parsed nodes. Document tests go through upgrade(), which
 * puts a text under old/, lets carry() run the converter with its standard output captured, and
 * returns the printed message together with the target's content, if a target appeared. Expected
 * documents are compared as exact strings, so the builders below have to spell attribute order and
 * closing tags the way the converter writes them.
 */
#include "expression_documents.h"
#include "harness.h"
#include "scratch_tree.h"
#include "rule_document.h"

#include <gtest/gtest.h>

using documents::keyvalue;

namespace {

// Holds no line breaks and no XML declaration, because the same builder serves for input and for
// expected output, and the upgraded document has neither.
std::string
property(const std::string &keyvalues)
{
  return "<property><expression>" + keyvalues + "</expression></property>";
}

std::string
subscription(const std::string &keyvalues)
{
  return "<subscription><expression>" + keyvalues + "</expression></subscription>";
}

// The three topics make the expression a manual trigger. The port keyvalue comes in as finished
// XML so that a test can leave it out or give it no value.
std::string
manual_trigger(const std::string &port_keyvalue)
{
  return property(keyvalue("topic0", "Device") + keyvalue("topic1", "IO") +
                  keyvalue("topic2", "VirtualPort") + port_keyvalue +
                  "<keyvalue key=\"state\" value=\"1\"><tag tag=\"property-state\"></tag></keyvalue>");
}

// What manual_trigger() must turn into: topic0 gets tns1 because its value is Device, the other
// two topics get vovazuviv, and port and state get no name-space. The new attribute stands between
// key and value.
std::string
upgraded_manual_trigger(const std::string &port_keyvalue)
{
  return property(
      "<keyvalue key=\"topic0\" name-space=\"tns1\" value=\"Device\"></keyvalue>"
      "<keyvalue key=\"topic1\" name-space=\"vovazuviv\" value=\"IO\"></keyvalue>"
      "<keyvalue key=\"topic2\" name-space=\"vovazuviv\" value=\"VirtualPort\"></keyvalue>" +
      port_keyvalue +
      "<keyvalue key=\"state\" value=\"1\"><tag tag=\"property-state\"></tag></keyvalue>");
}

struct Upgrade {
  // Captured standard output; a successful upgrade leaves it empty.
  std::string out;
  bool written = false;
  // Stays empty when no target was written, so a comparison with an expected document fails in
  // that case too.
  std::string document;
};

// Carries entry NAME of directory OLD into directory NEW (which may be
// missing) of SCRATCH.
std::string
carry(const ScratchTree &scratch, const std::string &name, const std::string &old = "old",
      const std::string &to = "new")
{
  // Both directories are named relative to the scratch tree, while the last argument of the
  // upgrade is the target as a host path, the form in which the copy failure message shows it.
  g_autoptr(tree_dir) source = tree_dir_open(scratch.tree, old);
  g_autoptr(tree_dir) target = tree_dir_open(scratch.tree, to);
  return harness::capture_stdout([&] {
    upgrade_rule_document(source, name.c_str(), target, scratch / (to + "/" + name));
  });
}

Upgrade
upgrade(const ScratchTree &scratch, const std::string &name, const std::string &text)
{
  harness::write_file(scratch / ("old/" + name), text);
  // The target directory has to be there before carry() opens it; without it the upgrade ends in a
  // copy failure, as ReadAndWriteFailuresAreReported shows.
  harness::make_dir(scratch / "new");
  std::string target = scratch / ("new/" + name);
  Upgrade result;
  result.out = carry(scratch, name);
  // Asked before reading, since a refused document leaves no target and that is an expected
  // outcome here.
  result.written = harness::exists(target);
  if (result.written)
    result.document = harness::read_file(target);
  return result;
}

}  // namespace

// The leading comment, the event key and the blank line at the end must all survive, which holds
// for a plain copy of the bytes.
TEST(UpgradeRuleDocument, RuleKeyFileIsCopiedUnchanged)
{
  ScratchTree scratch;
  const std::string rule = "# kept\n[action_rule]\nid=7\nevent=0000000007_event.xml\n\n";
  auto result = upgrade(scratch, "0000000007.conf", rule);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.document, rule);
}

// The input has a declaration, indentation and a self-closing tag. The result has none of these,
// because the document is written anew from its parsed form; the port goes from 0 to 1.
TEST(UpgradeRuleDocument, ManualTriggerGetsNameSpacesAndNextPort)
{
  ScratchTree scratch;
  const std::string loose =
      "<?xml version=\"1.0\"?>\n<property>\n <expression>\n" + keyvalue("topic0", "Device") +
      keyvalue("topic1", "IO") + keyvalue("topic2", "VirtualPort") + keyvalue("port", "0") +
      "<keyvalue key=\"state\" value=\"1\"><tag tag=\"property-state\"/></keyvalue>\n"
      " </expression>\n</property>\n";
  auto result = upgrade(scratch, "0000000002_property_0.xml", loose);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.document, upgraded_manual_trigger(keyvalue("port", "1")));
}

TEST(UpgradeRuleDocument, PortsThatCannotBeRaisedStayAsTheyAre)
{
  // The port is read as a leading decimal number and raised by one: " -3 " gives -2, "12abc" gives
  // 13, and "none" counts as 0 and gives 1. 2147483647 has no successor in 32 bits, so it stays,
  // and so do values already outside that range on either side.
  const struct {
    const char *value;
    const char *written;
  } cases[] = {
      {"7", "8"},
      {" -3 ", "-2"},
      {"12abc", "13"},
      {"none", "1"},
      {"-2147483648", "-2147483647"},
      {"2147483646", "2147483647"},
      {"2147483647", "2147483647"},
      {"2147483648", "2147483648"},
      {"-2147483649", "-2147483649"},
      {"99999999999999999999999", "99999999999999999999999"},
  };
  for (const auto &c : cases) {
    ScratchTree scratch;
    auto result = upgrade(scratch, "1_property_0.xml", manual_trigger(keyvalue("port", c.value)));
    EXPECT_EQ(result.out, "") << c.value;
    EXPECT_EQ(result.document, upgraded_manual_trigger(keyvalue("port", c.written))) << c.value;
  }
}

// A missing or valueless port is reported, yet the document is still written with its name spaces.
// This differs from the name-space failures further down, which write nothing.
TEST(UpgradeRuleDocument, ManualTriggerWithoutUsablePortIsStillWritten)
{
  ScratchTree scratch;
  auto no_port = upgrade(scratch, "1_property_0.xml", manual_trigger(""));
  EXPECT_EQ(no_port.out,
            "Malformed manual trigger rules, keyvalue with key \"port\" wasn't found.\n");
  EXPECT_EQ(no_port.document, upgraded_manual_trigger(""));

  const std::string valueless = "<keyvalue key=\"port\"></keyvalue>";
  auto no_value = upgrade(scratch, "2_property_0.xml", manual_trigger(valueless));
  EXPECT_EQ(no_value.out, "No value was found for port\n");
  EXPECT_EQ(no_value.document, upgraded_manual_trigger(valueless));
}

TEST(UpgradeRuleDocument, SubscriptionTopicsGetTheirNameSpaces)
{
  // The value of topic0 picks its name-space by exact, case-sensitive match: Storage gives
  // vovazuviv, but storage and the empty value fall back to tns1. topic1 and topic2 get vovazuviv,
  // even where topic2 has no value, and disk_id gets none.
  const struct {
    const char *topic0;
    const char *name_space;
  } cases[] = {
      {"Storage", "vovazuviv"}, {"Indexer", "vovazuviv"}, {"ExtensionHub", "vovazuviv"},
      {"Device", "tns1"},       {"storage", "tns1"},      {"", "tns1"},
  };
  for (const auto &c : cases) {
    ScratchTree scratch;
    // A name-space already there is replaced, never repeated.
    auto result = upgrade(scratch, "0000000003_event.xml",
                          subscription("<keyvalue key=\"topic0\" name-space=\"old\" value=\"" +
                                       std::string(c.topic0) + "\"></keyvalue>" +
                                       keyvalue("topic1", "Status") + "<keyvalue key=\"topic2\"/>" +
                                       keyvalue("disk_id", "SD_DISK")));
    EXPECT_EQ(result.out, "") << c.topic0;
    EXPECT_EQ(result.document,
              subscription("<keyvalue key=\"topic0\" name-space=\"" + std::string(c.name_space) +
                           "\" value=\"" + c.topic0 + "\"></keyvalue>"
                           "<keyvalue key=\"topic1\" name-space=\"vovazuviv\" value=\"Status\">"
                           "</keyvalue><keyvalue key=\"topic2\" name-space=\"vovazuviv\">"
                           "</keyvalue>" + keyvalue("disk_id", "SD_DISK")))
        << c.topic0;
  }
}

TEST(UpgradeRuleDocument, FailedDocumentsAreNotWritten)
{
  const std::string property_failure = "Failed to add name spaces to property state\n";
  const std::string subscription_failure = "Failed to add name spaces to subscribe expression\n";
  // The file name decides which kind of document is expected, and a name with both words counts as
  // a property state. In the first case topic0 is in order and the keyvalue after it fails, so a
  // document with some good topics must not be written half done.
  const struct {
    const char *what;
    const char *name;
    std::string text;
    std::string out;
  } cases[] = {
      {"keyvalue without key after the topics", "1_property_0.xml",
       property(keyvalue("topic0", "Device") + "<keyvalue value=\"x\"></keyvalue>"),
       property_failure},
      {"topic0 without value", "1_event.xml", subscription("<keyvalue key=\"topic0\"/>"),
       subscription_failure},
      {"wrong kind for the name", "1_event.xml", property(keyvalue("topic0", "Device")),
       subscription_failure},
      {"not XML", "1_property_0.xml", "[action_rule]\n", property_failure},
      {"entity bomb", "1_event.xml",
       "<!DOCTYPE s [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
           subscription("<keyvalue key=\"x\" value=\"&b;\"/>"),
       subscription_failure},
      {"both words: a property state", "1_event_property_0.xml",
       subscription(keyvalue("topic0", "Storage")), property_failure},
  };
  for (const auto &c : cases) {
    ScratchTree scratch;
    auto result = upgrade(scratch, c.name, c.text);
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_FALSE(result.written) << c.what;
  }
}

TEST(UpgradeRuleDocument, ReadAndWriteFailuresAreReported)
{
  ScratchTree scratch;
  harness::make_dir(scratch / "old");
  harness::make_dir(scratch / "new");
  EXPECT_EQ(carry(scratch, "0000000001.conf"),
            "Failed to read file '" + scratch / "old/0000000001.conf" + "'\n");

  // The target directory does not exist.
  for (const char *name : {"0000000001.conf", "1_property_0.xml"}) {
    // The text is a valid manual trigger, so the XML name gets past parsing and fails at the
    // write. Both names must end in the same message, although one file is copied and the other
    // rewritten.
    std::string source = scratch / (std::string("old/") + name);
    std::string unreachable = scratch / (std::string("absent/") + name);
    harness::write_file(source, manual_trigger(keyvalue("port", "1")));
    EXPECT_EQ(carry(scratch, name, "old", "absent"),
              "Failed to copy file '" + source + "' to '" + unreachable + "'\n");
  }
}

TEST(AddNameSpace, ClearsTheFlagOnlyForMissingAttributes)
{
  // A missing key clears the flag, and so does a topic0 without value, as that value selects the
  // name-space. A key such as port is no error and is left alone, while topicX is treated as a
  // topic. The element <keyvalues> is handled like <keyvalue>, whereas <value> is skipped with the
  // flag still TRUE.
  const struct {
    const char *element;
    gboolean ok;
    const char *name_space;  // nullptr: none added
  } cases[] = {
      {"<keyvalue value=\"x\"/>", FALSE, nullptr},
      {"<keyvalue key=\"port\" value=\"1\"/>", TRUE, nullptr},
      {"<keyvalue key=\"topic2\"/>", TRUE, "vovazuviv"},
      {"<keyvalue key=\"topicX\" value=\"Device\"/>", TRUE, "vovazuviv"},
      {"<keyvalue key=\"topic0\"/>", FALSE, nullptr},
      {"<keyvalue key=\"topic0\" value=\"Indexer\"/>", TRUE, "vovazuviv"},
      {"<keyvalue key=\"topic0\" value=\"Device\"/>", TRUE, "tns1"},
      {"<keyvalues key=\"topic0\" value=\"Device\"/>", TRUE, "tns1"},
      {"<value key=\"topic0\" value=\"Device\"/>", TRUE, nullptr},
      {"<keyvalue/>", FALSE, nullptr},
  };
  for (const auto &c : cases) {
    g_autoptr(xmlnode) node = xmlnode_parse_string(c.element);
    ASSERT_NE(node, nullptr);
    // Has to start as TRUE, because the visitor adds nothing once the flag is FALSE.
    gboolean ok = TRUE;
    add_name_space(node, &ok);
    EXPECT_EQ(ok, c.ok) << c.element;
    EXPECT_STREQ(xmlnode_get_attribute_value(node, "name-space"), c.name_space) << c.element;
    // The flag is optional: a call without one must also get through on the nodes that would have
    // cleared it.
    add_name_space(node, nullptr);
  }

  // Once cleared, the flag makes the visitor leave every later node alone.
  g_autoptr(xmlnode) node = xmlnode_parse_string("<keyvalue key=\"topic1\"/>");
  gboolean ok = FALSE;
  add_name_space(node, &ok);
  EXPECT_EQ(xmlnode_get_attribute_value(node, "name-space"), nullptr);
}

TEST(IsVirtualPortExpression, NeedsAllThreeTopics)
{
  // The order of the topics does not matter, but each of the three must be present with its exact
  // value: Port for VirtualPort or device for Device is enough to fail.
  const struct {
    std::string topics;
    gboolean expected;
  } cases[] = {
      {keyvalue("topic0", "Device") + keyvalue("topic1", "IO") + keyvalue("topic2", "VirtualPort"),
       TRUE},
      {keyvalue("topic2", "VirtualPort") + keyvalue("topic1", "IO") + keyvalue("topic0", "Device"),
       TRUE},
      {keyvalue("topic0", "Device") + keyvalue("topic1", "IO") + keyvalue("topic2", "Port"), FALSE},
      {keyvalue("topic0", "Device") + keyvalue("topic1", "IO"), FALSE},
      {keyvalue("topic0", "device") + keyvalue("topic1", "IO") + keyvalue("topic2", "VirtualPort"),
       FALSE},
  };
  for (const auto &c : cases) {
    g_autoptr(xmlnode) root = xmlnode_parse_string(property(c.topics).c_str());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(is_virtual_port_expression(root), c.expected) << c.topics;
  }
}
