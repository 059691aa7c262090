/*
 * Checks what the upgrade does to rules and their XML conditions: the conversion adds name spaces
 * to topics on the way into version 1, and the storage upgrade then turns old storage conditions
 * into disruption properties. Small builders compose both the input and the expected documents,
 * which are compared as exact text. The storage upgrade works in place on the user's version 1
 * rules and the system rules, leaves the legacy tree alone, and runs even when there is nothing to
 * convert. When space runs out, a rule and its documents must stay as they were.
 */
#include "harness.h"

#include <gtest/gtest.h>

using harness::EtcOverlay;

namespace {

const char PROGRESS[] = "Converting action and recipient configurations to version 1\n";

// Joins the text without escaping, so keys and values must not contain quotes or markup
// characters.
std::string
keyvalue(const std::string &key, const std::string &value)
{
  return "<keyvalue key=\"" + key + "\" value=\"" + value + "\"></keyvalue>";
}

// The order of the attributes matters because results are compared as text: name-space stands
// between key and value.
std::string
spaced(const std::string &key, const std::string &name_space, const std::string &value)
{
  return "<keyvalue key=\"" + key + "\" name-space=\"" + name_space + "\" value=\"" + value +
         "\"></keyvalue>";
}

// Gives one line without an XML declaration, which is the form the program writes.
std::string
document(const std::string &root, const std::string &keyvalues)
{
  return "<" + root + "><expression>" + keyvalues + "</expression></" + root + ">";
}

// Both old storage conditions below end up in this form: the removed SD_DISK card and the locked
// NAS each become a disruption of 1.
std::string
disruption(const std::string &disk_id, int value)
{
  return document("property", keyvalue("disk_id", disk_id) +
                                  spaced("topic0", "vovazuviv", "Storage") +
                                  spaced("topic1", "vovazuviv", "Disruption") +
                                  "<keyvalue key=\"disruption\" value=\"" + std::to_string(value) +
                                  "\"><tag tag=\"property-state\"></tag></keyvalue>");
}

const std::string CARD_REMOVED = document(
    "subscription", keyvalue("topic0", "Storage") + keyvalue("topic1", "Status") +
                        keyvalue("topic2", "Removed") + keyvalue("disk_id", "SD_DISK") +
                        keyvalue("removed", "1"));
const std::string NAS_LOCKED = document(
    "property", keyvalue("topic0", "Storage") + keyvalue("topic1", "Status") +
                    keyvalue("disk_id", "NAS") + keyvalue("locked", "1"));
// The upgrade replaces the event line with properties=0; because the event condition becomes
// property document 0 of the same rule.
const std::string CARD_RULE = "[action_rule]\nid=3\nevent=0000000003_event.xml\n";

}  // namespace

TEST(RulesRun, ConversionCarriesRulesIntoVersionOneAndUpgradesStorage)
{
  EtcOverlay etc;
  etc.write("cueplan/user/rules/0000000002.conf", "[action_rule]\nid=2\nproperties=0;\n");
  // The declaration is not carried over, and port 0 is expected as port 1 in the converted
  // document.
  etc.write("cueplan/user/rules/0000000002_property_0.xml",
            "<?xml version=\"1.0\"?>\n" +
                document("property", keyvalue("topic0", "Device") + keyvalue("topic1", "IO") +
                                         keyvalue("topic2", "VirtualPort") +
                                         keyvalue("port", "0")));
  etc.write("cueplan/user/rules/0000000003.conf", CARD_RULE);
  etc.write("cueplan/user/rules/0000000003_event.xml", CARD_REMOVED);
  // A topic without a value cannot be given a name space, so this file fails alone and is absent
  // from the version 1 listing below.
  etc.write("cueplan/user/rules/0000000004_event.xml",
            document("subscription", "<keyvalue key=\"topic0\"></keyvalue>"));
  etc.write("cueplan/legacy/rules/0000000009_event.xml", CARD_REMOVED);
  // The system rules have no version 1 directory; they are upgraded where they lie.
  etc.write("cueplan/system/rules/0000000001_property_0.xml", NAS_LOCKED);

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out,
            std::string(PROGRESS) + "Failed to add name spaces to subscribe expression\n" +
                "Failed to read directory '/etc/cueplan/user/1/configurations' :Error opening "
                "directory \xE2\x80\x9C/etc/cueplan/user/1/configurations\xE2\x80\x9D: No such "
                "file or directory\n");

  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/rules")),
            (std::vector<std::string>{"0000000002.conf", "0000000002_property_0.xml",
                                      "0000000003.conf", "0000000003_property_0.xml"}));
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000002_property_0.xml"),
            document("property", spaced("topic0", "tns1", "Device") +
                                     spaced("topic1", "vovazuviv", "IO") +
                                     spaced("topic2", "vovazuviv", "VirtualPort") +
                                     keyvalue("port", "1")));
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000003.conf"),
            "[action_rule]\nid=3\nproperties=0;\n");
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000003_property_0.xml"), disruption("SD_DISK", 1));
  EXPECT_EQ(etc.read("cueplan/system/rules/0000000001_property_0.xml"), disruption("NAS", 1));

  // Legacy rules get their name spaces but no storage upgrade.
  EXPECT_EQ(etc.read("cueplan/legacy/1/rules/0000000009_event.xml"),
            document("subscription", spaced("topic0", "vovazuviv", "Storage") +
                                         spaced("topic1", "vovazuviv", "Status") +
                                         spaced("topic2", "vovazuviv", "Removed") +
                                         keyvalue("disk_id", "SD_DISK") + keyvalue("removed", "1")));
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/rules")), std::vector<std::string>{});
}

TEST(RulesRun, StorageConditionsAreUpgradedOnEveryStart)
{
  EtcOverlay etc;
  // The tree is already at version 1 and has no old files, so the first run is expected to print
  // no progress line.
  etc.write("cueplan/user/1/rules/0000000003.conf", CARD_RULE);
  etc.write("cueplan/user/1/rules/0000000003_event.xml", CARD_REMOVED);
  etc.write("cueplan/legacy/1/rules/0000000003_event.xml", CARD_REMOVED);

  auto first = etc.run_upgrade();
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(first.out, "Failed to open directory: '/etc/cueplan/system/rules'");
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/rules")),
            (std::vector<std::string>{"0000000003.conf", "0000000003_property_0.xml"}));
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000003_property_0.xml"), disruption("SD_DISK", 1));
  EXPECT_EQ(etc.read("cueplan/legacy/1/rules/0000000003_event.xml"), CARD_REMOVED);

  // A condition added later, here in the system rules, is upgraded on the next start.
  etc.write("cueplan/system/rules/0000000001_property_0.xml", NAS_LOCKED);
  auto second = etc.run_upgrade();
  EXPECT_EQ(second.exit_status, 0);
  // Silence shows that the system rules directory is now found and that rule 3, upgraded by the
  // first run, needs nothing more.
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(etc.read("cueplan/system/rules/0000000001_property_0.xml"), disruption("NAS", 1));
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000003.conf"),
            "[action_rule]\nid=3\nproperties=0;\n");
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000003_property_0.xml"), disruption("SD_DISK", 1));
}

// The rules directory is a tmpfs with room for INODES files and directories:
// the write that finds no room fails, and the rule stays as it was.
TEST(RulesRun, FullRulesDirectoryLosesNothing)
{
  // The root directory of the tmpfs and the two seeded files take three inodes. A limit of 3
  // therefore leaves none for the new document, and a limit of 4 leaves one, which the document
  // uses up before the key file is rewritten.
  const struct {
    int inodes;
    const char *out;
  } cases[] = {
      // No room for the new document: nothing else is tried.
      {3, "Failed to rewrite '/etc/cueplan/user/1/rules/0000000003_property_0.xml'"},
      // Room for the document but not for the rule key file: the document goes again.
      {4, "Failed to rewrite '/etc/cueplan/user/1/rules/0000000003.conf'\n"},
  };
  for (const auto &c : cases) {
    EtcOverlay etc;
    // The seeds lie outside the rules directory because the tmpfs mounted there would hide them.
    etc.write("seed/0000000003.conf", CARD_RULE);
    etc.write("seed/0000000003_event.xml", CARD_REMOVED);
    harness::make_dir(etc.etc("cueplan/user/1/rules"));
    harness::make_dir(etc.etc("after"));
    // The sh after the script becomes $0, so "$@" is the upgrade command alone. The && chain makes
    // a failed mount or copy show in the exit status, and the last copy puts the results where the
    // checks can read them.
    const std::string script =
        "mount -t tmpfs -o nr_inodes=" + std::to_string(c.inodes) +
        " tmpfs /etc/cueplan/user/1/rules && cp /etc/seed/* /etc/cueplan/user/1/rules/ && "
        "\"$@\" && cp /etc/cueplan/user/1/rules/* /etc/after/";
    auto result = etc.run_program(harness::upgrade_under({"sh", "-c", script, "sh"}));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out,
              std::string(c.out) + "Failed to open directory: '/etc/cueplan/system/rules'");
    // An exact listing, so a leftover property document or temporary file would fail the test too.
    EXPECT_EQ(harness::list_dir(etc.etc("after")),
              (std::vector<std::string>{"0000000003.conf", "0000000003_event.xml"}));
    EXPECT_EQ(etc.read("after/0000000003.conf"), CARD_RULE);
    EXPECT_EQ(etc.read("after/0000000003_event.xml"), CARD_REMOVED);
  }
}
