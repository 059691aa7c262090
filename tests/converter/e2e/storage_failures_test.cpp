// A full or failing disk loses nothing. One call of a run over the mixed tree
// of the power-cut tests fails (strace), at each step that stores something:
// a conversion that cannot store its files is not committed and keeps every
// old file; an old file that cannot be removed keeps the removal for the
// next run. Normal runs then end exactly like an uninterrupted one.
#include "crash_tree.h"
#include "harness.h"

#include <fstream>
#include <gtest/gtest.h>
#include <regex>

using harness::EtcOverlay;

namespace {

// A version 1 directory left by an earlier conversion: the purge empties it.
const char STALE[] = "cueplan/legacy/1/recipients/0000000007.conf";
const char *const OLD_DIRECTORIES[] = {
    "cueplan/user/configurations",   "cueplan/user/rules",   "cueplan/user/recipients",
    "cueplan/legacy/configurations", "cueplan/legacy/rules", "cueplan/legacy/recipients",
};

void
lay_out(const EtcOverlay &etc)
{
  lay_out_crash_tree(etc);
  etc.write(STALE, "[recipient]\nnice_name=Stale\n");
}

// What the old directories of TREE hold.
CueplanTree
old_files(const CueplanTree &tree)
{
  CueplanTree old;
  for (const auto &[path, entry] : tree)
    for (const char *dir : OLD_DIRECTORIES)
      if (path.rfind(std::string(dir) + "/", 0) == 0)
        old[path] = entry;
  return old;
}

// The regular files in the version 1 directories.
std::vector<std::string>
version_1_files(const EtcOverlay &etc)
{
  auto found = harness::run({"find", etc.etc("cueplan/user/1"), etc.etc("cueplan/legacy/1"),
                             "-type", "f"});
  std::vector<std::string> files;
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);)
    files.push_back(line);
  return files;
}

struct StorageFailure {
  const char *step;
  const char *call;
  const char *traced;  // a text of the traced line of the first call that fails
  const char *error;
  const char *message;  // a line the failing run prints
  bool committed;       // whether the conversion still took the old files away
};

// Which invocation of FAILURE's call is the first whose traced line holds its
// text; 0 when none is.
int
invocation_of(const StorageFailure &failure)
{
  EtcOverlay etc;
  lay_out(etc);
  const std::string trace = etc.scratch() + "/trace";
  etc.run_program(harness::upgrade_under({"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq",
                                          "-yy", "-o", trace, "-e",
                                          std::string("trace=") + failure.call}));
  std::ifstream lines(trace);
  int invocation = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(std::string(failure.call) + "(", 0) != 0)
      continue;
    ++invocation;
    if (line.find(failure.traced) != std::string::npos)
      return invocation;
  }
  return 0;
}

}  // namespace

TEST(StorageFailures, NothingIsLostAndTheNextRunsEndAsUsual)
{
  const StorageFailure failures[] = {
      {"a version 1 directory cannot be created", "mkdirat", ".recipients.new", "ENOSPC",
       "Failed to create directory '/etc/cueplan/user/1/recipients'\n", false},
      {"a version 1 file cannot be written", "write", "/etc/cueplan/user/1/configurations/",
       "ENOSPC", "Failed to write output keyfile '/etc/cueplan/user/1/configurations/", false},
      {"a rule file cannot be renamed into place", "renameat", "/etc/cueplan/user/1/rules>", "EIO",
       "Failed to copy file '/etc/cueplan/user/rules/", false},
      {"a purge cannot remove a file", "unlinkat", "/etc/cueplan/legacy/1/recipients>", "EIO",
       "Failed to remove file '/etc/cueplan/legacy/1/recipients/0000000007.conf': Input/output "
       "error\n",
       false},
      {"a journal record cannot be made durable", "fsync", ".upgrade-journal>", "EIO",
       "Failed to write upgrade journal '/etc/cueplan/.upgrade-journal': ", false},
      {"an old file cannot be removed", "unlinkat", "/etc/cueplan/user/rules>", "EIO",
       "Failed to remove file '/etc/cueplan/user/rules/", true},
      {"an upgraded event condition cannot be removed", "unlinkat", "/etc/cueplan/user/1/rules>",
       "EIO", "Failed to remove file '/etc/cueplan/user/1/rules/0000000", true},
  };

  EtcOverlay reference;
  lay_out(reference);
  const std::string converted = reference.run_upgrade().out;
  const CueplanTree expected = snapshot(reference);

  for (const StorageFailure &failure : failures) {
    SCOPED_TRACE(failure.step);
    const int invocation = invocation_of(failure);
    ASSERT_GT(invocation, 0) << "no " << failure.call << " of " << failure.traced;
    EtcOverlay etc;
    lay_out(etc);
    const CueplanTree before = old_files(snapshot(etc));
    auto failed = etc.run_program(harness::upgrade_under(
        {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o", "/dev/null", "-e",
         std::string("trace=") + failure.call, "-e",
         std::string("inject=") + failure.call + ":error=" + failure.error +
             ":when=" + std::to_string(invocation)}));
    EXPECT_EQ(failed.exit_status, 0) << failed.err;
    EXPECT_NE(failed.out.find(failure.message), std::string::npos) << failed.out;
    const bool kept = failed.out.find(harness::NOT_STORED) != std::string::npos;
    EXPECT_EQ(kept, !failure.committed) << failed.out;
    if (kept) {
      EXPECT_TRUE(old_files(snapshot(etc)) == before);
      EXPECT_EQ(version_1_files(etc), std::vector<std::string>{});
    }

    // The next start converts again, or completes the removal, and prints
    // nothing but what an uninterrupted run would have printed.
    auto next = etc.run_upgrade();
    EXPECT_EQ(next.out, kept ? converted : "");
    EXPECT_EQ(etc.run_upgrade().out, "");
    EXPECT_TRUE(snapshot(etc) == expected);
  }
}

// A removal left incomplete completes at the next start and converts
// nothing, whatever old files are there then; one placed there later (a
// restored backup) is converted by the start after, never removed unconverted.
TEST(StorageFailures, AnIncompleteRemovalRemovesOnlyWhatItNamed)
{
  const StorageFailure removal = {"", "unlinkat", "/etc/cueplan/user/rules>", "EIO", "", true};
  const int invocation = invocation_of(removal);
  ASSERT_GT(invocation, 0);
  EtcOverlay etc;
  lay_out(etc);
  auto failed = etc.run_program(harness::upgrade_under(
      {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-qq", "-o", "/dev/null", "-e",
       "trace=unlinkat", "-e", "inject=unlinkat:error=EIO:when=" + std::to_string(invocation)}));
  ASSERT_NE(failed.out.find("Failed to remove file '/etc/cueplan/user/rules/"), std::string::npos)
      << failed.out;

  const std::string restored = harness::read_file(std::string(CRASH_TREE) +
                                                  "/cueplan/user/recipients/0000000001.conf");
  etc.write("cueplan/user/recipients/0000000009.conf", restored);
  EXPECT_EQ(etc.run_upgrade().out, "");
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/rules")), std::vector<std::string>{});
  EXPECT_EQ(etc.read("cueplan/user/recipients/0000000009.conf"), restored);
  EXPECT_FALSE(harness::exists(etc.etc("cueplan/.upgrade-journal")));

  EXPECT_EQ(etc.run_upgrade().out, "Converting action and recipient configurations to version 1\n");
  EXPECT_TRUE(harness::exists(etc.etc("cueplan/user/1/recipients/0000000009.conf")));
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/recipients")), std::vector<std::string>{});
}

// A disk that stays full: /etc on a small file system that holds the old
// tree but not the version 1 tree beside it. Every run keeps every old file
// and says so; once space is freed, the next one converts as usual.
TEST(StorageFailures, AFullDiskKeepsEveryOldFileUntilThereIsSpace)
{
  EtcOverlay reference;
  lay_out_crash_tree(reference);
  const std::string converted = reference.run_upgrade().out;

  // One mount namespace for all the runs, so that the small disk outlives
  // each of them; what each run leaves is copied out.
  harness::ScratchDir scratch;
  const char script[] = R"(set -e
scratch=$0 tree=$1 with_etc=$2
shift 2
mkdir "$scratch/disk"
mount -t tmpfs -o size=1m tmpfs "$scratch/disk"
mkdir "$scratch/disk/upper"
cp -a "$tree/." "$scratch/disk/upper/"
# Whatever the old tree leaves free is taken, but for a few pages.
dd if=/dev/zero of="$scratch/disk/filler" bs=4k 2>/dev/null || true
truncate -s -16K "$scratch/disk/filler"
for run in 1 2 3; do
  [ $run = 3 ] && rm "$scratch/disk/filler"
  timeout 60 "$with_etc" "$scratch/disk" "$@" >"$scratch/out$run"
  cp -a "$scratch/disk/upper" "$scratch/after$run"
done
)";
  std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   script, scratch.path(), CRASH_TREE, TESTBED_DIR "/with-etc-overlay"};
  for (const std::string &arg : harness::upgrade_program())
    argv.push_back(arg);
  auto result = harness::run(argv);
  ASSERT_EQ(result.exit_status, 0) << result.err;

  // Messages of a failed write name its temporary file, whose name is random.
  auto output_of = [&](const char *run) {
    static const std::regex temporary("\\.(conf|xml)\\.[A-Za-z0-9]{6}\xE2\x80\x9D");
    return std::regex_replace(harness::read_file(scratch / run), temporary, ".$1.XXXXXX\xE2\x80\x9D");
  };
  const std::string full = output_of("out1");
  EXPECT_NE(full.find(harness::NOT_STORED), std::string::npos) << full;
  EXPECT_NE(full.find("No space left on device"), std::string::npos) << full;
  EXPECT_EQ(output_of("out2"), full);
  const CueplanTree old = old_files(snapshot_of(CRASH_TREE));
  EXPECT_TRUE(old_files(snapshot_of(scratch / "after1")) == old);
  EXPECT_TRUE(snapshot_of(scratch / "after2") == snapshot_of(scratch / "after1"));

  EXPECT_EQ(harness::read_file(scratch / "out3"), converted);
  EXPECT_TRUE(snapshot_of(scratch / "after3") == snapshot(reference));
}

// Every name the file system takes converts: the temporary name of a
// whole-file write fits in NAME_MAX, and the sweep of interrupted writes
// still knows it for what it is.
TEST(StorageFailures, NamesUpToTheLongestConvert)
{
  const std::string recipient = std::string(246, 'r') + "_tcp.conf";  // 255 bytes
  const std::string rule = "0000000009" + std::string(240, 'x') + ".conf";
  const std::string condition = "0000000009_property_" + std::string(231, 'p') + ".xml";
  const std::string tcp =
      harness::read_file(std::string(CRASH_TREE) + "/cueplan/legacy/recipients/0000000001.conf");
  const std::string property = harness::read_file(
      std::string(CRASH_TREE) + "/cueplan/user/rules/0000000002_property_0.xml");
  EtcOverlay etc;
  etc.write("cueplan/user/recipients/" + recipient, tcp);
  etc.write("cueplan/user/rules/" + rule, "[action_rule]\nid=9\n");
  etc.write("cueplan/user/rules/" + condition, property);
  // Left by a rewrite of a rule key file of the longest name.
  const std::string stale = rule.substr(0, 243) + ".conf.a1B2c3";
  etc.write("cueplan/system/rules/" + stale, "half");
  harness::make_dir(etc.etc("cueplan/user/configurations"));

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.out, "Converting action and recipient configurations to version 1\n");
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/recipients")),
            std::vector<std::string>{recipient});
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/rules")),
            (std::vector<std::string>{condition, rule}));
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/rules")), std::vector<std::string>{});
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/rules")), std::vector<std::string>{});
}
