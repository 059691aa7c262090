/*
 * Checks move_continuous_recordings, which finds the first continuous recording among the version
 * 0 files, moves its version 1 configuration into the system tree, and then moves the rule naming
 * it together with the rule's condition files. Trees lays out the five directories, a test fills
 * them and may occupy names or change owners, and relocate runs the move and returns what it
 * printed. All set-up must come before relocate, which opens the tree itself. Changing owners and
 * mounting a tmpfs need a privileged user.
 */
#include "harness.h"
#include "relocation.h"
#include "tree/tree.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using harness::ScratchDir;
using Names = std::vector<std::string>;

namespace {

// The version 0 text is what marks a recording as continuous. In version 1 continuous and
// triggered recordings share the id ending recording.storage, so the converted file alone could
// not tell them apart.
const char CONTINUOUS_V0[] =
    "[action_configuration]\n"
    "action_template_id=com.trelvo.action.recording.continuous.local_storage\n"
    "nice_name=Always\n"
    "[parameters]\nstream_options=\npost_duration=0\npre_duration=0\nstorage_id=SD_DISK\n"
    "as_long_as_active=1\n";
const char CONTINUOUS_V1[] =
    "[action_configuration]\nnice_name=Always\n"
    "action_template_id=com.trelvo.action.unlimited.recording.storage\n\n"
    "[parameters]\nstream_options=&camera=1\npost_duration=0\npre_duration=0\n"
    "storage_id=SD_DISK\n";
// A recording whose version 0 id lacks the continuous part, so it and its rule must stay where
// they are.
const char TRIGGERED_V0[] =
    "[action_configuration]\naction_template_id=com.trelvo.action.recording.local_storage\n"
    "nice_name=On motion\n[parameters]\n";
const char TRIGGERED_V1[] =
    "[action_configuration]\nnice_name=On motion\n"
    "action_template_id=com.trelvo.action.fixed.recording.storage\n\n[parameters]\n";
// Condition files hold a disk id but no rule or configuration number, so renumbering changes their
// names and never their contents.
const char PROPERTY[] =
    "<property><expression><keyvalue key=\"disk_id\" value=\"SD_DISK\"></keyvalue>"
    "</expression></property>";
const char EVENT[] =
    "<subscription><expression><keyvalue key=\"disk_id\" value=\"SD_DISK\"></keyvalue>"
    "</expression></subscription>";
// The leading comment shows whether the rule was moved as it stands or written anew: it survives a
// plain move and is gone from the rewritten texts expected further down.
const char HAND_MADE_RULE_3[] = "# made by hand\n[action_rule]\nprimary=7\nid=3\n";

// File names pad the number to ten digits, so 7 gives 0000000007.conf. G_MAXINT has ten digits
// already and fills the name without padding.
std::string
conf(int number)
{
  g_autofree gchar *name = g_strdup_printf("%010d.conf", number);
  return name;
}

struct Owner {
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

// chown comes first because it may clear set-id bits of a mode already set. A failed ASSERT
// returns from this helper only, so the calling test carries on.
void
set_owner(const std::string &path, Owner owner)
{
  ASSERT_EQ(chown(path.c_str(), owner.uid, owner.gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), owner.mode), 0) << path;
}

// The mask drops the file type bits from st_mode, so the rest compares directly with a mode such
// as 0640.
void
expect_owner(const std::string &path, Owner owner)
{
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 07777, owner.mode) << path;
  EXPECT_EQ(st.st_uid, owner.uid) << path;
  EXPECT_EQ(st.st_gid, owner.gid) << path;
}

// The five directories of a relocation, laid out as the device has them.
struct Trees {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of declaration.
  ScratchDir scratch;
  // The version 0 files. The relocation only reads them, so they remain here after their version 1
  // counterparts have moved.
  std::string scan = scratch / "user/configurations";
  std::string configurations = scratch / "user/1/configurations";
  std::string rules = scratch / "user/1/rules";
  std::string system_configurations = scratch / "system/configurations";
  std::string system_rules = scratch / "system/rules";

  Trees()
  {
    for (const auto *dir : {&scan, &configurations, &rules, &system_configurations, &system_rules})
      harness::make_dir(*dir);
  }

  // An action configuration in both versions.
  void add_configuration(int number, const char *v0, const char *v1) const
  {
    // Both versions carry the same number, which is how the version 1 file is found from the one
    // in the scan directory.
    harness::write_file(scan + "/" + conf(number), v0);
    harness::write_file(configurations + "/" + conf(number), v1);
  }

  // Rule 3 of configuration 7, with a property and an event condition.
  void add_rule_3() const
  {
    // The condition files begin with the rule's ten digits. That prefix ties them to the rule, so
    // it has to change whenever the rule's number does.
    harness::write_file(rules + "/" + conf(3), HAND_MADE_RULE_3);
    harness::write_file(rules + "/0000000003_property_0.xml", PROPERTY);
    harness::write_file(rules + "/0000000003_event.xml", EVENT);
  }

  // The tree is opened for each relocation, as the run that makes it sees it.
  std::string relocate() const
  {
    // The directories are passed relative to the scratch root, whereas the printed messages quote
    // full paths.
    return harness::capture_stdout([this] {
      cueplan_tree tree("/", scratch.path().c_str());
      move_continuous_recordings(tree, "user/configurations", "user/1/configurations",
                                 "user/1/rules", "system/configurations", "system/rules");
    });
  }
};

}  // namespace

// The system tree already holds number 1 in both directories, which clashes with neither
// configuration 7 nor rule 3, so both keep their numbers. The two files get different modes and
// groups to show that each keeps its own.
TEST(MoveContinuousRecordings, FreeNumbersMoveTheFilesUnchanged)
{
  Trees trees;
  trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
  trees.add_configuration(8, TRIGGERED_V0, TRIGGERED_V1);
  trees.add_rule_3();
  harness::write_file(trees.rules + "/" + conf(4), "[action_rule]\nprimary=8\nid=4\n");
  harness::write_file(trees.rules + "/0000000004_event.xml", EVENT);
  harness::write_file(trees.system_configurations + "/" + conf(1), "system");
  harness::write_file(trees.system_rules + "/" + conf(1), "system");
  set_owner(trees.configurations + "/" + conf(7), {0600, 147, 147});
  set_owner(trees.rules + "/" + conf(3), {0640, 147, 148});

  EXPECT_EQ(trees.relocate(), "");

  EXPECT_EQ(harness::list_dir(trees.system_configurations), (Names{conf(1), conf(7)}));
  EXPECT_EQ(harness::read_file(trees.system_configurations + "/" + conf(7)), CONTINUOUS_V1);
  expect_owner(trees.system_configurations + "/" + conf(7), {0600, 147, 147});
  EXPECT_EQ(harness::list_dir(trees.system_rules),
            (Names{conf(1), conf(3), "0000000003_event.xml", "0000000003_property_0.xml"}));
  // No number changed, so the rule is not rewritten and keeps its comment.
  EXPECT_EQ(harness::read_file(trees.system_rules + "/" + conf(3)), HAND_MADE_RULE_3);
  expect_owner(trees.system_rules + "/" + conf(3), {0640, 147, 148});
  EXPECT_EQ(harness::read_file(trees.system_rules + "/0000000003_property_0.xml"), PROPERTY);
  EXPECT_EQ(harness::read_file(trees.system_rules + "/0000000003_event.xml"), EVENT);

  // Triggered recording 8 stays behind with rule 4 and that rule's event file.
  EXPECT_EQ(harness::list_dir(trees.configurations), Names{conf(8)});
  EXPECT_EQ(harness::list_dir(trees.rules), (Names{conf(4), "0000000004_event.xml"}));
  EXPECT_EQ(harness::list_dir(trees.scan), (Names{conf(7), conf(8)}));
}

// A configuration that moves to a new number must take the rule's primary along, and a rule that
// moves to a new number changes its id and the prefix of its condition files. The rows try all
// four combinations; the rule keeps its hand-made comment only in the first, where neither number
// changes.
TEST(MoveContinuousRecordings, TakenNumbersRenumberAndRewriteOnlyWhatChanged)
{
  struct Case {
    bool configuration_taken;
    bool rule_taken;
    const char *rule_prefix;
    const char *rule_text;
  };
  const Case cases[] = {
      {false, false, "0000000003", HAND_MADE_RULE_3},
      {true, false, "0000000003", "[action_rule]\nprimary=9\nid=3\n"},
      {false, true, "0000000004", "[action_rule]\nprimary=7\nid=4\n"},
      {true, true, "0000000004", "[action_rule]\nprimary=9\nid=4\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("rule ") + c.rule_prefix + " configuration taken " +
                 (c.configuration_taken ? "yes" : "no"));
    Trees trees;
    trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
    trees.add_rule_3();
    // Group-writable: the umask must not narrow a rewritten rule.
    set_owner(trees.rules + "/" + conf(3), {0664, 147, 148});
    if (c.configuration_taken) {
      // A directory in the way counts as taken, like a file.
      harness::write_file(trees.system_configurations + "/" + conf(7), "system seven");
      harness::make_dir(trees.system_configurations + "/" + conf(8));
    }
    if (c.rule_taken)
      harness::write_file(trees.system_rules + "/" + conf(3), "system three");

    EXPECT_EQ(trees.relocate(), "");

    // 7 is held by a file and 8 by a directory, so 9 is the first free number.
    const int configuration = c.configuration_taken ? 9 : 7;
    EXPECT_EQ(harness::read_file(trees.system_configurations + "/" + conf(configuration)),
              CONTINUOUS_V1);
    const std::string rule = trees.system_rules + "/" + c.rule_prefix + ".conf";
    EXPECT_EQ(harness::read_file(rule), c.rule_text);
    // A rewritten rule is a new file, so its mode and owner have to be carried over from the old
    // one. With a umask of 022 a plain create could not give 0664.
    expect_owner(rule, {0664, 147, 148});
    EXPECT_EQ(harness::read_file(trees.system_rules + "/" + c.rule_prefix + "_property_0.xml"),
              PROPERTY);
    EXPECT_EQ(harness::read_file(trees.system_rules + "/" + c.rule_prefix + "_event.xml"), EVENT);
    EXPECT_EQ(harness::list_dir(trees.rules), Names{});
    EXPECT_EQ(harness::list_dir(trees.configurations), Names{});
    if (c.configuration_taken) {
      // What already held the number is untouched: a clash leads to another number, not to a
      // replacement.
      EXPECT_EQ(harness::read_file(trees.system_configurations + "/" + conf(7)), "system seven");
    }
    if (c.rule_taken) {
      EXPECT_EQ(harness::read_file(trees.system_rules + "/" + conf(3)), "system three");
    }
  }
}

// "primary=12" is no rule of configuration 1, wherever it stands in the listing.
TEST(MoveContinuousRecordings, PrimaryNumberMustEndWhereItsDigitsEnd)
{
  const char lookalike[] = "[action_rule]\nprimary=12\nid=5\n";
  {
    Trees trees;
    trees.add_configuration(1, CONTINUOUS_V0, CONTINUOUS_V1);
    harness::write_file(trees.rules + "/" + conf(5), lookalike);

    // A bare text search for primary=1 would also hit primary=12 and carry off rule 5, which
    // belongs to another configuration.
    EXPECT_EQ(trees.relocate(), "Failed to find rule for action configuration with id '1'\n");
    // The configuration stays moved.
    EXPECT_EQ(harness::list_dir(trees.system_configurations), Names{conf(1)});
    EXPECT_EQ(harness::list_dir(trees.rules), Names{conf(5)});
    EXPECT_EQ(harness::list_dir(trees.system_rules), Names{});
  }
  {
    Trees trees;
    trees.add_configuration(1, CONTINUOUS_V0, CONTINUOUS_V1);
    harness::write_file(trees.rules + "/" + conf(5), lookalike);
    // The first occurrence is a lookalike; the one at the very end is the match.
    const char rule[] = "# was primary=12\n[action_rule]\nid=6\nprimary=1";
    // No newline follows the last digit, so the end of the text has to end the number just as a
    // line break does.
    harness::write_file(trees.rules + "/" + conf(6), rule);

    EXPECT_EQ(trees.relocate(), "");
    EXPECT_EQ(harness::list_dir(trees.system_rules), Names{conf(6)});
    EXPECT_EQ(harness::read_file(trees.system_rules + "/" + conf(6)), rule);
    EXPECT_EQ(harness::read_file(trees.rules + "/" + conf(5)), lookalike);
  }
}

// A comment or another key's value holding "primary=7" names no
// configuration; only a key line does. The decoy and the rule swap names, so
// the decoy is listed first in one of the two runs, whatever the file system.
TEST(MoveContinuousRecordings, OnlyTheKeyLineNamesTheConfiguration)
{
  const char *decoys[] = {
      "# was primary=7 before\n[action_rule]\nprimary=8\nid=@\n",
      "[action_rule]\nprimary=8\nid=@\nname=primary=7\n",
  };
  // The key line is indented, so blanks before primary must not hide it from the search.
  const char rule[] = "[action_rule]\n  primary=7\nid=@\n";
  for (const char *decoy : decoys) {
    for (int rule_number : {3, 4}) {
      const int decoy_number = rule_number == 3 ? 4 : 3;
      SCOPED_TRACE(std::string(decoy) + " rule " + std::to_string(rule_number));
      // Fills in the rule's number for the @ in a text. The text is taken by value, so the shared
      // original stays usable for the next round. Each text needs an @, because replace throws
      // when find comes back with no position.
      auto numbered = [](std::string text, int number) {
        return text.replace(text.find('@'), 1, std::to_string(number));
      };
      Trees trees;
      trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
      harness::write_file(trees.rules + "/" + conf(decoy_number), numbered(decoy, decoy_number));
      harness::write_file(trees.rules + "/" + conf(rule_number), numbered(rule, rule_number));

      EXPECT_EQ(trees.relocate(), "");
      EXPECT_EQ(harness::list_dir(trees.system_rules), Names{conf(rule_number)});
      // Neither number changes, so the rule arrives byte for byte, its indentation included.
      EXPECT_EQ(harness::read_file(trees.system_rules + "/" + conf(rule_number)),
                numbered(rule, rule_number));
      EXPECT_EQ(harness::list_dir(trees.rules), Names{conf(decoy_number)});
      EXPECT_EQ(harness::read_file(trees.rules + "/" + conf(decoy_number)),
                numbered(decoy, decoy_number));
    }
  }
}

// Each run moves one recording, chosen by the order of the directory listing and not by the lowest
// number.
TEST(MoveContinuousRecordings, OnlyTheFirstContinuousRecordingMoves)
{
  Trees trees;
  trees.add_configuration(2, CONTINUOUS_V0, CONTINUOUS_V1);
  trees.add_configuration(5, CONTINUOUS_V0, CONTINUOUS_V1);
  harness::write_file(trees.rules + "/" + conf(12), "[action_rule]\nprimary=2\nid=12\n");
  harness::write_file(trees.rules + "/" + conf(15), "[action_rule]\nprimary=5\nid=15\n");
  // The listing order depends on the file system, so the expected outcome is derived from it. If 2
  // is listed first, configuration 2 and rule 12 move while 5 and 15 stay; otherwise it is the
  // other way round.
  const std::string first = harness::listing_order(trees.scan).front();
  const bool two_first = first == conf(2);

  EXPECT_EQ(trees.relocate(), "");

  EXPECT_EQ(harness::list_dir(trees.system_configurations), Names{first});
  EXPECT_EQ(harness::list_dir(trees.system_rules), Names{conf(two_first ? 12 : 15)});
  EXPECT_EQ(harness::list_dir(trees.configurations), Names{conf(two_first ? 5 : 2)});
  EXPECT_EQ(harness::list_dir(trees.rules), Names{conf(two_first ? 15 : 12)});
}

// The scan directory offers configuration 7, but it has no version 1 file. The failed move ends
// the run before any rule is touched, so the rule and its two condition files are still in place.
TEST(MoveContinuousRecordings, MissingVersionOneFileMovesNothing)
{
  Trees trees;
  harness::write_file(trees.scan + "/" + conf(7), CONTINUOUS_V0);
  trees.add_rule_3();

  // The first path in the message is the destination; GLib's own text after the colon names the
  // source.
  EXPECT_EQ(trees.relocate(), "Failed to move file '" + trees.system_configurations + "/" +
                                  conf(7) + "' :Error moving file " + trees.configurations + "/" +
                                  conf(7) + ": No such file or directory\n");
  EXPECT_EQ(harness::list_dir(trees.system_configurations), Names{});
  EXPECT_EQ(harness::list_dir(trees.system_rules), Names{});
  EXPECT_EQ(harness::list_dir(trees.rules).size(), 3u);
}

// Entries are read whatever they are called: one named entry, with no number and no .conf, is
// enough to end the run.
TEST(MoveContinuousRecordings, UnreadableEntryEndsTheRelocation)
{
  struct Case {
    bool in_rules;
    bool dangling_link;
    // GLib's message with one %s for the path. A directory can be opened but not read, while a
    // dangling link already fails at opening, hence the two texts.
    const char *glib_text;
  };
  const Case cases[] = {
      {false, false, "Error reading file “%s”: Is a directory"},
      {false, true, "Failed to open file “%s”: No such file or directory"},
      {true, false, "Error reading file “%s”: Is a directory"},
      {true, true, "Failed to open file “%s”: No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.in_rules ? "rules" : "scan") + (c.dangling_link ? " link" : " dir"));
    Trees trees;
    // The rules are searched only after a continuous recording has been found, so these rows need
    // one for the run to reach the bad entry.
    if (c.in_rules)
      trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
    const std::string entry = (c.in_rules ? trees.rules : trees.scan) + "/entry";
    if (c.dangling_link)
      ASSERT_EQ(symlink("nonexistent", entry.c_str()), 0);
    else
      harness::make_dir(entry);

    g_autofree gchar *text = g_strdup_printf(c.glib_text, entry.c_str());
    EXPECT_EQ(trees.relocate(), "Failed to read file '" + entry + "' :" + text + "\n");
    EXPECT_EQ(harness::list_dir(trees.system_rules), Names{});
  }
}

// Nothing is created in place of a missing directory, and nothing moves.
TEST(MoveContinuousRecordings, MissingDirectoryReportsAndEnds)
{
  for (int missing = 0; missing < 5; ++missing) {
    SCOPED_TRACE(missing);
    Trees trees;
    trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
    trees.add_rule_3();
    // Pointers to the members, so that comparing addresses below tells which directory was
    // removed.
    const std::string *dirs[] = {&trees.configurations, &trees.rules, &trees.scan,
                                 &trees.system_configurations, &trees.system_rules};
    const std::string &dir = *dirs[missing];
    harness::run({"rm", "-rf", dir});

    std::string expected = "Failed to read directory '" + dir + "' :Error opening directory “" +
                           dir + "”: No such file or directory\n";
    // A missing target for the configuration is noticed only by the move itself. GLib then names
    // the source file, although it is the destination directory that does not exist.
    if (&dir == &trees.system_configurations)
      expected = "Failed to move file '" + dir + "/" + conf(7) + "' :Error moving file " +
                 trees.configurations + "/" + conf(7) + ": No such file or directory\n";
    EXPECT_EQ(trees.relocate(), expected);
    EXPECT_FALSE(harness::exists(dir));
    // This holds even when one of the rule directories is the missing one, so those have to be
    // opened before the configuration is moved.
    for (const auto *other : {&trees.system_configurations, &trees.system_rules})
      EXPECT_EQ(harness::list_dir(*other), Names{});
  }
}

// Rule number 3 is free in the system tree because just an event file uses it there, so no new
// number is sought. The clash appears when the condition file moves, by which time the rule has
// already arrived and stays.
TEST(MoveContinuousRecordings, TakenConditionNameStopsWithoutOverwriting)
{
  Trees trees;
  trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
  harness::write_file(trees.rules + "/" + conf(3), HAND_MADE_RULE_3);
  harness::write_file(trees.rules + "/0000000003_event.xml", EVENT);
  harness::write_file(trees.system_rules + "/0000000003_event.xml", "system event");

  EXPECT_EQ(trees.relocate(), "Failed to move file '" + trees.system_rules +
                                  "/0000000003_event.xml' :Error moving file " + trees.rules +
                                  "/0000000003_event.xml: File exists\n");
  EXPECT_EQ(harness::read_file(trees.system_rules + "/0000000003_event.xml"), "system event");
  EXPECT_EQ(harness::read_file(trees.rules + "/0000000003_event.xml"), EVENT);
  EXPECT_EQ(harness::read_file(trees.system_rules + "/" + conf(3)), HAND_MADE_RULE_3);
}

// The taken number 7 sends the configuration to 8, so the rule has to be loaded to change its
// primary. Its first line matches the search for primary=7, but the text has no group and cannot
// be parsed. The rule keeps its place and contents, while the configuration stays moved.
TEST(MoveContinuousRecordings, RuleThatIsNoKeyFileIsLeftAlone)
{
  Trees trees;
  trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
  harness::write_file(trees.system_configurations + "/" + conf(7), "system seven");
  const char garbage[] = "primary=7 but no group\n";
  harness::write_file(trees.rules + "/" + conf(3), garbage);

  EXPECT_EQ(trees.relocate(), "Failed to load conf '" + trees.rules + "/" + conf(3) +
                                  "', error: Key file does not start with a group\n");
  EXPECT_EQ(harness::read_file(trees.rules + "/" + conf(3)), garbage);
  EXPECT_EQ(harness::list_dir(trees.system_rules), Names{});
  EXPECT_EQ(harness::read_file(trees.system_configurations + "/" + conf(8)), CONTINUOUS_V1);
}

TEST(MoveContinuousRecordings, NamesBeyondFileNumbersMoveNothing)
{
  // "-1" reads as no number; 99999999999 does not fit a file number.
  for (const char *name : {"-1.conf", "99999999999.conf"}) {
    SCOPED_TRACE(name);
    Trees trees;
    harness::write_file(trees.scan + "/" + name, CONTINUOUS_V0);
    harness::write_file(trees.configurations + "/" + name, CONTINUOUS_V1);
    // Such names are passed over without a message, unlike the failed moves elsewhere.
    EXPECT_EQ(trees.relocate(), "");
    EXPECT_EQ(harness::list_dir(trees.system_configurations), Names{});
  }
  // The last number has no next one: the search ends instead of wrapping.
  Trees trees;
  trees.add_configuration(G_MAXINT, CONTINUOUS_V0, CONTINUOUS_V1);
  harness::write_file(trees.system_configurations + "/" + conf(G_MAXINT), "system");
  // G_MAXINT is 2147483647, and adding one would overflow an int. The search leaves the number as
  // it is, and the move then refuses to overwrite the file already there.
  EXPECT_EQ(trees.relocate(), "Failed to move file '" + trees.system_configurations +
                                  "/2147483647.conf' :Error moving file " + trees.configurations +
                                  "/2147483647.conf: File exists\n");
  EXPECT_EQ(harness::read_file(trees.system_configurations + "/" + conf(G_MAXINT)), "system");
}

namespace {

// Runs FN in a child process whose private mount namespace has a tmpfs of
// SIZE over DIR, and returns FN's report; the tmpfs ends with the child.
std::string
with_private_tmpfs(const std::string &dir, const std::string &size,
                   const std::function<std::string()> &fn)
{
  // The child has its own copy of memory, so the report has to come back through a pipe. Test
  // failures recorded in the child are lost as well, which is why FN returns what it saw and the
  // caller does the comparing.
  int fds[2];
  if (pipe(fds) != 0)
    return "pipe failed";
  // Text still waiting in the stdout buffer would be copied by fork and could then be written by
  // both processes.
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string report;
    try {
      // The order matters. The child first gets its own mount namespace, then marks every mount in
      // it private, and only then mounts the tmpfs. Without the private step the mount could
      // spread back to the parent's namespace.
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
        report = std::string("mount failed: ") + strerror(errno);
      else
        report = fn();
    } catch (const std::exception &e) {
      // An exception leaving this branch would unwind into the test runner, and the child would
      // carry on with the tests as a second copy of it.
      report = std::string("exception: ") + e.what();
    }
    ssize_t written = write(fds[1], report.data(), report.size());
    // Ends the child without running the exit handlers and static destructors it inherited from
    // the parent.
    _exit(written == (ssize_t) report.size() ? 0 : 1);
  }
  // While the parent holds a write end open, the loop below would never see the end of the data.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  // Reads to the end before waiting. With the two swapped, a report larger than the pipe can hold
  // would block the child in write while the parent blocked in waitpid.
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
    report.append(buffer, (size_t) n);
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return report;
}

// Puts the octal mode, the owner and the contents into one text, such as "600 147:147 " followed
// by the file. It has to be called inside the child when the path is on the tmpfs, which the
// parent cannot see.
std::string
describe(const std::string &path)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return "missing";
  g_autofree gchar *text =
      g_strdup_printf("%o %u:%u", st.st_mode & 07777, (unsigned) st.st_uid, (unsigned) st.st_gid);
  return std::string(text) + " " + harness::read_file(path);
}

}  // namespace

// A system tree on another file system makes GLib copy instead of rename.
TEST(MoveContinuousRecordings, MoveAcrossFileSystemsKeepsModeAndOwner)
{
  Trees trees;
  trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
  harness::write_file(trees.rules + "/" + conf(3), HAND_MADE_RULE_3);
  set_owner(trees.configurations + "/" + conf(7), {0600, 147, 147});
  set_owner(trees.rules + "/" + conf(3), {0640, 147, 148});

  std::string report = with_private_tmpfs(trees.scratch / "system", "1m", [&] {
    // The tmpfs hides the system directories that Trees created, so they are made again on top of
    // it.
    harness::make_dir(trees.system_configurations);
    harness::make_dir(trees.system_rules);
    std::string out = trees.relocate();
    return out + "|" + describe(trees.system_configurations + "/" + conf(7)) + "|" +
           describe(trees.system_rules + "/" + conf(3));
  });
  // Nothing before the first bar means that the relocation printed nothing.
  EXPECT_EQ(report, std::string("|600 147:147 ") + CONTINUOUS_V1 + "|640 147:148 " +
                        HAND_MADE_RULE_3);
  // The user directories lie outside the tmpfs, so what the child removed there is gone for the
  // parent too.
  EXPECT_EQ(harness::list_dir(trees.configurations), Names{});
  EXPECT_EQ(harness::list_dir(trees.rules), Names{});
}

// A copy between file systems can fail halfway. The half-written destination must then be deleted,
// the source kept, and the rules left alone.
TEST(MoveContinuousRecordings, FailedCopyLeavesNoPartialFile)
{
  Trees trees;
  trees.add_configuration(7, CONTINUOUS_V0, CONTINUOUS_V1);
  trees.add_rule_3();

  std::string report = with_private_tmpfs(trees.scratch / "system", "4k", [&] {
    harness::make_dir(trees.system_configurations);
    harness::make_dir(trees.system_rules);
    // With pages of 4096 bytes the tmpfs has room for a single one, and this file takes it. The
    // copy can still create its destination but finds no space for the contents.
    harness::write_file(trees.scratch / "system/filler", std::string(4096, 'x'));
    std::string out = trees.relocate();
    return out + "|" + describe(trees.system_configurations + "/" + conf(7));
  });
  // The word missing is what describe returns when stat fails, so it shows that no partial file
  // was left in the system tree.
  EXPECT_EQ(report, "Failed to move file '" + trees.system_configurations + "/" + conf(7) +
                        "' :Error splicing file: No space left on device\n|missing");
  EXPECT_EQ(harness::read_file(trees.configurations + "/" + conf(7)), CONTINUOUS_V1);
  EXPECT_EQ(harness::list_dir(trees.rules).size(), 3u);
}
