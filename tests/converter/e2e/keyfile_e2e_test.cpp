// The real cueplan-upgrade on trees of recipients and action configurations,
// with the device's parameter store laid at /etc/device/parameters.conf.
#include "../template_cases.h"
#include "harness.h"

#include <cstdio>
#include <functional>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

using harness::EtcOverlay;

namespace {

const char PROGRESS[] = "Converting action and recipient configurations to version 1\n";
// The storage upgrade runs on every start; these trees have no rules to upgrade.
#define NO_SYSTEM_RULES "Failed to open directory: '/etc/cueplan/system/rules'"
// Adjacent literals join into one string: the user directory is reported before the system one,
// and neither message ends in a newline, so they run together in the output.
const char NO_RULES[] = "Failed to open directory: '/etc/cueplan/user/1/rules'" NO_SYSTEM_RULES;
const char STORE[] = "device/parameters.conf";

// Pads to ten digits, so 7 gives 0000000007.conf.
std::string
numbered(int number)
{
  char name[32];
  snprintf(name, sizeof name, "%010d.conf", number);
  return name;
}

// Expects user and group to carry the same number. The ASSERT returns from this helper alone, so
// after a missing file the calling test goes on.
void
expect_private_file(const EtcOverlay &etc, const std::string &relative, uid_t owner)
{
  struct stat st;
  ASSERT_EQ(stat(etc.etc(relative).c_str(), &st), 0) << relative;
  EXPECT_EQ(st.st_mode & 07777, 0600u) << relative;
  EXPECT_EQ(st.st_uid, owner) << relative;
  EXPECT_EQ(st.st_gid, owner) << relative;
}

// The relocation of the continuous recording finds no user version 1
// directory DIR when the tree had nothing to convert into it.
std::string
no_relocation(const std::string &dir)
{
  // The tests expect one directory at most to be named: configurations when the user tree had none
  // to convert, even if it had no rules either, and rules when it had configurations but no rules.
  const std::string path = "/etc/cueplan/user/1/" + dir;
  return "Failed to read directory '" + path + "' :Error opening directory \xE2\x80\x9C" + path +
         "\xE2\x80\x9D: No such file or directory\n";
}

std::string
failed_file(const std::string &path)
{
  return "Failed to convert file '" + path + "'\nFailed to convert file " + path + "\n";
}

// The address is all the mail data in this version 0 recipient; sender, server and login come from
// the parameter store, so it cannot convert without one.
const char MAIL_RECIPIENT[] =
    "[recipient]\ntemplate_id=com.trelvo.recipient.smtp\nnice_name=Desk\n[parameters]\n"
    "address=desk@example.com\n";
const char MAIL_NOTIFICATION[] =
    "[action_configuration]\naction_template_id=com.trelvo.action.notification.smtp\n"
    "nice_name=Mail\n[parameters]\naddress=a@example.com\nsubject=s\nmessage=m\n";
// MAIL_SETTINGS after a comment that makes the store SIZE bytes long.
std::string
padded_mail_settings(size_t size)
{
  std::string settings = MAIL_SETTINGS;
  // The 2 stands for the leading # and the newline: with settings of 300 bytes, a SIZE of 1048576
  // gives 1048274 x's, and 1 + 1048274 + 1 + 300 is 1048576 again. SIZE must be at least two more
  // than the settings, or the unsigned subtraction wraps to a huge count.
  return "#" + std::string(size - settings.size() - 2, 'x') + "\n" + settings;
}

// Converts whatever state the store is in, so it can show that failures of the mail files do not
// stop the others.
const char TCP_RECIPIENT[] =
    "[recipient]\ntemplate_id=com.trelvo.recipient.tcp\nnice_name=Panel\n[parameters]\n"
    "host=h\nport=1\nqos=0\n";

}  // namespace

TEST(KeyFileConversion, EveryKindAndTemplateConverts)
{
  EtcOverlay etc;
  etc.write(STORE, MAIL_SETTINGS);
  // A user rule makes the run create user/1/rules, so the expected output names the system rules
  // alone as missing.
  etc.write("cueplan/user/rules/0000000001.conf", "[action_rule]\nprimary=1\nid=1\n");
  // Keeps pointers into TEMPLATE_CASES, so the loop below must bind each case by reference; the
  // address of a copy would dangle after its iteration.
  std::vector<std::pair<std::string, const TemplateCase *>> written;
  int number = 1;
  for (const TemplateCase &c : TEMPLATE_CASES) {
    // The continuous recording goes to the legacy tree: the user tree's is
    // moved into the system tree, which is another test's business.
    std::string tree = std::string(c.name).find("continuous") != std::string::npos ? "legacy" : "user";
    std::string dir = c.kind == CaseKind::recipient ? "/recipients/" : "/configurations/";
    // One counter serves both kinds and both trees, so no two cases share a file name.
    std::string name = numbered(number++);
    etc.write("cueplan/" + tree + dir + name, c.v0);
    written.emplace_back("cueplan/" + tree + "/1" + dir + name, &c);
  }

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.exit_status, 0);
  // A template that failed to convert would add its messages here, so the exact match also shows
  // that none did.
  EXPECT_EQ(result.out, std::string(PROGRESS) + NO_SYSTEM_RULES);
  for (const auto &[path, c] : written) {
    ASSERT_TRUE(harness::exists(etc.etc(path))) << c->name;
    EXPECT_EQ(etc.read(path), c->v1) << c->name;
    // Version 1 files may hold passwords: private to the service's user.
    expect_private_file(etc, path, 147);
  }
  // Rule files hold no secrets and keep the usual mode and owner.
  struct stat st;
  ASSERT_EQ(stat(etc.etc("cueplan/user/1/rules/0000000001.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  for (const char *old : {"cueplan/user/recipients", "cueplan/user/configurations",
                          "cueplan/legacy/configurations"})
    EXPECT_EQ(harness::list_dir(etc.etc(old)), std::vector<std::string>{}) << old;
}

TEST(KeyFileConversion, PopBeforeSmtpMovesTheAccountToPop)
{
  EtcOverlay etc;
  // Covers the syntax of the store as well: lines end in CRLF, the second UsePOP overrides the
  // first, an empty port is a value and not a missing name, and Password=pop=secret splits at the
  // first equals sign.
  etc.write(STORE,
            "root.SMTP.FromEmail=cam@example.com\r\n"
            "root.SMTP.MailServer1=smtp.example.com\r\n"
            "root.SMTP.MailServerPort1=\r\n"
            "root.SMTP.Authentication.A1.UsePOP=no\r\n"
            "root.SMTP.Authentication.A1.UsePOP=true\r\n"
            "root.SMTP.Authentication.A1.POPServer=pop.example.com\r\n"
            "root.SMTP.Authentication.A1.UserName=cam\r\n"
            "root.SMTP.Authentication.A1.Password=pop=secret\r\n"
            "root.Network.QoS.Class3.DSCP=0\r\n");
  etc.write("cueplan/user/recipients/0000000001.conf", MAIL_RECIPIENT);

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.out, PROGRESS + no_relocation("configurations") + NO_RULES);
  // The SMTP login and password stay empty because cam and its password move to the POP keys. The
  // port 110 is supplied by the conversion, as the store names no POP port.
  EXPECT_EQ(etc.read("cueplan/user/1/recipients/0000000001.conf"),
            "[recipient]\nnice_name=Desk\ntemplate_id=com.trelvo.recipient.smtp\n\n"
            "[parameters]\nemail_to=desk@example.com\nemail_from=cam@example.com\n"
            "host=smtp.example.com\nport=\nlogin=\npassword=\npop_host=pop.example.com\n"
            "pop_port=110\npop_login=cam\npop_password=pop=secret\nqos=0\nencryption=none\n"
            "validate_server_cert=0\n");
}

TEST(KeyFileConversion, UnreadableMailSettingsStopEveryMailConversion)
{
  // A store that cannot be read at all fails on the first name asked for, root.SMTP.FromEmail. The
  // store that lacks only UsePOP gets past that one and fails on the missing name.
  const struct {
    const char *name;
    std::function<void(const EtcOverlay &)> lay_store;
    const char *first_failure;
  } cases[] = {
      {"no store",
       [](const EtcOverlay &etc) {
         // An opaque directory hides whatever the host may have there.
         harness::make_dir(etc.etc("device"));
         // The overlay file system lets a directory with this attribute hide the one below it. The
         // value is the single byte y without a terminator, hence the length 1.
         ASSERT_EQ(setxattr(etc.etc("device").c_str(), "trusted.overlay.opaque", "y", 1, 0), 0);
       },
       "root.SMTP.FromEmail"},
      {"store unreadable", [](const EtcOverlay &etc) { harness::make_dir(etc.etc(STORE)); },
       "root.SMTP.FromEmail"},
      {"a name missing",
       [](const EtcOverlay &etc) {
         std::string store = MAIL_SETTINGS;
         // The name is 34 characters long, so 39 removes it with the next five. The count depends
         // on the value MAIL_SETTINGS gives this name: another length there would leave a remnant
         // or cut into the next line.
         store.erase(store.find("root.SMTP.Authentication.A1.UsePOP"), 39);
         etc.write(STORE, store);
       },
       "root.SMTP.Authentication.A1.UsePOP"},
      // Neither waited on nor read: a FIFO, a device, a store past 1 MiB.
      {"a FIFO",
       [](const EtcOverlay &etc) {
         harness::make_dir(etc.etc("device"));
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
         // a plain open would hang the run.
         ASSERT_EQ(mkfifo(etc.etc(STORE).c_str(), 0644), 0);
       },
       "root.SMTP.FromEmail"},
      {"a link to a device",
       [](const EtcOverlay &etc) {
         harness::make_dir(etc.etc("device"));
         // This device has no end of file, so a reader that waits for one would not finish.
         ASSERT_EQ(symlink("/dev/zero", etc.etc(STORE).c_str()), 0);
       },
       "root.SMTP.FromEmail"},
      {"one byte too large",
       [](const EtcOverlay &etc) { etc.write(STORE, padded_mail_settings(1024 * 1024 + 1)); },
       "root.SMTP.FromEmail"},
  };
  for (const auto &c : cases) {
    EtcOverlay etc;
    c.lay_store(etc);
    etc.write("cueplan/user/recipients/0000000001.conf", MAIL_RECIPIENT);
    etc.write("cueplan/user/configurations/0000000001.conf", MAIL_NOTIFICATION);
    etc.write("cueplan/legacy/recipients/0000000001.conf", TCP_RECIPIENT);

    auto result = etc.run_upgrade();
    std::string failure = std::string("Failed to read parameter '") + c.first_failure + "'\n";
    // The store failure is printed once for each of the two mail files, the recipient first. The
    // action fails on the recipient part it contains, which adds the line without version numbers.
    // The tcp recipient adds nothing.
    EXPECT_EQ(result.out,
              PROGRESS + failure + "Failed to convert smtp recipient from version 0 to 1\n" +
                  failed_file("/etc/cueplan/user/recipients/0000000001.conf") + failure +
                  "Failed to convert smtp recipient\n"
                  "Failed to convert smtp notification action from version 0 to 1\n" +
                  failed_file("/etc/cueplan/user/configurations/0000000001.conf") +
                  no_relocation("rules") + NO_RULES)
        << c.name;
    // Nothing half-converted is left behind; the rest converts.
    EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/recipients")), std::vector<std::string>{});
    // This directory is made even though its only file fails, which is why the relocation above
    // misses rules and not configurations.
    EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/configurations")),
              std::vector<std::string>{});
    EXPECT_EQ(etc.read("cueplan/legacy/1/recipients/0000000001.conf"),
              "[recipient]\nnice_name=Panel\ntemplate_id=com.trelvo.recipient.tcp\n\n"
              "[parameters]\nhost=h\nport=1\nqos=0\n");
  }
}

TEST(KeyFileConversion, AStoreOfOneMebibyteIsRead)
{
  EtcOverlay etc;
  // The boundary itself: 1048576 bytes are accepted here, while the test above has 1048577
  // refused.
  etc.write(STORE, padded_mail_settings(1024 * 1024));
  etc.write("cueplan/user/recipients/0000000001.conf", MAIL_RECIPIENT);

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.out, PROGRESS + no_relocation("configurations") + NO_RULES);
  EXPECT_TRUE(harness::exists(etc.etc("cueplan/user/1/recipients/0000000001.conf")));
}

TEST(KeyFileConversion, FailedEntriesLeaveNoFileAndShowNoSecret)
{
  EtcOverlay etc;
  // Fails after its destination and image settings were converted.
  etc.write("cueplan/user/configurations/0000000001.conf",
            "[action_configuration]\naction_template_id=com.trelvo.action.send_images.ftp\n"
            "nice_name=n\n[parameters]\nhost=h\nport=21\nlogin=l\npassword=hunter2\n"
            "upload_path=/\npassive=1\ntemporary=0\nqos=0\nfilename=f\npost_duration=1\n"
            "max_sequence_number=1\nstream_options=\npre_duration=1\nmax_images=1\n"
            "as_long_as_active=0\n");
  // The byte E9 begins a three-byte UTF-8 sequence, but the letter r follows it, so the value is
  // invalid.
  etc.write("cueplan/user/recipients/0000000001.conf",
            "[recipient]\ntemplate_id=com.trelvo.recipient.ftp\nnice_name=n\n[parameters]\n"
            "password=hunt\xe9r2\n");

  auto result = etc.run_upgrade();
  // Recipients are converted before configurations, whatever order the test writes them in. The
  // literal is split before create_folder because its c is a hexadecimal digit and would be read
  // as part of the escape in front of it.
  EXPECT_EQ(result.out,
            std::string(PROGRESS) +
                "Failed to get key 'password' from group 'parameters': value is not valid UTF-8\n"
                "Failed to convert ftp recipient from version 0 to 1\n" +
                failed_file("/etc/cueplan/user/recipients/0000000001.conf") +
                "Failed to get key 'create_folder' from group 'parameters': Key file does not "
                "have key \xE2\x80\x9C" "create_folder\xE2\x80\x9D in group "
                "\xE2\x80\x9Cparameters\xE2\x80\x9D\n"
                "Failed to convert send images ftp action from version 0 to 1\n" +
                failed_file("/etc/cueplan/user/configurations/0000000001.conf") +
                no_relocation("rules") + NO_RULES);
  // Both passwords begin with hunt, the valid one and the one with the broken byte, so a single
  // search covers the two.
  EXPECT_EQ(result.out.find("hunt"), std::string::npos);
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/recipients")), std::vector<std::string>{});
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/configurations")),
            std::vector<std::string>{});
}

// GLib returns text beside its error for these values: converting that text
// would write a different value, so each file fails and nothing is written.
TEST(KeyFileConversion, ValuesGLibCannotInterpretFailTheirFile)
{
  EtcOverlay etc;
  etc.write("cueplan/user/recipients/0000000001.conf",
            "[recipient]\ntemplate_id=com.trelvo.recipient.tcp\nnice_name=bad\\zvalue\n"
            "[parameters]\nhost=h\nport=1\nqos=0\n");
  // After the C++ escapes, the login line in the file ends in a single backslash with nothing left
  // to escape.
  etc.write("cueplan/legacy/recipients/0000000001.conf",
            "[recipient]\ntemplate_id=com.trelvo.recipient.ftp\nnice_name=n\n[parameters]\n"
            "password=p\npassive=1\ntemporary=0\nlogin=trailing\\\nupload_path=/\nqos=0\n"
            "host=h\nport=21\n");
  etc.write("cueplan/legacy/configurations/0000000001.conf",
            "[action_configuration]\naction_template_id=\\q\nnice_name=n\n[parameters]\n");

  auto result = etc.run_upgrade();
  // The recipients of both trees come before the configurations. The relocation misses
  // user/1/configurations because the only configuration lies in the legacy tree.
  EXPECT_EQ(result.out,
            std::string(PROGRESS) + harness::uninterpretable_key("nice_name", "recipient") +
                "Failed to get value for parameter 'nice_name' in group 'recipient'\n"
                "common rc validation failed\n" +
                failed_file("/etc/cueplan/user/recipients/0000000001.conf") +
                harness::uninterpretable_key("login") +
                "Failed to convert ftp recipient from version 0 to 1\n" +
                failed_file("/etc/cueplan/legacy/recipients/0000000001.conf") +
                "Failed to find key 'action_template_id' in group 'action_configuration'\n" +
                failed_file("/etc/cueplan/legacy/configurations/0000000001.conf") +
                no_relocation("configurations") + NO_RULES);
  for (const char *dir : {"cueplan/user/1/recipients", "cueplan/legacy/1/recipients",
                          "cueplan/legacy/1/configurations"})
    EXPECT_EQ(harness::list_dir(etc.etc(dir)), std::vector<std::string>{}) << dir;
  // A file that cannot be interpreted does not hold back the run: its old copy is removed too,
  // unlike in the ownership test below, where nothing is committed.
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/legacy/recipients")), std::vector<std::string>{});
}

TEST(KeyFileConversion, FilesTakeTheOwnerOfAnExistingDirectory)
{
  EtcOverlay etc;
  etc.write("cueplan/user/recipients/0000000001.conf", TCP_RECIPIENT);
  // The directory must exist before the run with an owner other than the usual 147, or the test
  // could not tell which of the two the file took.
  harness::make_dir(etc.etc("cueplan/user/1/recipients"));
  ASSERT_EQ(chown(etc.etc("cueplan/user/1/recipients").c_str(), 1234, 1234), 0);

  auto result = etc.run_upgrade();
  EXPECT_EQ(result.out, PROGRESS + no_relocation("configurations") + NO_RULES);
  expect_private_file(etc, "cueplan/user/1/recipients/0000000001.conf", 1234);
}

// An owner that cannot be given (a user namespace that maps only root has
// no 147) leaves the service without its configuration: the run is not
// committed and the old files stay, whether the file or the directory could
// not be given. A directory the run made is taken away again, so that a
// run that can give it makes it anew.
harness::RunResult
run_mapping_only_root(const EtcOverlay &etc)
{
  // Freed when the function returns. The path starts from this source's own location, so __FILE__
  // must be valid from the directory the test runs in.
  g_autofree gchar *here = g_path_get_dirname(__FILE__);
  std::string overlay = std::string(here) + "/../../../testbed/with-etc-overlay";
  // The overlay is set up inside the new user namespace, which maps root and no other id, so a
  // chown to 147 fails there.
  return harness::run(harness::upgrade_under(
      {"unshare", "--user", "--map-root-user", "--", overlay, etc.scratch()}));
}

TEST(KeyFileConversion, OwnershipThatCannotBeSetKeepsTheOldFiles)
{
  EtcOverlay etc;
  etc.write("cueplan/user/recipients/0000000001.conf", TCP_RECIPIENT);
  std::string dir = etc.etc("cueplan/user/1/recipients");
  harness::make_dir(dir);
  ASSERT_EQ(chown(dir.c_str(), 147, 147), 0);
  // Root of the namespace has no power over a directory whose owner is not mapped. Without write
  // permission for everyone the run could not create the file and would fail before the chown
  // under test.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);

  auto result = run_mapping_only_root(etc);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  // No relocation message is expected: a run that is not committed does not get that far, while
  // the storage upgrade still runs and prints NO_RULES.
  EXPECT_EQ(result.out, std::string(PROGRESS) +
                            "Failed to set ownership on file "
                            "'/etc/cueplan/user/1/recipients/0000000001.conf'\n" +
                            harness::NOT_STORED + NO_RULES);
  EXPECT_EQ(etc.read("cueplan/user/recipients/0000000001.conf"), TCP_RECIPIENT);
  EXPECT_EQ(harness::list_dir(dir), std::vector<std::string>{});

  // The version 1 directories the run creates.
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  const char RULE[] = "[action_rule]\nprimary=1\nid=1\n";
  etc.write("cueplan/user/rules/0000000001.conf", RULE);
  // An empty directory is enough to make the run try for its version 1 counterpart, so all three
  // kinds appear in the messages below.
  harness::make_dir(etc.etc("cueplan/user/configurations"));
  const std::string unowned =
      "Failed to set ownership on directory '/etc/cueplan/user/1/recipients'\n"
      "Failed to set ownership on directory '/etc/cueplan/user/1/configurations'\n"
      "Failed to set ownership on directory '/etc/cueplan/user/1/rules'\n";
  // The second run must print and leave the same as the first, which shows that the first took its
  // directories away again and kept the old files.
  for (int run = 0; run < 2; run++) {
    result = run_mapping_only_root(etc);
    EXPECT_EQ(result.out, PROGRESS + unowned + harness::NOT_STORED + NO_RULES) << run;
    EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1")), std::vector<std::string>{}) << run;
    EXPECT_EQ(etc.read("cueplan/user/rules/0000000001.conf"), RULE) << run;
  }
}
