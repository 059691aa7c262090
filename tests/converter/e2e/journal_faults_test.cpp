// The journal's own writes and syncs failing: an error is injected (strace)
// at each of them in turn, in a run over the mixed tree of the power-cut
// tests. That run must say so and not take the step the record protects;
// the next normal run must end exactly like an uninterrupted one.
#include "crash_tree.h"
#include "expression_documents.h"
#include "harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

using harness::EtcOverlay;

namespace {

const char JOURNAL[] = "/etc/cueplan/.upgrade-journal";

struct Fault {
  std::string call;
  int invocation;  // the how-manieth call of its kind in the run
  const char *error;
};

// The journal's calls in a traced run: opening it for writing, writing it,
// syncing it, its directory and the file system.
std::vector<Fault>
journal_faults()
{
  EtcOverlay etc;
  lay_out_crash_tree(etc);
  const std::string trace = etc.scratch() + "/trace";
  auto traced = etc.run_program(harness::upgrade_under(
      {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-yy", "-o", trace, "-e",
       "trace=openat,write,fsync,syncfs"}));
  EXPECT_EQ(traced.exit_status, 0) << traced.err;
  std::ifstream lines(trace);
  std::map<std::string, int> counts;
  std::vector<Fault> faults;
  const std::regex call("^([a-z0-9]+)\\((.*)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call))
      continue;
    const std::string name = m[1], rest = m[2];
    const int invocation = ++counts[name];
    const bool journal = rest.find(".upgrade-journal") != std::string::npos;
    if (name == "openat" && journal && rest.find("O_WRONLY") != std::string::npos)
      faults.push_back({name, invocation, "EROFS"});
    else if (name == "write" && journal)
      faults.push_back({name, invocation, "ENOSPC"}), faults.push_back({name, invocation, "EIO"});
    else if ((name == "fsync" && (journal || rest.rfind("3</etc/cueplan>", 0) == 0 ||
                                  rest.find("</etc/cueplan>)") != std::string::npos)) ||
             name == "syncfs")
      faults.push_back({name, invocation, "EIO"});
  }
  return faults;
}

}  // namespace

TEST(JournalFaults, AFailedRecordStopsItsStepAndTheNextRunEndsAsUsual)
{
  EtcOverlay reference;
  lay_out_crash_tree(reference);
  ASSERT_EQ(reference.run_upgrade().exit_status, 0);
  const CueplanTree expected = snapshot(reference);

  const std::vector<Fault> faults = journal_faults();
  ASSERT_GE(faults.size(), 10u) << "the journal's calls were not found in the trace";
  for (const Fault &fault : faults) {
    SCOPED_TRACE(fault.call + " #" + std::to_string(fault.invocation) + " " + fault.error);
    EtcOverlay etc;
    lay_out_crash_tree(etc);
    auto failed = etc.run_program(harness::upgrade_under(
        {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o", "/dev/null", "-e",
         "trace=" + fault.call, "-e",
         "inject=" + fault.call + ":error=" + fault.error + ":when=" +
             std::to_string(fault.invocation)}));
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
    EXPECT_NE(failed.out.find(std::string("Failed to write upgrade journal '") + JOURNAL + "': "),
              std::string::npos)
        << failed.out;

    auto again = etc.run_upgrade();
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_TRUE(snapshot(etc) == expected) << again.out;
  }
}

// A journal that cannot be read to its end is kept, and what it protects
// with it: the run says so and converts nothing; once it can be read, the
// next run ends like an uninterrupted one.
TEST(JournalFaults, AJournalThatCannotBeReadStopsTheConversionUntilItCanBe)
{
  EtcOverlay reference;
  lay_out_crash_tree(reference);
  ASSERT_EQ(reference.run_upgrade().exit_status, 0);
  const CueplanTree expected = snapshot(reference);

  EtcOverlay etc;
  lay_out_crash_tree(etc);
  const std::string journal = "moved system/configurations/0000000042.conf\n";
  etc.write("cueplan/.upgrade-journal", journal, 0600);
  const auto old_files = harness::list_dir(etc.etc("cueplan/user/configurations"));
  auto failed = etc.run_program(harness::upgrade_under(
      {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o", "/dev/null", "-P", JOURNAL,
       "-e", "trace=read", "-e", "inject=read:error=EIO"}));
  EXPECT_EQ(failed.exit_status, 0) << failed.err;
  EXPECT_EQ(failed.out.rfind(std::string("Failed to read upgrade journal '") + JOURNAL +
                                 "': Input/output error, nothing converted\n",
                             0),
            0u)
      << failed.out;
  EXPECT_EQ(failed.out.find("Converting"), std::string::npos) << failed.out;
  EXPECT_EQ(etc.read("cueplan/.upgrade-journal"), journal);
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/configurations")), old_files);
  EXPECT_FALSE(harness::exists(etc.etc("cueplan/user/1")));

  auto again = etc.run_upgrade();
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_TRUE(snapshot(etc) == expected) << again.out;
}

namespace {

const char RULES[] = "cueplan/user/1/rules/";

// A rule whose storage event condition becomes its property condition 1;
// a document left at that name by an interrupted run is replaced.
void
lay_out_event_upgrade(const EtcOverlay &etc)
{
  using documents::keyvalue;
  const std::string rules = RULES;
  etc.write(rules + "0000000007.conf",
            "[action_rule]\nid=7\nevent=0000000007_event.xml\nproperties=0;\n");
  etc.write(rules + "0000000007_event.xml",
            "<subscription><expression>" + keyvalue("topic0", "Storage") +
                keyvalue("topic1", "Status") + keyvalue("disk_id", "SD_DISK") +
                keyvalue("topic2", "Removed") + keyvalue("removed", "1") +
                "</expression></subscription>");
  etc.write(rules + "0000000007_property_1.xml", "<prop");
  harness::make_dir(etc.etc("cueplan/system/rules"));
}

}  // namespace

// The event step's record is durable before the rule key file loses its
// event key, and the new document and the rule are synced before the event
// file goes: a failure at either stops the step there, and the next run
// ends like an uninterrupted one.
TEST(JournalFaults, AnEventStepWaitsForItsRecordAndItsSync)
{
  EtcOverlay reference;
  lay_out_event_upgrade(reference);
  ASSERT_EQ(reference.run_upgrade().exit_status, 0);
  const std::string rules = RULES;
  const std::string upgraded_rule = reference.read(rules + "0000000007.conf");
  ASSERT_EQ(upgraded_rule.find("event="), std::string::npos);
  const std::vector<std::string> upgraded = {"0000000007.conf", "0000000007_property_1.xml"};
  ASSERT_EQ(harness::list_dir(reference.etc(rules)), upgraded);
  EXPECT_EQ(reference.read(rules + "0000000007_property_1.xml"),
            documents::storage_disruption("SD_DISK", 1));

  struct Case {
    const char *what;
    std::vector<std::string> strace;  // the fault
    bool rule_rewritten;
    std::vector<std::string> names;  // of the rules directory after the failing run
    const char *journal;  // what the failing run leaves of it
  };
  const Case cases[] = {
      {"the record cannot be written",
       {"-P", JOURNAL, "-e", "trace=write", "-e", "inject=write:error=EIO"},
       false,
       {"0000000007.conf", "0000000007_event.xml"},
       ""},
      {"the sync fails",
       {"-e", "trace=syncfs", "-e", "inject=syncfs:error=EIO"},
       true,
       {"0000000007.conf", "0000000007_event.xml", "0000000007_property_1.xml"},
       "event user/1/rules/0000000007_event.xml user/1/rules/0000000007.conf\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EtcOverlay etc;
    lay_out_event_upgrade(etc);
    const std::string rule = etc.read(rules + "0000000007.conf");
    std::vector<std::string> host = {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq",
                                     "-o", "/dev/null"};
    host.insert(host.end(), c.strace.begin(), c.strace.end());
    auto failed = etc.run_program(harness::upgrade_under(host));
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
    EXPECT_NE(failed.out.find(std::string("Failed to write upgrade journal '") + JOURNAL + "': "),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(etc.read(rules + "0000000007.conf"), c.rule_rewritten ? upgraded_rule : rule);
    EXPECT_EQ(harness::list_dir(etc.etc(rules)), c.names);
    // Kept for the next run.
    EXPECT_EQ(etc.read("cueplan/.upgrade-journal"), c.journal);

    auto again = etc.run_upgrade();
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(etc.read(rules + "0000000007.conf"), upgraded_rule);
    EXPECT_EQ(harness::list_dir(etc.etc(rules)), upgraded);
    EXPECT_EQ(etc.read(rules + "0000000007_property_1.xml"),
              documents::storage_disruption("SD_DISK", 1));
    EXPECT_FALSE(harness::exists(etc.etc("cueplan/.upgrade-journal")));
  }
}
