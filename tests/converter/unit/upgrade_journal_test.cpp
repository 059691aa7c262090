// Recovery from journals as a power cut or a damaged disk may leave them:
// each ends in a defined way, and nothing is removed that a record does not
// name and that its step could not have made.
#include "harness.h"
#include "tree/tree.h"
#include "upgrade_journal.h"

#include <gtest/gtest.h>

using harness::ScratchDir;
using Names = std::vector<std::string>;

namespace {

// Feeds hand-written journals to the recovery code and checks what is left on disk. Each table row
// gets a fresh JournalTree, whose recover() plants the text as .upgrade-journal, runs recovery and
// completes a removal when one is reported. Two directory listings and the survival of one old
// file are then compared with the row. The rows are written against the files the constructor lays
// down, so a change there changes what they must expect.
const char MOVED[] = "[action_configuration]\nnice_name=Moved\n";

// A tree with a relocated configuration and an upgraded event condition.
struct JournalTree {
  ScratchDir scratch;
  std::string tree = scratch / "cueplan";

  // Rule 3 has already lost its event key while its XML file remains; rule 4 still names its XML
  // file. The rows on events depend on this difference.
  JournalTree()
  {
    harness::write_file(tree + "/system/configurations/0000000007.conf", MOVED);
    // The name holds a space, two non-ASCII bytes and a backslash, which the row on escaped paths
    // writes as \040, \303\251 and \\.
    harness::write_file(tree + "/system/configurations/with space \xc3\xa9\\.conf", MOVED);
    harness::write_file(tree + "/user/1/rules/0000000003.conf", "[action_rule]\nproperties=0;\n");
    harness::write_file(tree + "/user/1/rules/0000000003_event.xml", "<subscription/>");
    harness::write_file(tree + "/user/1/rules/0000000004.conf",
                        "[action_rule]\nevent=0000000004_event.xml\n");
    harness::write_file(tree + "/user/1/rules/0000000004_event.xml", "<subscription/>");
    // The old file that remove records can name. No gone.conf is created beside it, so the row
    // naming both shows that a missing file does not stop the removal.
    harness::write_file(tree + "/user/configurations/0000000001.conf", "old");
  }

  // Recovers from TEXT, as a run does; true when it completed a removal.
  bool recover(const std::string &text) const
  {
    // An empty TEXT still creates the file, so the "empty" row tries a journal of no length, not
    // an absent one.
    harness::write_file(tree + "/.upgrade-journal", text, 0600);
    cueplan_tree opened("/", tree.c_str());
    upgrade_journal journal(opened);
    // Every outcome other than removal comes back as false, so a row expecting false does not tell
    // those outcomes apart. complete_removal() follows on the same journal object that did the
    // recovery.
    if (journal.recover() != upgrade_journal::recovery::removal)
      return false;
    journal.complete_removal();
    return true;
  }
  std::string path(const std::string &relative) const { return tree + "/" + relative; }
  Names system() const { return harness::list_dir(tree + "/system/configurations"); }
  Names rules() const { return harness::list_dir(tree + "/user/1/rules"); }
};

// Vectors compare element by element, so expected names must stand in the order list_dir() gives
// them.
const Names ALL_MOVED = {"0000000007.conf", "with space \xc3\xa9\\.conf"};
const Names ALL_RULES = {"0000000003.conf", "0000000003_event.xml", "0000000004.conf",
                         "0000000004_event.xml"};

}  // namespace

TEST(UpgradeJournalRecovery, EachJournalEndsInItsDefinedWay)
{
  struct Case {
    const char *name;
    std::string journal;  // paths below the tree; % stands for the tree's own path
    bool removal_pending;
    Names system;
    Names rules;
    bool old_kept = true;
  };
  // An undone move shows as a file gone from system/configurations: a moved record for
  // 0000000007.conf alone leaves only the name with the space. With a removing line after it, the
  // same record leaves both files in place.
  const Case cases[] = {
      {"empty", "", false, ALL_MOVED, ALL_RULES},
      {"moves are undone", "moved system/configurations/0000000007.conf\n", false,
       {"with space \xc3\xa9\\.conf"}, ALL_RULES},
      {"a torn last line was never acted on",
       "moved system/configurations/0000000007.conf\nmoved system/configurations/with", false,
       {"with space \xc3\xa9\\.conf"}, ALL_RULES},
      {"escaped paths", "moved system/configurations/with\\040space\\040\\303\\251\\\\.conf\n",
       false, {"0000000007.conf"}, ALL_RULES},
      {"once removing, moves stay",
       "moved system/configurations/0000000007.conf\nremoving\n", true, ALL_MOVED, ALL_RULES},
      {"an event whose rule lost its key is completed",
       "event user/1/rules/0000000003_event.xml user/1/rules/0000000003.conf\n", false,
       ALL_MOVED, {"0000000003.conf", "0000000004.conf", "0000000004_event.xml"}},
      {"an event whose rule still has its key is left to the upgrade",
       "event user/1/rules/0000000004_event.xml user/1/rules/0000000004.conf\n", false,
       ALL_MOVED, ALL_RULES},
      {"bytes that are no record",
       std::string("\xff\x01garbage\n") + std::string(1, '\0') +
           "moved\nmoved a b\nevent user/1/rules/0000000003_event.xml\nremoving now\n\n",
       false, ALL_MOVED, ALL_RULES},
      {"records naming what their step never touches",
       "moved user/configurations/0000000001.conf\n"
       "moved system/configurations/../../user/configurations/0000000001.conf\n"
       "event user/configurations/0000000001.conf user/1/rules/0000000003.conf\n"
       "event user/1/rules/0000000003.conf user/1/rules/0000000003.conf\n"
       "event user/1/rules/0000000004_event.xml user/1/rules/0000000003.conf\n"
       "moved /etc/passwd\n"
       "moved %/system/configurations/0000000007.conf\n",
       false, ALL_MOVED, ALL_RULES},
      {"a journal larger than any configuration file is read whole",
       [] {
         // 1,300 lines of 1,001 bytes come to 1,301,300 bytes before the one record that decides
         // the result, so a reader that stopped early would report no removal.
         std::string lines;
         for (int i = 0; i < 1300; i++)
           lines += std::string(1000, 'x') + "\n";
         return lines + "removing\n";
       }(),
       true, ALL_MOVED, ALL_RULES},
      // Read a line at a time: neither costs more memory than its longest
      // record.
      {"a journal of line ends", std::string(16 * 1024 * 1024 - 16, '\n') + "removing\n", true,
       ALL_MOVED, ALL_RULES},
      {"one line longer than any record is no record",
       "moved system/configurations/0000000007.conf" + std::string(15 * 1024 * 1024, '/') +
           "\nremoving\n",
       true, ALL_MOVED, ALL_RULES},
      {"the old files it names are removed",
       "remove user/configurations/0000000001.conf\nremove user/configurations/gone.conf\n"
       "removing\n",
       true, ALL_MOVED, ALL_RULES, false},
      {"names are taken only before removing",
       "removing\nremove user/configurations/0000000001.conf\n", true, ALL_MOVED, ALL_RULES},
      {"a removal that names no file removes none", "removing\n", true, ALL_MOVED, ALL_RULES},
      {"names that are no old file",
       "remove user/1/rules/0000000003_event.xml\nremove system/configurations/0000000007.conf\n"
       "remove user/configurations/../1/rules/0000000004.conf\nremove ../../etc/passwd\n"
       "remove user/configurations\nremove %/user/configurations/0000000001.conf\nremoving\n",
       true, ALL_MOVED, ALL_RULES},
      {"a journal of any length is read to its end",
       "moved system/configurations/0000000007.conf\n" + std::string(17 * 1024 * 1024, '\n') +
           "moved system/configurations/with\\040space\\040\\303\\251\\\\.conf\n",
       false, {}, ALL_RULES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Recovery changes the files, so sharing one tree would make each row depend on those before
    // it.
    JournalTree tree;
    std::string journal = c.journal;
    // The path is known only once the row's tree exists. Each search starts again from the
    // beginning, which relies on that path holding no %.
    for (size_t at; (at = journal.find('%')) != std::string::npos;)
      journal.replace(at, 1, tree.tree);
    EXPECT_EQ(tree.recover(journal), c.removal_pending);
    EXPECT_EQ(tree.system(), c.system);
    EXPECT_EQ(tree.rules(), c.rules);
    EXPECT_EQ(harness::exists(tree.path("user/configurations/0000000001.conf")), c.old_kept);
  }
}
