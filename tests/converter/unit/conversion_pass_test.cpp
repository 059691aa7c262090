/*
 * Runs whole-directory conversions inside throwaway trees and checks both the printed messages and
 * what is left in the target directory. Each test lays out its source and any obstacles first,
 * then calls the pass helper, which returns the captured output; an empty string means nothing was
 * reported. The cases cover a missing source, target creation and purging, names already taken in
 * the target, entries that cannot be converted and a target that cannot be created.
 */
#include "conversion_context.h"
#include "conversion_pass.h"
#include "harness.h"
#include "scratch_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>


namespace {

// Well-formed as a key file, so it gets past loading and is refused only when its template id is
// looked up.
const char UNKNOWN_RECIPIENT[] =
    "[recipient]\ntemplate_id=com.trelvo.recipient.pigeon\nnice_name=Coo\n[parameters]\n";

// Source and target are given relative to the scratch tree, but messages show full paths, so
// expectations have to be built with scratch / name.
std::string
pass(const ScratchTree &scratch, const std::string &source, const std::string &target,
     conversion_mode mode)
{
  const conversion_context context(scratch.tree);
  return harness::capture_stdout([&] { convert_directory(context, source, target, mode); });
}

// Asks GLib for its own message on the same path, so the tests need not hard-code text that
// depends on the library. Returns an empty string if the file loads.
std::string
glib_load_error(const std::string &path)
{
  g_autoptr(GKeyFile) kf = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  g_key_file_load_from_file(kf, path.c_str(), G_KEY_FILE_NONE, &error);
  return error != nullptr ? error->message : "";
}

}  // namespace

TEST(ConvertDirectory, MissingSourceLeavesTargetAlone)
{
  ScratchTree scratch;
  EXPECT_EQ(pass(scratch, "src", "v1/dst", CONVERSION_MODE_RECIPIENTS), "");
  // Checks the parent rather than v1/dst, so a leftover half-created path would also be caught.
  EXPECT_FALSE(harness::exists(scratch / "v1"));
}

TEST(ConvertDirectory, CreatesTargetWithModeAndOwnerAndPurgesIt)
{
  ScratchTree scratch;
  harness::make_dir(scratch / "src");
  EXPECT_EQ(pass(scratch, "src", "v1/dst", CONVERSION_MODE_RULES), "");
  struct stat st;
  ASSERT_EQ(stat((scratch / "v1/dst").c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 147u);
  EXPECT_EQ(st.st_gid, 147u);
  // Only the target itself gets the service's owner.
  ASSERT_EQ(stat((scratch / "v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getuid());

  // A second run purges what the first left, and leaves subdirectories.
  harness::write_file(scratch / "v1/dst/stale.conf", "old");
  harness::make_dir(scratch / "v1/dst/keep");
  EXPECT_EQ(pass(scratch, "src", "v1/dst", CONVERSION_MODE_RULES), "");
  EXPECT_EQ(harness::list_dir(scratch / "v1/dst"), std::vector<std::string>{"keep"});
}

// Whatever the purge left at an entry's name, the entry is written or fails
// with its message: a link is replaced, a directory makes the write fail.
TEST(ConvertDirectory, OccupiedNamesAreReplacedOrFailTheirEntry)
{
  ScratchTree scratch;
  const char KEY_FILE[] = "[action_rule]\nprimary=3\n";
  for (const char *name : {"0000000001.conf", "0000000002.conf", "0000000003.conf"})
    harness::write_file(scratch / (std::string("src/") + name), KEY_FILE);
  // The entry inside keeps this directory from being empty, so it cannot simply be removed or
  // replaced by a file.
  harness::make_dir(scratch / "dst/0000000002.conf/inside");
  ASSERT_EQ(symlink("nowhere", (scratch / "dst/0000000003.conf").c_str()), 0);

  const std::string source = scratch / "src/0000000002.conf";
  const std::string target = scratch / "dst/0000000002.conf";
  EXPECT_EQ(pass(scratch, "src", "dst", CONVERSION_MODE_RULES),
            "Failed to copy file '" + source + "' to '" + target + "'\n");
  EXPECT_EQ(harness::read_file(scratch / "dst/0000000001.conf"), KEY_FILE);
  EXPECT_EQ(harness::read_file(scratch / "dst/0000000003.conf"), KEY_FILE);
  struct stat st;
  // lstat looks at the name itself; stat would follow a surviving link and hide that it was never
  // replaced.
  ASSERT_EQ(lstat((scratch / "dst/0000000003.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(harness::list_dir(target), std::vector<std::string>{"inside"});
  EXPECT_EQ(harness::list_dir(scratch / "dst").size(), 3u) << "no temporary file is left";
}

TEST(ConvertDirectory, EntryFailuresPrintTheirChains)
{
  struct Case {
    const char *name;
    std::string content;  // empty: a subdirectory
    // The word load is a marker, replaced below once the source path exists and GLib can be asked
    // for its message.
    std::string expected;  // %S stands for the source path
  };
  const std::vector<Case> cases = {
      {"rejected", UNKNOWN_RECIPIENT,
       "No matching template id for 'com.trelvo.recipient.pigeon'\n"
       "Failed to convert file '%S'\nFailed to convert file %S\n"},
      {"garbage", std::string("\x01\x02 not a key file\n", 19), "load"},
      {"subdir", "", "load"},
  };
  for (const auto &c : cases) {
    ScratchTree scratch;
    std::string source = scratch / (std::string("src/") + c.name);
    if (c.content.empty())
      harness::make_dir(source);
    else
      harness::write_file(source, c.content);
    std::string expected = c.expected;
    if (expected == "load")
      expected = "Failed to load conf '%S', error: " + escaped_for_display(glib_load_error(source)) +
                 "\nFailed to convert file %S\n";
    // The rejected case holds the marker twice, hence the loop. It ends only because the inserted
    // path does not itself contain %S.
    for (size_t at; (at = expected.find("%S")) != std::string::npos;)
      expected.replace(at, 2, source);

    EXPECT_EQ(pass(scratch, "src", "dst", CONVERSION_MODE_RECIPIENTS), expected)
        << c.name;
    EXPECT_EQ(harness::list_dir(scratch / "dst"), std::vector<std::string>{}) << c.name;
  }
}

TEST(ConvertDirectory, UncreatableTargetFailsEachEntryAtItsWrite)
{
  ScratchTree scratch;
  harness::write_file(scratch / "src/0000000001.conf",
                      "[action_configuration]\naction_template_id=x\nnice_name=n\n[parameters]\n");
  // A regular file as the parent makes directory creation fail even for root, which a permission
  // bit would not.
  harness::write_file(scratch / "blocker", "a file where a directory should be");
  std::string out = pass(scratch, "src", "blocker/dst", CONVERSION_MODE_ACTION_CONFIGURATIONS);
  // rfind with position 0 can match only at the start, so this is a prefix test and later messages
  // are left open.
  EXPECT_EQ(out.rfind("Failed to create directory '" + scratch / "blocker/dst" + "'\n", 0), 0u)
      << out;
}
