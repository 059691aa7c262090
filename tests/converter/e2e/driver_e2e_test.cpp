/*
 * Runs the upgrade program as a separate process on small trees and checks its exit status, its
 * output and the files it leaves. Most cases lay out a tree in an EtcOverlay and run the program
 * on it as /etc; the --root cases build an image in a scratch directory and pass its path instead.
 * Expected outputs are joined from the constants and helpers below in the order in which the
 * program's passes report, so a changed message or a changed order of passes fails the comparison.
 * Failures inside a tree are expected in the output with exit status 0, while bad arguments give
 * 2.
 */
#include "harness.h"

#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/stat.h>

using harness::EtcOverlay;

namespace {

// A recipient whose template id the converter does not know: its conversion fails with the lines
// of rejected(), whatever else the tree holds.
const char PIGEON[] =
    "[recipient]\ntemplate_id=com.trelvo.recipient.pigeon\nnice_name=Coo\n[parameters]\n";
// Rules are expected at their version 1 place byte for byte, so this text serves as both input and
// expected result.
const char RULE[] = "[action_rule]\nprimary=1\nid=1\n";
// Printed once a conversion starts. An output without it shows that the run found nothing to
// convert.
const char PROGRESS[] = "Converting action and recipient configurations to version 1\n";
// The storage upgrade runs on every start; these trees have neither rules directory.
const char NO_RULES[] = "Failed to open directory: '/etc/cueplan/user/1/rules'"
                        "Failed to open directory: '/etc/cueplan/system/rules'";

std::string
rejected(const std::string &path)
{
  // One failure gives three lines: the reason, then the path with quotes and again without them.
  // The path is the one the program sees, below /etc, not the one in the overlay.
  return "No matching template id for 'com.trelvo.recipient.pigeon'\n"
         "Failed to convert file '" + path + "'\nFailed to convert file " + path + "\n";
}

// The relocation finds no user version 1 configurations directory.
std::string
no_relocation(const std::string &reason)
{
  const std::string dir = "/etc/cueplan/user/1/configurations";
  // The directory appears twice, first in the program's own quotes and then in the typographic
  // quotes of GLib's error text.
  return "Failed to read directory '" + dir + "' :Error opening directory “" + dir + "”: " + reason +
         "\n";
}

// A failed ASSERT leaves only this helper, so a caller looping over directories still checks the
// remaining ones.
void
expect_service_directory(const EtcOverlay &etc, const std::string &relative)
{
  struct stat st;
  ASSERT_EQ(stat(etc.etc(relative).c_str(), &st), 0) << relative;
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << relative;
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so a mode of 02755 fails as
  // well as 0700.
  EXPECT_EQ(st.st_mode & 07777, 0755u) << relative;
  EXPECT_EQ(st.st_uid, 147u) << relative;
  EXPECT_EQ(st.st_gid, 147u) << relative;
}

}  // namespace

// An empty recipients directory, a mere subdirectory among the user configurations and a rule in
// the legacy tree do not start a conversion, together or alone.
TEST(UpgradeRun, NothingDueDoesNothing)
{
  EtcOverlay etc;
  harness::make_dir(etc.etc("cueplan/user/recipients"));
  harness::make_dir(etc.etc("cueplan/user/configurations/leftover-subdir"));
  etc.write("cueplan/legacy/rules/0000000001.conf", RULE);

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  // No progress line, only the storage upgrade's two complaints, which come without line ends.
  EXPECT_EQ(result.out, NO_RULES);
  EXPECT_FALSE(harness::exists(etc.etc("cueplan/user/1")));
  EXPECT_FALSE(harness::exists(etc.etc("cueplan/legacy/1")));
  EXPECT_EQ(etc.read("cueplan/legacy/rules/0000000001.conf"), RULE);
}

// A single entry in the user tree is enough to convert the legacy tree along with it, although the
// legacy rule alone starts nothing in the case above.
TEST(UpgradeRun, OneUserRecipientConvertsBothTreesAndEmptiesOldDirectories)
{
  EtcOverlay etc;
  etc.write("cueplan/user/recipients/pigeon", PIGEON);
  etc.write("cueplan/legacy/rules/0000000001.conf", RULE);
  // A subdirectory is not a regular file: it is reported as a failed entry and left where it is,
  // without holding back the rest of the run.
  harness::make_dir(etc.etc("cueplan/legacy/configurations/subdir"));

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  // Passes report in this order: user recipients, legacy configurations, the relocation, then the
  // storage upgrade. The legacy rule is copied without a message.
  EXPECT_EQ(result.out,
            PROGRESS + rejected("/etc/cueplan/user/recipients/pigeon") +
                "Failed to load conf '/etc/cueplan/legacy/configurations/subdir', error: Not a "
                "regular file\nFailed to convert file /etc/cueplan/legacy/configurations/subdir\n" +
                no_relocation("No such file or directory") + NO_RULES);

  for (const char *dir : {"cueplan/user/1/recipients", "cueplan/legacy/1/configurations",
                          "cueplan/legacy/1/rules"})
    expect_service_directory(etc, dir);
  // Passes whose old directory is missing create nothing.
  EXPECT_FALSE(harness::exists(etc.etc("cueplan/user/1/rules")));
  EXPECT_FALSE(harness::exists(etc.etc("cueplan/legacy/1/recipients")));

  EXPECT_EQ(etc.read("cueplan/legacy/1/rules/0000000001.conf"), RULE);
  // The rejected recipient is removed too: an unknown template id does not keep the old file,
  // unlike the failed write in UnwritableTreeReportsAndExitsZero.
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/recipients")), std::vector<std::string>{});
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/legacy/rules")), std::vector<std::string>{});
  // The subdirectory that stays behind must not start another conversion, which the second run
  // below confirms.
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/legacy/configurations")),
            std::vector<std::string>{"subdir"});

  // The conversion is done: a second run only looks for storage conditions.
  auto again = etc.run_upgrade();
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_EQ(again.out, NO_RULES);
  EXPECT_EQ(etc.read("cueplan/legacy/1/rules/0000000001.conf"), RULE);
}

// Compares positions in a system call trace: version 1 files have to reach the disk before the old
// ones are unlinked, or a power cut between the two could lose both.
TEST(UpgradeRun, VersionOneFilesAreSyncedBeforeOldFilesGo)
{
  EtcOverlay etc;
  // A rule in the user tree starts the conversion by itself, and its file name is what the trace
  // is searched for.
  etc.write("cueplan/user/rules/0000000001.conf", RULE);
  // LeakSanitizer cannot run under ptrace.
  auto result = etc.run_program(harness::upgrade_under(
      {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-e",
       "trace=sync,syncfs,fsync,unlink,unlinkat", "-o", "/dev/stderr"}));
  // The trace goes to /dev/stderr, so result.err holds it in call order, and a smaller offset
  // means an earlier call.
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(etc.read("cueplan/user/1/rules/0000000001.conf"), RULE);
  // Matches the first of sync, syncfs or fsync, so the case does not depend on which of them the
  // program uses.
  size_t synced = result.err.find("sync");
  // Removed relative to the directory, which strace shows by its path.
  size_t removed = result.err.find("/etc/cueplan/user/rules>, \"0000000001.conf\"");
  // Both offsets are checked first because npos is the largest size_t: without this, a trace with
  // a sync but no removal would pass the comparison below.
  ASSERT_NE(synced, std::string::npos) << result.err;
  ASSERT_NE(removed, std::string::npos) << result.err;
  EXPECT_LT(synced, removed) << result.err;
}

// A version 1 tree that cannot be written to does not fail the program: it reports the problem,
// keeps the old files and exits with 0.
TEST(UpgradeRun, UnwritableTreeReportsAndExitsZero)
{
  EtcOverlay etc;
  etc.write("cueplan/user/recipients/pigeon", PIGEON);
  // A file where the version 1 directory should go.
  etc.write("cueplan/user/1", "not a directory");
  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  // The recipient's own rejection is still reported after the directory failure. NOT_STORED then
  // takes the place of the relocation's message, and the storage upgrade runs all the same.
  EXPECT_EQ(result.out, std::string(PROGRESS) +
                            "Failed to create directory '/etc/cueplan/user/1/recipients'\n" +
                            rejected("/etc/cueplan/user/recipients/pigeon") + harness::NOT_STORED +
                            NO_RULES);
  // The same recipient is removed in the second case above; here it stays because the run was not
  // stored.
  EXPECT_EQ(etc.read("cueplan/user/recipients/pigeon"), PIGEON);
}

// --root converts a tree laid out elsewhere, as a backup or a firmware image
// holds it: the parameter store is read below the same root, absolute link
// targets are taken against it, and messages show the real paths. Where it
// lies says nothing of its files: a rule key file stays one in a directory
// whose path holds "property" and "event".
TEST(UpgradeRun, RootConvertsATreeOffline)
{
  harness::ScratchDir scratch;
  harness::make_dir(scratch / "property-event-backup");
  // Gives the subdirectory the path() and / that the lines below use. It only holds a string; the
  // directory itself belongs to scratch.
  struct {
    std::string path() const { return dir; }
    std::string operator/(const std::string &relative) const { return dir + "/" + relative; }
    std::string dir;
  } image{scratch / "property-event-backup"};
  // id comes before primary here, the reverse of RULE, and the result has to keep that order
  // because rules are copied, not written anew.
  const char rule[] = "[action_rule]\nid=1\nprimary=3\n";
  harness::write_file(image / "etc/cueplan/user/rules/0000000001.conf", rule);
  harness::write_file(image / "etc/device/parameters.conf",
                      "root.SMTP.FromEmail=camera@example.com\nroot.SMTP.MailServer1=mail\n"
                      "root.SMTP.MailServerPort1=25\nroot.SMTP.Authentication.A1.UsePOP=no\n"
                      "root.SMTP.Authentication.A1.POPServer=\n"
                      "root.SMTP.Authentication.A1.UserName=u\n"
                      "root.SMTP.Authentication.A1.Password=p\nroot.Network.QoS.Class3.DSCP=0\n");
  harness::write_file(image / "etc/cueplan/shared/mail.conf",
                      "[recipient]\ntemplate_id=com.trelvo.recipient.smtp\nnice_name=Desk\n"
                      "[parameters]\naddress=desk@example.com\n");
  harness::make_dir(image / "etc/cueplan/user/recipients");
  // Followed as it stands, this target would lie in the host's /etc. The nice_name "Desk" in the
  // converted file shows that it was looked up inside the image.
  ASSERT_EQ(symlink("/etc/cueplan/shared/mail.conf",
                    (image / "etc/cueplan/user/recipients/0000000001.conf").c_str()),
            0);

  auto argv = harness::upgrade_program();
  // The added "/." must not show up in the messages, whose expected paths start with the plain
  // image path.
  argv.insert(argv.end(), {"--root", image.path() + "/."});
  auto result = harness::run(argv);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string tree = image.path() + "/etc/cueplan";
  // Only system/rules is missing this time: the converted rule has created user/1/rules, so
  // NO_RULES would not fit.
  EXPECT_EQ(result.out, std::string(PROGRESS) + "Failed to read directory '" + tree +
                            "/user/1/configurations' :Error opening directory “" + tree +
                            "/user/1/configurations”: No such file or directory\n"
                            "Failed to open directory: '" + tree + "/system/rules'");
  EXPECT_EQ(harness::read_file(image / "etc/cueplan/user/1/rules/0000000001.conf"), rule);
  // address becomes email_to, and sender, host, port, login and password come from the image's
  // parameter store, as does qos from DSCP. encryption and validate_server_cert have no source in
  // either file, so the conversion supplies them.
  EXPECT_EQ(harness::read_file(image / "etc/cueplan/user/1/recipients/0000000001.conf"),
            "[recipient]\nnice_name=Desk\ntemplate_id=com.trelvo.recipient.smtp\n\n[parameters]\n"
            "email_to=desk@example.com\nemail_from=camera@example.com\nhost=mail\nport=25\n"
            "login=u\npassword=p\npop_host=\npop_port=\npop_login=\npop_password=\nqos=0\n"
            "encryption=none\nvalidate_server_cert=0\n");
  // The link itself is removed as the old entry.
  EXPECT_EQ(harness::list_dir(image / "etc/cueplan/user/recipients"), std::vector<std::string>{});
}

// Under --root the parameter store is as untrusted as the tree: read below
// the root only, as a regular file, never waited on. One that cannot be read
// so fails every mail parameter, and nothing of the host's store is read.
TEST(UpgradeRun, RootReadsTheParameterStoreOnlyBelowIt)
{
  // Each plant puts something other than a regular file at the store's path; host is a readable
  // store outside the image.
  const struct {
    const char *name;
    std::function<void(const std::string &store, const std::string &host)> plant;
  } cases[] = {
      {"link out of the root",
       [](const std::string &store, const std::string &host) {
         ASSERT_EQ(symlink(host.c_str(), store.c_str()), 0);
       }},
      {"absolute link, taken against the root",
       [](const std::string &store, const std::string &) {
         // No host.conf exists in the image's etc/device, so against the root this link leads
         // nowhere.
         ASSERT_EQ(symlink("/etc/device/host.conf", store.c_str()), 0);
       }},
      {"FIFO", [](const std::string &store,
                  const std::string &) { ASSERT_EQ(mkfifo(store.c_str(), 0600), 0); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    harness::ScratchDir scratch;
    const std::string host = scratch / "host.conf";
    // This address occurs nowhere in the image, so finding it in the output would mean that the
    // host's file was read.
    harness::write_file(host, "root.SMTP.FromEmail=host-secret@example.com\n");
    harness::make_dir(scratch / "image/etc/device");
    c.plant(scratch / "image/etc/device/parameters.conf", host);
    harness::write_file(scratch / "image/etc/cueplan/user/recipients/0000000001.conf",
                        "[recipient]\ntemplate_id=com.trelvo.recipient.smtp\nnice_name=Desk\n"
                        "[parameters]\naddress=desk@example.com\n");
    auto argv = harness::upgrade_program();
    // Put in front of the program, so that a run blocked on opening the FIFO, which has no writer,
    // ends with status 124 instead of hanging the test.
    argv.insert(argv.begin(), {"timeout", "30"});
    argv.insert(argv.end(), {"--root", scratch / "image"});
    auto result = harness::run(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Searched for rather than compared whole, since the output also holds other messages that are
    // not the point of this case.
    EXPECT_NE(result.out.find("Failed to read parameter 'root.SMTP.FromEmail'\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("host-secret"), std::string::npos);
  }
}

// Wrong usage exits with 2, prints nothing on standard output and explains itself on standard
// error. An unusable root also gives 2, but without the usage line, as the arguments themselves
// were well formed.
TEST(UpgradeRun, CommandLine)
{
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, "cueplan-upgrade " CUEPLAN_VERSION "\n", ""},
      {{"--bogus"}, 2, "",
       "cueplan-upgrade: unrecognized argument '--bogus'\n"
       "Usage: cueplan-upgrade [--root DIR] [--help] [--version]\n"},
      {{"--root"}, 2, "",
       "cueplan-upgrade: option '--root' requires an argument\n"
       "Usage: cueplan-upgrade [--root DIR] [--help] [--version]\n"},
      {{"--root=/nonexistent"}, 2, "",
       "cueplan-upgrade: cannot use '/nonexistent' as the root: No such file or directory\n"},
  };
  for (const auto &c : cases) {
    auto argv = harness::upgrade_program();
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto result = harness::run(argv);
    EXPECT_EQ(result.exit_status, c.status) << c.arguments[0];
    EXPECT_EQ(result.out, c.out) << c.arguments[0];
    EXPECT_EQ(result.err, c.err) << c.arguments[0];
  }
  auto argv = harness::upgrade_program();
  argv.push_back("--help");
  auto help = harness::run(argv);
  EXPECT_EQ(help.exit_status, 0);
  // rfind with position 0 can match only at the very start, so this checks that the help begins
  // with the usage line and leaves the text after it free to change.
  EXPECT_EQ(help.out.rfind("Usage: cueplan-upgrade [--root DIR] [--help] [--version]\n", 0), 0u);
  EXPECT_NE(help.out.find("--root DIR"), std::string::npos);
}
