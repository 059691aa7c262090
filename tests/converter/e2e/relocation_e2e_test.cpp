/*
 * Runs the upgrade over trees that hold a continuous recording and checks that its action and rule
 * end up in the system tree, or that nothing moves when the action does not convert. The helpers
 * write version 0 texts and build the version 1 texts expected of them, which are compared byte
 * for byte. A rule refers to its action through the primary key, and its condition files carry its
 * number in their names, so a move to new numbers must change all of these together.
 */
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using harness::EtcOverlay;
using Names = std::vector<std::string>;

namespace {

const char PROGRESS[] = "Converting action and recipient configurations to version 1\n";

// The tests pass 1 as as_long_as_active for continuous recordings and 0 for the triggered one; the
// key has no place in the version 1 text.
std::string
recording_v0(const char *template_id, const char *nice_name, const char *as_long_as_active)
{
  return std::string("[action_configuration]\naction_template_id=") + template_id +
         "\nnice_name=" + nice_name +
         "\n[parameters]\nstream_options=resolution=640x480\npost_duration=5\npre_duration=3\n"
         "storage_id=SD_DISK\nas_long_as_active=" + as_long_as_active + "\n";
}

// Takes the new template id, not the one given to recording_v0. Besides the changed order of the
// keys, camera=1 is joined to the stream options with an ampersand, and as_long_as_active is gone.
std::string
recording_v1(const char *template_id, const char *nice_name)
{
  return std::string("[action_configuration]\nnice_name=") + nice_name +
         "\naction_template_id=" + template_id +
         "\n\n[parameters]\nstream_options=resolution=640x480&camera=1\npost_duration=5\n"
         "pre_duration=3\nstorage_id=SD_DISK\n";
}

const char CONTINUOUS[] = "com.trelvo.action.recording.continuous.local_storage";
const char TRIGGERED[] = "com.trelvo.action.recording.local_storage";
// CONTINUOUS with as_long_as_active=1 is expected to become this id, and TRIGGERED with 0 to
// become FIXED.
const char UNLIMITED[] = "com.trelvo.action.unlimited.recording.storage";
const char FIXED[] = "com.trelvo.action.fixed.recording.storage";

// Conditions that no rule upgrade changes: no topic keys, no storage status.
const char PROPERTY[] =
    "<property><expression><keyvalue key=\"disk_id\" value=\"SD_DISK\"></keyvalue>"
    "</expression></property>";
const char EVENT[] =
    "<subscription><expression><keyvalue key=\"disk_id\" value=\"SD_DISK\"></keyvalue>"
    "</expression></subscription>";

const char SYSTEM_ACTION[] = "[action_configuration]\nnice_name=Factory\n";
const char SYSTEM_RULE[] = "[action_rule]\nprimary=7\nid=3\n";

void
write_system_tree(const EtcOverlay &etc)
{
  etc.write("cueplan/system/configurations/0000000007.conf", SYSTEM_ACTION);
  etc.write("cueplan/system/rules/0000000003.conf", SYSTEM_RULE);
}

void
write_user_rule_3(const EtcOverlay &etc)
{
  // The comment line does not survive the move: system rule 4 is expected without it.
  etc.write("cueplan/user/rules/0000000003.conf", "# continuous\n[action_rule]\nprimary=7\nid=3\n");
  etc.write("cueplan/user/rules/0000000003_property_0.xml", PROPERTY);
  etc.write("cueplan/user/rules/0000000003_event.xml", EVENT);
}

}  // namespace

TEST(UpgradeRelocation, ContinuousRecordingJoinsTheSystemTreeUnderFreeNumbers)
{
  EtcOverlay etc;
  write_system_tree(etc);
  etc.write("cueplan/user/configurations/0000000007.conf",
            recording_v0(CONTINUOUS, "Always", "1"));
  etc.write("cueplan/user/configurations/0000000008.conf",
            recording_v0(TRIGGERED, "On motion", "0"));
  write_user_rule_3(etc);
  // This rule refers to action 8 of the user tree and must stay beside it, although the moved rule
  // also becomes rule 4 with primary=8, in the system tree.
  etc.write("cueplan/user/rules/0000000004.conf", "[action_rule]\nprimary=8\nid=4\n");
  // A continuous recording in the legacy tree is converted like the user's but stays where it is.
  etc.write("cueplan/legacy/configurations/0000000007.conf",
            recording_v0(CONTINUOUS, "Legacy", "1"));

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  // All the directories the run looks for exist here, so no message follows the progress line.
  EXPECT_EQ(result.out, PROGRESS);

  // Numbers 7 and 3 are the system's own: the action becomes 8, its rule 4.
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/configurations")),
            (Names{"0000000007.conf", "0000000008.conf"}));
  EXPECT_EQ(etc.read("cueplan/system/configurations/0000000007.conf"), SYSTEM_ACTION);
  EXPECT_EQ(etc.read("cueplan/system/configurations/0000000008.conf"),
            recording_v1(UNLIMITED, "Always"));
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/rules")),
            (Names{"0000000003.conf", "0000000004.conf", "0000000004_event.xml",
                   "0000000004_property_0.xml"}));
  EXPECT_EQ(etc.read("cueplan/system/rules/0000000003.conf"), SYSTEM_RULE);
  // Both keys follow the new numbers: primary goes from 7 to 8 and id from 3 to 4. With the old
  // primary the rule would refer to the factory action 7.
  EXPECT_EQ(etc.read("cueplan/system/rules/0000000004.conf"), "[action_rule]\nprimary=8\nid=4\n");
  EXPECT_EQ(etc.read("cueplan/system/rules/0000000004_property_0.xml"), PROPERTY);
  EXPECT_EQ(etc.read("cueplan/system/rules/0000000004_event.xml"), EVENT);

  // The converted action keeps the private mode and owner it was written with.
  struct stat st;
  ASSERT_EQ(stat(etc.etc("cueplan/system/configurations/0000000008.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 147u);
  EXPECT_EQ(st.st_gid, 147u);

  // Everything else stays where the conversion put it; the old files are gone.
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/configurations")),
            Names{"0000000008.conf"});
  EXPECT_EQ(etc.read("cueplan/user/1/configurations/0000000008.conf"),
            recording_v1(FIXED, "On motion"));
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/rules")), Names{"0000000004.conf"});
  EXPECT_EQ(etc.read("cueplan/legacy/1/configurations/0000000007.conf"),
            recording_v1(UNLIMITED, "Legacy"));
  for (const char *old : {"cueplan/user/configurations", "cueplan/user/rules",
                          "cueplan/legacy/configurations"})
    EXPECT_EQ(harness::list_dir(etc.etc(old)), Names{}) << old;
}

TEST(UpgradeRelocation, ContinuousRecordingThatFailsToConvertMovesNothing)
{
  EtcOverlay etc;
  write_system_tree(etc);
  // The missing storage_id makes the conversion fail, while rule 3 still refers to this action.
  etc.write("cueplan/user/configurations/0000000007.conf",
            "[action_configuration]\naction_template_id=com.trelvo.action.recording.continuous."
            "local_storage\nnice_name=Always\n[parameters]\nstream_options=\npost_duration=5\n"
            "pre_duration=3\nas_long_as_active=1\n");
  write_user_rule_3(etc);

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  const std::string old = "/etc/cueplan/user/configurations/0000000007.conf";
  // The move is tried although the conversion left no file to move, and after it fails no rule is
  // moved either.
  EXPECT_EQ(result.out,
            std::string(PROGRESS) +
                "Failed to get key 'storage_id' from group 'parameters': Key file does not have "
                "key “storage_id” in group “parameters”\n"
                "Failed to convert storage action from version 0 to 1\n"
                "Failed to convert file '" + old + "'\nFailed to convert file " + old + "\n"
                "Failed to move file '/etc/cueplan/system/configurations/0000000007.conf' :Error "
                "moving file /etc/cueplan/user/1/configurations/0000000007.conf: No such file or "
                "directory\n");

  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/configurations")),
            Names{"0000000007.conf"});
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/rules")), Names{"0000000003.conf"});
  // The rule is converted and keeps its number and both conditions in the user tree, so the system
  // tree gets no rule whose action did not come with it.
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/rules")),
            (Names{"0000000003.conf", "0000000003_event.xml", "0000000003_property_0.xml"}));
}
