/*
 * Checks how storage status conditions (topic0 Storage, topic1 Status) become storage disruption
 * property documents. RulesDir holds one scratch rules directory: its upgrade() converts a single
 * file, with the caller saying whether it is a property or an event, and upgrade_all() runs over a
 * directory, where the entry names decide. A property condition is rewritten in place. An event
 * condition is moved: its file goes, the event key leaves the rule's .conf file, and a new
 * numbered property file is written and listed there. Tests therefore compare the directory
 * listing as well as the contents, to catch files left behind or lost.
 */
#include "expression_codec.h"
#include "expression_documents.h"
#include "harness.h"
#include "scratch_tree.h"
#include "storage_events.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <unistd.h>

using documents::keyvalue;
using documents::storage_disruption;

namespace {

// A storage status condition as the old service stored it.
std::string
storage_status(const std::string &root, const std::string &tail,
               const std::string &disk = keyvalue("disk_id", "SD_DISK"))
{
  // The tail comes after the disk id, so a test controls which state key is the last one. An empty
  // disk argument gives a condition without any disk id.
  return "<" + root + "><expression>" + keyvalue("topic0", "Storage") +
         keyvalue("topic1", "Status") + disk + tail + "</expression></" + root + ">";
}

// The event condition most tests share; converted, it is a disruption of 1 for SD_DISK.
const std::string REMOVED_EVENT =
    storage_status("subscription", keyvalue("topic2", "Removed") + keyvalue("removed", "1"));

// The caller's line comes last and brings its own newline, so an empty string gives a rule with no
// properties key at all.
std::string
rule_file(const std::string &properties_line)
{
  return "[action_rule]\nid=7\nevent=0000000007_event.xml\n" + properties_line;
}

struct RulesDir {
  ScratchTree scratch;
  // Initialised from scratch, so it must stay declared after it.
  std::string dir = scratch / "rules";

  RulesDir() { harness::make_dir(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  void write(const std::string &name, const std::string &text) const
  {
    harness::write_file(path(name), text);
  }
  std::string read(const std::string &name) const { return harness::read_file(path(name)); }
  std::vector<std::string> names() const { return harness::list_dir(dir); }
  // Returns what was printed, which is empty on success and also for a condition that is not about
  // storage status.
  std::string upgrade(const std::string &name, gboolean is_property) const
  {
    g_autoptr(tree_dir) rules = tree_dir_open(scratch.tree, "rules");
    return harness::capture_stdout(
        [&] { upgrade_storage_event_file(rules, name.c_str(), is_property, nullptr); });
  }
  // The argument is a path below the tree's root, whereas the messages that come back show host
  // paths.
  std::string upgrade_all(const std::string &relative = "rules") const
  {
    return harness::capture_stdout([&] { upgrade_storage_events(scratch.tree, relative); });
  }
};

}  // namespace

// The condition says removed=0 and still becomes a disruption of 1, because topic2 Removed decides
// by itself. The listing shows that the rewrite keeps the name and leaves no second file.
TEST(UpgradeStorageEventFile, PropertyConditionIsRewrittenInPlace)
{
  RulesDir rules;
  rules.write("0000000003_property_0.xml",
              storage_status("property", keyvalue("topic2", "Removed") + keyvalue("removed", "0")));
  EXPECT_EQ(rules.upgrade("0000000003_property_0.xml", TRUE), "");
  EXPECT_EQ(rules.read("0000000003_property_0.xml"), storage_disruption("SD_DISK", 1));
  EXPECT_EQ(rules.names(), std::vector<std::string>{"0000000003_property_0.xml"});

  // Upgraded once, it is no storage status condition any more.
  EXPECT_EQ(rules.upgrade("0000000003_property_0.xml", TRUE), "");
  EXPECT_EQ(rules.read("0000000003_property_0.xml"), storage_disruption("SD_DISK", 1));
}

TEST(UpgradeStorageEventFile, DisruptionFollowsTopic2AndTheLastStateKey)
{
  // topic2 Removed means 1 whatever the state key says, though only in that spelling: removed with
  // removed=0 gives 0. Otherwise the last state key decides, and only the exact value "1" counts
  // as set, so " 1" gives 0. With locked=1 followed by full=0 the result is 0, while state and
  // other are no state keys and leave locked=1 in force. Available is the reverse, with 0 giving
  // 1. Of two topic2 entries, the later one counts.
  const struct {
    std::string tail;
    int disruption;
  } cases[] = {
      {keyvalue("topic2", "Removed") + keyvalue("removed", "0"), 1},
      {keyvalue("topic2", "Removed"), 1},
      {keyvalue("topic2", "Available") + keyvalue("available", "0"), 1},
      {keyvalue("topic2", "Available") + keyvalue("available", "1"), 0},
      {keyvalue("topic2", "Available"), 0},
      {keyvalue("locked", "1"), 1},
      {keyvalue("full", "1"), 1},
      {keyvalue("readonly", "0"), 0},
      {keyvalue("topic2", "Full") + keyvalue("full", "1"), 1},
      {keyvalue("topic2", "removed") + keyvalue("removed", "0"), 0},
      {keyvalue("locked", " 1"), 0},
      {keyvalue("locked", "1") + keyvalue("state", "0") + keyvalue("other", "0"), 1},
      {keyvalue("locked", "1") + keyvalue("full", "0"), 0},
      {keyvalue("locked", "1") + "<keyvalue key=\"full\"/>", 0},
      {keyvalue("topic2", "Removed") + keyvalue("topic2", "Available") + keyvalue("available", "1"),
       0},
  };
  for (const auto &c : cases) {
    RulesDir rules;
    rules.write("1_property_0.xml", storage_status("property", c.tail));
    EXPECT_EQ(rules.upgrade("1_property_0.xml", TRUE), "") << c.tail;
    EXPECT_EQ(rules.read("1_property_0.xml"), storage_disruption("SD_DISK", c.disruption))
        << c.tail;
  }
}

TEST(UpgradeStorageEventFile, EventConditionBecomesTheRulesNextProperty)
{
  RulesDir rules;
  rules.write("0000000007.conf",
              "# Card watch\n[action_rule]\nid=7\n# what fires it\nevent=0000000007_event.xml\n"
              "name=Card\nname[de]=Karte\nproperties=0;1;\n");
  rules.write("0000000007_event.xml", REMOVED_EVENT);
  // Property 1 is listed but has no file, and property 0 is not even XML. Neither matters, since
  // the new number comes from the list alone: the last entry is 1, so the new one is 2.
  rules.write("0000000007_property_0.xml", "kept");

  EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE), "");
  // The event line is gone but the comment above it stays. The blank line before the group comes
  // from writing the key file back out.
  EXPECT_EQ(rules.read("0000000007.conf"),
            "# Card watch\n\n[action_rule]\nid=7\n# what fires it\nname=Card\nname[de]=Karte\n"
            "properties=0;1;2;\n");
  EXPECT_EQ(rules.read("0000000007_property_2.xml"), storage_disruption("SD_DISK", 1));
  EXPECT_EQ(rules.read("0000000007_property_0.xml"), "kept");
  EXPECT_EQ(rules.names(), (std::vector<std::string>{"0000000007.conf", "0000000007_property_0.xml",
                                                     "0000000007_property_2.xml"}));

  // A second event condition of the same rule finds no event key left.
  rules.write("0000000007_event.xml", REMOVED_EVENT);
  // The removal of the event key is what ties a condition to its rule, so without that key the
  // condition file must stay as it is. The message has no newline at its end.
  EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE),
            "Failed to remove event key from conf '" + rules.path("0000000007.conf") + "'");
  EXPECT_EQ(rules.read("0000000007_event.xml"), REMOVED_EVENT);
}

// The event key is only removed, never read: its value does not matter.
TEST(UpgradeStorageEventFile, EventKeyGoesWhateverItsValue)
{
  for (const char *event : {"event=bad\\zvalue\n", "event=trailing\\\n"}) {
    SCOPED_TRACE(event);
    RulesDir rules;
    // The properties value is well formed here. The same escapes in that key stop the upgrade,
    // because it has to be read in order to be extended.
    rules.write("0000000007.conf", std::string("[action_rule]\nid=7\n") + event + "properties=0;\n");
    rules.write("0000000007_event.xml", REMOVED_EVENT);

    EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE), "");
    EXPECT_EQ(rules.read("0000000007.conf"), "[action_rule]\nid=7\nproperties=0;1;\n");
    EXPECT_EQ(rules.read("0000000007_property_1.xml"), storage_disruption("SD_DISK", 1));
    EXPECT_EQ(rules.names(),
              (std::vector<std::string>{"0000000007.conf", "0000000007_property_1.xml"}));
  }
}

TEST(UpgradeStorageEventFile, RepeatedEventLinesAllGo)
{
  RulesDir rules;
  // GKeyFile reads only the last of repeated lines but writes them all back.
  rules.write("0000000007.conf", "[action_rule]\nevent=0000000007_event.xml\nid=7\n"
                                 "event=0000000007_event.xml\nevent=x\nproperties=0;\n");
  rules.write("0000000007_event.xml", REMOVED_EVENT);
  EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE), "");
  // The lines before and after id are gone, and so is event=x with its different value. A line
  // left over could still name the condition file that has just been removed.
  EXPECT_EQ(rules.read("0000000007.conf"), "[action_rule]\nid=7\nproperties=0;1;\n");
  EXPECT_EQ(rules.names(),
            (std::vector<std::string>{"0000000007.conf", "0000000007_property_1.xml"}));
}

TEST(UpgradeStorageEventFile, NewPropertyNumberFollowsTheLastListedOne)
{
  // The new number is one more than the last listed entry, not than the largest: 3;1; gives 2. An
  // empty entry ends the search, so 5;;9; gives 5 + 1 = 6 although 9 stays listed. A missing or
  // empty list starts at 0, and x counts as 0 and gives 1. The last two rows show that the count
  // is done in 64 bits, up to 9223372036854775807. A missing final separator is added.
  const struct {
    const char *properties_line;
    const char *new_line;
    const char *new_file;
  } cases[] = {
      {"", "properties=0;\n", "0000000007_property_0.xml"},
      {"properties=\n", "properties=0;\n", "0000000007_property_0.xml"},
      {"properties=3;1;\n", "properties=3;1;2;\n", "0000000007_property_2.xml"},
      {"properties=0;1\n", "properties=0;1;2;\n", "0000000007_property_2.xml"},
      {"properties=5;;9;\n", "properties=5;;9;6;\n", "0000000007_property_6.xml"},
      {"properties=x;\n", "properties=x;1;\n", "0000000007_property_1.xml"},
      {"properties= +4;\n", "properties=+4;5;\n", "0000000007_property_5.xml"},
      {"properties=4294967296;\n", "properties=4294967296;4294967297;\n",
       "0000000007_property_4294967297.xml"},
      {"properties=9223372036854775806;\n",
       "properties=9223372036854775806;9223372036854775807;\n",
       "0000000007_property_9223372036854775807.xml"},
  };
  for (const auto &c : cases) {
    RulesDir rules;
    rules.write("0000000007.conf", rule_file(c.properties_line));
    rules.write("0000000007_event.xml", REMOVED_EVENT);
    EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE), "") << c.properties_line;
    EXPECT_EQ(rules.read("0000000007.conf"), std::string("[action_rule]\nid=7\n") + c.new_line)
        << c.properties_line;
    // The listing proves both halves of the move: the event file is gone and the property file has
    // the number just listed.
    EXPECT_EQ(rules.names(), (std::vector<std::string>{"0000000007.conf", c.new_file}))
        << c.properties_line;
  }
}

TEST(UpgradeStorageEventFile, OtherConditionsAreLeftAloneSilently)
{
  // These are ordinary documents and no failures, hence no message. The lower-case storage shows
  // that the match is exact, and the fourth text that the last topic0 counts: Storage followed by
  // Device is not a storage condition.
  const std::string cases[] = {
      storage_disruption("SD_DISK", 1),
      "<subscription><expression>" + keyvalue("topic0", "storage") + keyvalue("topic1", "Status") +
          keyvalue("disk_id", "SD_DISK") + keyvalue("removed", "1") + "</expression></subscription>",
      "<subscription><expression>" + keyvalue("topic0", "Device") + keyvalue("topic1", "IO") +
          "</expression></subscription>",
      "<subscription><expression>" + keyvalue("topic1", "Status") + keyvalue("topic0", "Storage") +
          keyvalue("topic0", "Device") + "</expression></subscription>",
      "<anything><keyvalue key=\"topic0\" value=\"Storage\"/></anything>",
  };
  for (const auto &text : cases) {
    RulesDir rules;
    rules.write("0000000007.conf", rule_file("properties=0;\n"));
    rules.write("0000000007_event.xml", text);
    EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE), "") << text;
    EXPECT_EQ(rules.read("0000000007_event.xml"), text);
    // The rule keeps its event key as well, since the condition it names stays in use.
    EXPECT_EQ(rules.read("0000000007.conf"), rule_file("properties=0;\n"));
  }
}

TEST(UpgradeStorageEventFile, FailuresLeaveEverythingAsItWas)
{
  const std::string rule = rule_file("properties=0;\n");
  // Each row stops the upgrade at a different point, and the files must read as before in each
  // case. With 1;0; the last entry is 0, so the new number is 1, whose file already exists and
  // must not be overwritten. A last entry of 9223372036854775807 has no successor in 64 bits, and
  // one too large to be read gives the same message rather than a wrapped or clamped number.
  const struct {
    const char *what;
    std::string conf;  // empty: no rule key file
    std::string event;
    const char *existing_property;
    std::string out;  // with @ for the rules directory
  } cases[] = {
      {"no rule key file", "", REMOVED_EVENT, nullptr,
       "Failed to load conf '@/0000000007.conf'"},
      {"rule key file without event", "[action_rule]\nproperties=0;\n", REMOVED_EVENT, nullptr,
       "Failed to remove event key from conf '@/0000000007.conf'"},
      {"not XML", rule, "Storage Status", nullptr,
       "xmlnode_parse_string() failed for @/0000000007_event.xml\n"},
      {"entity bomb", rule,
       "<!DOCTYPE s [<!ENTITY a \"aa\"><!ENTITY b \"&a;&a;\">]>" + REMOVED_EVENT, nullptr,
       "xmlnode_parse_string() failed for @/0000000007_event.xml\n"},
      {"no disk id", rule, storage_status("subscription", keyvalue("removed", "1"), ""), nullptr,
       "Storage condition '@/0000000007_event.xml' has no disk id, left unchanged\n"},
      {"last disk id without value", rule,
       storage_status("subscription", "<keyvalue key=\"disk_id\"/>"), nullptr,
       "Storage condition '@/0000000007_event.xml' has no disk id, left unchanged\n"},
      {"new number listed already", rule_file("properties=1;0;\n"), REMOVED_EVENT,
       "0000000007_property_1.xml", "Failed to rewrite '@/0000000007_property_1.xml'"},
      {"no number left", rule_file("properties=9223372036854775807;\n"), REMOVED_EVENT, nullptr,
       "Storage condition '@/0000000007_event.xml' has no free property number, left unchanged\n"},
      {"number beyond 64 bits", rule_file("properties=99999999999999999999;\n"), REMOVED_EVENT,
       nullptr,
       "Storage condition '@/0000000007_event.xml' has no free property number, left unchanged\n"},
      // Extending a value GLib cannot interpret would change it.
      {"properties with an invalid escape", rule_file("properties=0;\\z;\n"), REMOVED_EVENT, nullptr,
       "@" + harness::uninterpretable_key("properties", "action_rule")},
      {"properties with a trailing backslash", rule_file("properties=0;\\\n"), REMOVED_EVENT,
       nullptr, "@" + harness::uninterpretable_key("properties", "action_rule")},
  };
  for (const auto &c : cases) {
    RulesDir rules;
    if (!c.conf.empty())
      rules.write("0000000007.conf", c.conf);
    rules.write("0000000007_event.xml", c.event);
    if (c.existing_property != nullptr)
      rules.write(c.existing_property, "someone else's");
    // Taken after the optional property file is written, so that the comparison below covers that
    // file too.
    auto before = rules.names();

    std::string expected = c.out;
    // A leading @ marks a message without a path and is dropped. In the other rows the first @
    // becomes the directory; a row without any would make replace() throw std::out_of_range.
    if (expected[0] == '@')  // no path in the message
      expected.erase(0, 1);
    else
      expected.replace(expected.find('@'), 1, rules.dir);
    EXPECT_EQ(rules.upgrade("0000000007_event.xml", FALSE), expected) << c.what;
    EXPECT_EQ(rules.names(), before) << c.what;
    EXPECT_EQ(rules.read("0000000007_event.xml"), c.event) << c.what;
    if (!c.conf.empty()) {
      EXPECT_EQ(rules.read("0000000007.conf"), c.conf) << c.what;
    }
    if (c.existing_property != nullptr) {
      EXPECT_EQ(rules.read(c.existing_property), "someone else's") << c.what;
    }
  }
}

TEST(UpgradeStorageEventFile, DiskIdIsEscapedAndTheDocumentRoundTrips)
{
  // The entities are decoded on reading and must be escaped again on writing. The tab has to go
  // out as &#9;, because an XML parser turns a literal tab in an attribute into a space. The two
  // bytes of the accented letter stay plain UTF-8.
  RulesDir rules;
  rules.write("1_property_0.xml",
              storage_status("property", keyvalue("locked", "1"),
                             keyvalue("disk_id", "a&quot;b&amp;c&lt;d&gt;&#9;\xc3\xa9")));
  EXPECT_EQ(rules.upgrade("1_property_0.xml", TRUE), "");
  const std::string document = rules.read("1_property_0.xml");
  EXPECT_EQ(document, storage_disruption("a&quot;b&amp;c&lt;d&gt;&#9;\xc3\xa9", 1));

  g_autoptr(property_state) state = property_state_deserialize_xml(document.c_str());
  ASSERT_NE(state, nullptr);
  // The disk id is the first keyvalue of a storage disruption. Its value is compared in decoded
  // form, which shows that escaping was applied once and not twice.
  auto *disk = static_cast<expression_keyvalue *>(g_ptr_array_index(state->keyvalues, 0));
  EXPECT_STREQ(disk->value, "a\"b&c<d>\t\xc3\xa9");
  g_autofree gchar *again = property_state_serialize_xml(state);
  EXPECT_EQ(again, document);
}

TEST(UpgradeStorageEvents, DispatchesByNameAndReportsUnreadableEntries)
{
  RulesDir rules;
  const std::string property =
      storage_status("property", keyvalue("topic2", "Available") + keyvalue("available", "1"));
  rules.write("0000000001_event_property_0.xml", property);  // both words: a property
  rules.write("0000000001_events.xml", REMOVED_EVENT);      // neither pattern
  rules.write("0000000001.conf", "[action_rule]\nid=1\n");
  // The name is taken for an event condition, but a directory cannot be read as a file.
  harness::make_dir(rules.path("0000000002_event.d"));
  // Longer than any one read, and reached through a link: each is read whole.
  rules.write("0000000003_property_0.xml",
              storage_status("property", keyvalue("note", std::string(300000, 'n')) +
                                             keyvalue("full", "1")));
  // The link's target lies outside the rules directory, so the entry can be read only by following
  // the link.
  harness::write_file(rules.scratch / "elsewhere.xml", property);
  ASSERT_EQ(symlink("../elsewhere.xml", rules.path("0000000004_property_0.xml").c_str()), 0);

  std::string out = rules.upgrade_all();
  // This is the whole output: one unreadable entry is reported and does not keep the others from
  // being converted, and the two names that fit neither pattern pass without a message.
  EXPECT_EQ(out, "Failed to read file: '" + rules.path("0000000002_event.d") + "'\n");
  EXPECT_EQ(rules.read("0000000001_event_property_0.xml"), storage_disruption("SD_DISK", 0));
  EXPECT_EQ(rules.read("0000000003_property_0.xml"), storage_disruption("SD_DISK", 1));
  EXPECT_EQ(rules.read("0000000004_property_0.xml"), storage_disruption("SD_DISK", 0));
  EXPECT_EQ(rules.read("0000000001_events.xml"), REMOVED_EVENT);
  EXPECT_EQ(rules.read("0000000001.conf"), "[action_rule]\nid=1\n");

  // A directory that cannot be opened gives a single message, again with the host path and without
  // a newline.
  EXPECT_EQ(rules.upgrade_all("rules/missing"),
            "Failed to open directory: '" + rules.path("missing") + "'");
}

TEST(UpgradeStorageEvents, ListingRemovesLeftoversOfInterruptedWrites)
{
  RulesDir rules;
  const std::string condition =
      storage_status("property", keyvalue("topic2", "Removed") + keyvalue("removed", "1"));
  rules.write("0000000003_property_0.xml", condition);
  rules.write("0000000003_property_0.xml.Ab12Cd", condition);  // would print if read
  // Cut off in the middle of the group header, like a write that was interrupted. It has to be
  // deleted, not loaded.
  rules.write("0000000003.conf.9xYz0q", "[action_rule");
  rules.write("0000000004_property_0.xml.bak", "<kept");  // not a temporary's name
  // Its name has the form of a leftover, with six characters after the extension, but the clean-up
  // takes regular files only. It is therefore kept and handled as an event condition, which fails
  // on reading.
  harness::make_dir(rules.path("0000000005_event.xml.Qw12Er"));  // not a regular file

  std::string out = rules.upgrade_all();

  // Only what is not a leftover is read, in listing order.
  g_auto(GStrv) lines = g_strsplit(out.c_str(), "\n", -1);
  std::vector<std::string> messages(lines, lines + g_strv_length(lines));
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "", "Failed to read file: '" + rules.path("0000000005_event.xml.Qw12Er") + "'",
                "xmlnode_parse_string() failed for " + rules.path("0000000004_property_0.xml.bak"),
            }));
  // Both leftovers are gone. The .bak file stays because its suffix does not have a temporary's
  // form, even though its content could not be parsed.
  EXPECT_EQ(rules.names(),
            (std::vector<std::string>{"0000000003_property_0.xml", "0000000004_property_0.xml.bak",
                                      "0000000005_event.xml.Qw12Er"}));
  EXPECT_EQ(rules.read("0000000003_property_0.xml"), storage_disruption("SD_DISK", 1));
}
