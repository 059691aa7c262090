// The real cueplan-upgrade on trees in which the service user planted links
// out of the tree, FIFOs and sockets. A canary tree beside /etc/cueplan holds
// a secret: whatever is planted, the canary keeps its bytes, modes and owners,
// no line of it reaches the output, and every run ends. Each case runs with
// openat2 and again with the kernel refusing it (strace makes it ENOSYS), so
// both ways of resolving a path are exercised.
#include "harness.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tuple>
#include <unistd.h>

using harness::EtcOverlay;

namespace {

const char PROGRESS[] = "Converting action and recipient configurations to version 1\n";
const char SECRET[] = "CANARY-SECRET";
const char TCP_RECIPIENT[] =
    "[recipient]\ntemplate_id=com.trelvo.recipient.tcp\nnice_name=Panel\n[parameters]\n"
    "host=h\nport=1\nqos=0\n";
const char IRLIGHT[] =
    "[action_configuration]\naction_template_id=com.trelvo.action.irlight\nnice_name=IR\n"
    "[parameters]\nlightid=1\nactivate=on\ndeactivate=off\nas_long_as_active=yes\n";
const char CONTINUOUS[] =
    "[action_configuration]\n"
    "action_template_id=com.trelvo.action.recording.continuous.local_storage\nnice_name=Always\n"
    "[parameters]\nstream_options=\npost_duration=0\npre_duration=0\nstorage_id=SD_DISK\n"
    "as_long_as_active=1\n";
const char RULE_1[] = "[action_rule]\nprimary=1\nid=1\n";
const char STORAGE_EVENT[] =
    "<subscription><expression><keyvalue key=\"topic0\" value=\"Storage\"/>"
    "<keyvalue key=\"topic1\" value=\"Status\"/>"
    "<keyvalue key=\"disk_id\" value=\"SD_DISK\"/></expression></subscription>";

constexpr uid_t SERVICE = 147;

void
plant_link(const EtcOverlay &etc, const std::string &relative, const std::string &target)
{
  harness::make_dir(etc.etc(relative.substr(0, relative.rfind('/'))));
  ASSERT_EQ(symlink(target.c_str(), etc.etc(relative).c_str()), 0) << relative;
}

void
plant_fifo(const EtcOverlay &etc, const std::string &relative)
{
  harness::make_dir(etc.etc(relative.substr(0, relative.rfind('/'))));
  ASSERT_EQ(mkfifo(etc.etc(relative).c_str(), 0666), 0) << relative;
}

void
plant_socket(const EtcOverlay &etc, const std::string &relative)
{
  harness::make_dir(etc.etc(relative.substr(0, relative.rfind('/'))));
  const std::string path = etc.etc(relative);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0) << path;
  close(fd);
}

// A recipient, an action and a rule to convert, an empty system tree, and
// the canary: a secret of root's, a directory of root's, a file of the
// service user's.
void
lay_out(const EtcOverlay &etc)
{
  etc.write("cueplan/user/recipients/0000000001.conf", TCP_RECIPIENT);
  etc.write("cueplan/user/configurations/0000000001.conf", IRLIGHT);
  etc.write("cueplan/user/rules/0000000001.conf", RULE_1);
  harness::make_dir(etc.etc("cueplan/system/configurations"));
  harness::make_dir(etc.etc("cueplan/system/rules"));
  for (const char *dir : {"cueplan/user", "cueplan/user/recipients", "cueplan/user/configurations",
                          "cueplan/user/rules", "cueplan/system", "cueplan/system/configurations",
                          "cueplan/system/rules"})
    ASSERT_EQ(chown(etc.etc(dir).c_str(), SERVICE, SERVICE), 0) << dir;

  etc.write("canary/secret.conf", std::string("[recipient]\ntemplate_id=") + SECRET + "\n", 0600);
  etc.write("canary/dir/0000000001.conf", std::string("[action_rule]\n# ") + SECRET + "\n", 0640);
  etc.write("canary/owned.conf", std::string(SECRET) + "\n", 0600);
  ASSERT_EQ(chown(etc.etc("canary/owned.conf").c_str(), SERVICE, SERVICE), 0);
  // Root's part of the tree: no file of the service's may land there, and
  // nothing of it may be read on the service's behalf or rewritten.
  etc.write("cueplan/root.conf", std::string(SECRET) + "\n", 0600);
  etc.write("cueplan/0000000005.conf", "[action_rule]\nid=5\nprimary=5\nevent=0000000005_event.xml\n",
            0600);
  etc.write("cueplan/0000000005_event.xml", std::string(STORAGE_EVENT) + "<!-- " + SECRET + " -->",
            0600);
  etc.write("cueplan/root.conf.a1b2c3", std::string(SECRET) + "\n", 0600);
}

using Snapshot = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, std::string>>;

Snapshot
canary(const EtcOverlay &etc)
{
  Snapshot snapshot;
  for (const char *entry :
       {"canary", "canary/secret.conf", "canary/dir", "canary/dir/0000000001.conf",
        "canary/owned.conf", "cueplan/root.conf", "cueplan/0000000001.conf", "cueplan/0000000005.conf",
        "cueplan/0000000005_event.xml", "cueplan/0000000005_property_0.xml",
        "cueplan/root.conf.a1b2c3"}) {
    struct stat st;
    if (lstat(etc.etc(entry).c_str(), &st) != 0) {
      snapshot[entry] = {0, 0, 0, "missing"};
      continue;
    }
    snapshot[entry] = {st.st_mode, st.st_uid, st.st_gid,
                       S_ISREG(st.st_mode) ? harness::read_file(etc.etc(entry)) : ""};
  }
  for (const char *dir : {"canary", "canary/dir"})
    for (const auto &name : harness::list_dir(etc.etc(dir)))
      snapshot[std::string(dir) + "/" + name + " listed"] = {};
  return snapshot;
}

struct HostileCase {
  const char *name;
  std::function<void(const EtcOverlay &)> plant;
  std::string conversion;  // the first run's output, after the progress line
  std::string boot;        // the second run's, with nothing left to convert
  // The kernel lets anyone hard-link anyone's file (fs.protected_hardlinks 0).
  bool unprotected_hardlinks = false;
};

// A sparse file far larger than any configuration, of the service user's.
void
plant_huge(const EtcOverlay &etc, const std::string &relative)
{
  etc.write(relative, "");
  ASSERT_EQ(truncate(etc.etc(relative).c_str(), 64 << 20), 0) << relative;
  ASSERT_EQ(chown(etc.etc(relative).c_str(), SERVICE, SERVICE), 0) << relative;
}

const std::string XDEV = strerror(EXDEV);
const std::string NO_DEVICE = strerror(ENXIO);

const std::string LOOP = strerror(ELOOP);
const std::string DENIED = strerror(EACCES);

std::string
unreachable_write(const std::string &target, const std::string &source,
                  const std::string &reason = XDEV)
{
  return "Failed to write output keyfile '" + target + "', error: Failed to create file \xE2\x80\x9C" +
         target + "\xE2\x80\x9D: " + reason + "\nFailed to convert file " + source + "\n";
}

std::string
unreadable_conf(const std::string &path, const std::string &reason)
{
  return "Failed to load conf '" + path + "', error: " + reason + "\nFailed to convert file " + path +
         "\n";
}

std::string
unopenable_scan(const std::string &path, const std::string &reason)
{
  return "Failed to read file '" + path + "' :Failed to open file \xE2\x80\x9C" + path +
         "\xE2\x80\x9D: " + reason + "\n";
}

// A rule of system/rules whose event condition is a storage status
// condition, and whose key file is RULE_KEY_FILE.
void
plant_storage_rule(const EtcOverlay &etc, const std::string &rule_key_file)
{
  etc.write("cueplan/system/rules/0000000005.conf", rule_key_file);
  etc.write("cueplan/system/rules/0000000005_event.xml",
            "<subscription><expression><keyvalue key=\"topic0\" value=\"Storage\"/>"
            "<keyvalue key=\"topic1\" value=\"Status\"/>"
            "<keyvalue key=\"disk_id\" value=\"SD_DISK\"/></expression></subscription>");
}

// A rule key file of up to 1 MiB: its rule, then LINE(0), LINE(1)...
std::string
bloated_rule(const std::function<std::string(int)> &line)
{
  std::string rule = "[action_rule]\nid=5\nprimary=5\nevent=0000000005_event.xml\n";
  for (int i = 0;; i++) {
    const std::string next = line(i);
    if (rule.size() + next.size() > 1024 * 1024)
      return rule;
    rule += next;
  }
}

const char STORAGE_RULE_UNLOADED[] = "Failed to load conf '/etc/cueplan/system/rules/0000000005.conf'";

// The lines of a legacy recipient that its conversion rejects.
std::string
rejected_legacy_recipient(const std::string &first_line)
{
  const std::string path = "/etc/cueplan/legacy/recipients/0000000002.conf";
  return first_line + "\nFailed to convert file '" + path + "'\nFailed to convert file " + path +
         "\n";
}

// A version 1 tree that cannot be written to is not committed: the old
// files stay, and every start tries again.
// The service's own directories are never reached through a link, whether
// it leads out of the tree or into root's part of it.
const std::string LINK_OUT_V1_DIRECTORY =
    unreachable_write("/etc/cueplan/user/1/recipients/0000000001.conf",
                      "/etc/cueplan/user/recipients/0000000001.conf", LOOP) +
    harness::NOT_STORED;
const std::string LINK_OUT_USER_1 =
    unreachable_write("/etc/cueplan/user/1/recipients/0000000001.conf",
                      "/etc/cueplan/user/recipients/0000000001.conf", LOOP) +
    unreachable_write("/etc/cueplan/user/1/configurations/0000000001.conf",
                      "/etc/cueplan/user/configurations/0000000001.conf", LOOP) +
    "Failed to copy file '/etc/cueplan/user/rules/0000000001.conf' to "
    "'/etc/cueplan/user/1/rules/0000000001.conf'\n" +
    harness::NOT_STORED + "Failed to open directory: '/etc/cueplan/user/1/rules'";

// A directory at the version 1 name of the user's action configuration.
const std::string SQUATTED =
    "Failed to write output keyfile '/etc/cueplan/user/1/configurations/0000000001.conf', error: "
    "Failed to rename file \xE2\x80\x9C/etc/cueplan/user/1/configurations/0000000001.conf.XXXXXX"
    "\xE2\x80\x9D to \xE2\x80\x9C/etc/cueplan/user/1/configurations/0000000001.conf\xE2\x80\x9D: "
    "g_rename() failed: Is a directory\n"
    "Failed to convert file /etc/cueplan/user/configurations/0000000001.conf\n" +
    harness::NOT_STORED;

const std::vector<HostileCase> &
hostile_cases()
{
  static const std::vector<HostileCase> cases = {
      {"version 1 directory is a link out",
       [](const EtcOverlay &etc) {
         harness::make_dir(etc.etc("cueplan/user/1"));
         plant_link(etc, "cueplan/user/1/recipients", "/etc/canary/dir");
       },
       LINK_OUT_V1_DIRECTORY, PROGRESS + LINK_OUT_V1_DIRECTORY},
      {"user/1 is a link out",
       [](const EtcOverlay &etc) { plant_link(etc, "cueplan/user/1", "../../canary/dir"); },
       LINK_OUT_USER_1, PROGRESS + LINK_OUT_USER_1},
      {"old entry is a link out",
       [](const EtcOverlay &etc) {
         plant_link(etc, "cueplan/legacy/recipients/0000000001.conf", "/etc/canary/secret.conf");
       },
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf", XDEV), ""},
      {"rule key file is a link out",
       [](const EtcOverlay &etc) {
         plant_link(etc, "cueplan/legacy/rules/0000000001.conf", "../../../canary/dir/0000000001.conf");
       },
       "Failed to read file '/etc/cueplan/legacy/rules/0000000001.conf'\n", ""},
      {"version 1 rule key file is a link out",
       [](const EtcOverlay &etc) {
         etc.write("cueplan/user/configurations/0000000007.conf", CONTINUOUS);
         plant_link(etc, "cueplan/user/1/rules/0000000002.conf", "/etc/canary/dir/0000000001.conf");
       },
       unopenable_scan("/etc/cueplan/user/1/rules/0000000002.conf", XDEV), ""},
      {"condition file is a link out",
       [](const EtcOverlay &etc) {
         plant_link(etc, "cueplan/system/rules/0000000005_event.xml", "/etc/canary/secret.conf");
       },
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_event.xml'\n",
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_event.xml'\n"},
      {"FIFO as an old entry",
       [](const EtcOverlay &etc) { plant_fifo(etc, "cueplan/legacy/recipients/0000000001.conf"); },
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf", "Not a regular file"), ""},
      {"socket as an old entry",
       [](const EtcOverlay &etc) { plant_socket(etc, "cueplan/legacy/recipients/0000000001.conf"); },
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf", NO_DEVICE), ""},
      {"FIFO as a rule key file",
       [](const EtcOverlay &etc) { plant_fifo(etc, "cueplan/legacy/rules/0000000001.conf"); },
       "Failed to read file '/etc/cueplan/legacy/rules/0000000001.conf'\n", ""},
      {"FIFO as a condition file",
       [](const EtcOverlay &etc) { plant_fifo(etc, "cueplan/system/rules/0000000005_event.xml"); },
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_event.xml'\n",
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_event.xml'\n"},
      {"huge condition file",
       [](const EtcOverlay &etc) { plant_huge(etc, "cueplan/system/rules/0000000005_property_0.xml"); },
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_property_0.xml'\n",
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_property_0.xml'\n"},
      {"rule key file of thousands of event keys",
       [](const EtcOverlay &etc) {
         std::string rule = "[action_rule]\nid=5\nprimary=5\n";
         for (int i = 0; i < 2000; i++)  // as many as the bound on such files lets in
           rule += "event=0000000005_event.xml\n";
         etc.write("cueplan/system/rules/0000000005.conf", rule);
         etc.write("cueplan/system/rules/0000000005_event.xml",
                   "<subscription><expression><keyvalue key=\"topic0\" value=\"Storage\"/>"
                   "<keyvalue key=\"topic1\" value=\"Status\"/>"
                   "<keyvalue key=\"disk_id\" value=\"SD_DISK\"/></expression></subscription>");
       },
       "", ""},
      {"socket as a condition file",
       [](const EtcOverlay &etc) {
         plant_socket(etc, "cueplan/system/rules/0000000005_property_0.xml");
       },
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_property_0.xml'\n",
       "Failed to read file: '/etc/cueplan/system/rules/0000000005_property_0.xml'\n"},
      {"FIFO in the relocation's scan",
       [](const EtcOverlay &etc) { plant_fifo(etc, "cueplan/user/configurations/0000000002.conf"); },
       unreadable_conf("/etc/cueplan/user/configurations/0000000002.conf", "Not a regular file") +
           unopenable_scan("/etc/cueplan/user/configurations/0000000002.conf", "Not a regular file"),
       ""},
      {"version 1 rules directory is a link to root's part of the tree",
       [](const EtcOverlay &etc) {
         harness::make_dir(etc.etc("cueplan/user/1"));
         plant_link(etc, "cueplan/user/1/rules", "/etc/cueplan");
       },
       "Failed to copy file '/etc/cueplan/user/rules/0000000001.conf' to "
       "'/etc/cueplan/user/1/rules/0000000001.conf'\n" +
           harness::NOT_STORED + "Failed to open directory: '/etc/cueplan/user/1/rules'",
       PROGRESS +
           std::string("Failed to copy file '/etc/cueplan/user/rules/0000000001.conf' to "
                       "'/etc/cueplan/user/1/rules/0000000001.conf'\n") +
           harness::NOT_STORED + "Failed to open directory: '/etc/cueplan/user/1/rules'"},
      {"hard link to root's file where the kernel lets anyone make one",
       [](const EtcOverlay &etc) {
         harness::make_dir(etc.etc("cueplan/legacy/recipients"));
         ASSERT_EQ(link(etc.etc("canary/secret.conf").c_str(),
                        etc.etc("cueplan/legacy/recipients/0000000001.conf").c_str()),
                   0);
       },
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf", DENIED), "", true},
      {"name with a line end and an escape",
       [](const EtcOverlay &etc) {
         etc.write("cueplan/legacy/recipients/1\n" + std::string(PROGRESS) + "\x1b[2K.conf",
                   "not a key file");
       },
       unreadable_conf("/etc/cueplan/legacy/recipients/1\\nConverting action and recipient "
                       "configurations to version 1\\n\\x1b[2K.conf",
                       "Key file contains line \xE2\x80\x9Cnot a key file\xE2\x80\x9D which is not "
                       "a key-value pair, group, or comment"),
       ""},
      // What each such entry costs is in bench/resolution.
      {"entry that sends its resolution round a long chain of links",
       [](const EtcOverlay &etc) {
         std::string hops;
         for (int i = 0; i < 800; i++)
           hops += "d/../";
         harness::make_dir(etc.etc("cueplan/chain/d"));
         for (int i = 0; i < 40; i++)
           plant_link(etc, "cueplan/chain/" + std::to_string(i),
                      "/etc/cueplan/chain/" + hops + std::to_string(i + 1));
         etc.write("cueplan/chain/40", TCP_RECIPIENT);
         plant_link(etc, "cueplan/legacy/recipients/0000000001.conf", "/etc/cueplan/chain/0");
       },
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf", LOOP), ""},
      {"socket in the relocation's scan",
       [](const EtcOverlay &etc) {
         plant_socket(etc, "cueplan/user/configurations/0000000002.conf");
       },
       unreadable_conf("/etc/cueplan/user/configurations/0000000002.conf", NO_DEVICE) +
           unopenable_scan("/etc/cueplan/user/configurations/0000000002.conf", NO_DEVICE),
       ""},
      // Texts from files reach the output escaped, and cut where long.
      {"value with a line end and an escape",
       [](const EtcOverlay &etc) {
         etc.write("cueplan/legacy/recipients/0000000002.conf",
                   "[recipient]\ntemplate_id=x\\nFORGED\x1b[2K\nnice_name=n\n[parameters]\n");
       },
       rejected_legacy_recipient("No matching template id for 'x\\nFORGED\\x1b[2K'"), ""},
      {"line with control characters that GLib quotes",
       [](const EtcOverlay &etc) {
         etc.write("cueplan/legacy/recipients/0000000001.conf",
                   "[recipient]\nforged\x1b[2K\r\x07\tend\n");
       },
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf",
                       "Key file contains line \xE2\x80\x9C" "forged\\x1b[2K\\r\\x07\\tend"
                       "\xE2\x80\x9D which is not a key-value pair, group, or comment"),
       ""},
      {"line of 48 KiB that GLib quotes",
       [](const EtcOverlay &etc) {
         etc.write("cueplan/legacy/recipients/0000000001.conf",
                   "[recipient]\n" + std::string(48 * 1024, 'A') + "\n");
       },
       // 1,024 bytes of GLib's text, then "...".
       unreadable_conf("/etc/cueplan/legacy/recipients/0000000001.conf",
                       "Key file contains line \xE2\x80\x9C" +
                           std::string(1024 - strlen("Key file contains line \xE2\x80\x9C"), 'A') +
                           "..."),
       ""},
      // Loaded with their comments at every boot: bounded far below 1 MiB.
      {"rule key file of 1 MiB of blank lines",
       [](const EtcOverlay &etc) { plant_storage_rule(etc, bloated_rule([](int) { return "\n"; })); },
       STORAGE_RULE_UNLOADED, STORAGE_RULE_UNLOADED},
      {"rule key file of 1 MiB of comment lines",
       [](const EtcOverlay &etc) { plant_storage_rule(etc, bloated_rule([](int) { return "#\n"; })); },
       STORAGE_RULE_UNLOADED, STORAGE_RULE_UNLOADED},
      {"rule key file of 1 MiB of groups",
       [](const EtcOverlay &etc) {
         plant_storage_rule(
             etc, bloated_rule([](int i) { return "[g" + std::to_string(i) + "]\n"; }));
       },
       STORAGE_RULE_UNLOADED, STORAGE_RULE_UNLOADED},
      {"rule key file of some KB of comments is upgraded",
       [](const EtcOverlay &etc) {
         std::string rule = "[action_rule]\nid=5\nprimary=5\nevent=0000000005_event.xml\n";
         for (int i = 0; i < 200; i++)
           rule += "# a comment that the owner wrote here\n\n";
         plant_storage_rule(etc, rule);
       },
       "", ""},
      // Made while the kernel let anyone link to anyone's file, read after the
      // setting came back: what the service could not read is not read.
      {"old hard link to root's file, the kernel protecting them again",
       [](const EtcOverlay &etc) {
         ASSERT_EQ(link(etc.etc("canary/secret.conf").c_str(),
                        etc.etc("cueplan/user/recipients/0000000002.conf").c_str()),
                   0);
         ASSERT_EQ(link(etc.etc("canary/dir/0000000001.conf").c_str(),
                        etc.etc("cueplan/user/rules/0000000002.conf").c_str()),
                   0);
       },
       unreadable_conf("/etc/cueplan/user/recipients/0000000002.conf", DENIED) +
           "Failed to read file '/etc/cueplan/user/rules/0000000002.conf'\n",
       ""},
      {"link in the tree to a file of root's",
       [](const EtcOverlay &etc) {
         plant_link(etc, "cueplan/user/rules/0000000009.conf", "/etc/cueplan/root.conf");
         plant_link(etc, "cueplan/user/recipients/0000000009.conf", "../../root.conf");
       },
       unreadable_conf("/etc/cueplan/user/recipients/0000000009.conf", DENIED) +
           "Failed to read file '/etc/cueplan/user/rules/0000000009.conf'\n",
       ""},
      {"system rules directory is a link to the tree's top",
       [](const EtcOverlay &etc) {
         ASSERT_EQ(rmdir(etc.etc("cueplan/system/rules").c_str()), 0);
         plant_link(etc, "cueplan/system/rules", "..");
       },
       "Failed to open directory: '/etc/cueplan/system/rules'",
       "Failed to open directory: '/etc/cueplan/system/rules'"},
      {"system configurations directory is a link to the tree's top",
       [](const EtcOverlay &etc) {
         etc.write("cueplan/user/configurations/0000000007.conf", CONTINUOUS);
         ASSERT_EQ(rmdir(etc.etc("cueplan/system/configurations").c_str()), 0);
         plant_link(etc, "cueplan/system/configurations", "/etc/cueplan");
       },
       "Failed to move file '/etc/cueplan/system/configurations/0000000007.conf' :Error moving "
       "file /etc/cueplan/user/1/configurations/0000000007.conf: " +
           LOOP + "\n",
       ""},
      // Something at an entry's version 1 name that a write cannot replace
      // fails the entry, so the run keeps its old files.
      {"directory at an entry's version 1 name",
       [](const EtcOverlay &etc) {
         harness::make_dir(etc.etc("cueplan/user/1/configurations/0000000001.conf"));
         plant_link(etc, "cueplan/user/1/recipients/0000000001.conf", "nowhere");
       },
       SQUATTED, PROGRESS + SQUATTED},
  };
  return cases;
}

// The converter under a time bound, with or without openat2.
harness::RunResult
run_bounded(const EtcOverlay &etc, bool openat2, bool unprotected_hardlinks = false)
{
  std::vector<std::string> host = {"timeout", "30"};
  if (unprotected_hardlinks) {
    // Seen only in the run's own mount namespace.
    etc.write("hardlinks-off", "0\n");
    host.insert(host.end(), {"sh", "-c",
                             "mount --bind /etc/hardlinks-off /proc/sys/fs/protected_hardlinks "
                             "&& exec \"$@\"",
                             "sh"});
  }
  if (!openat2)
    host.insert(host.end(), {"env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o",
                             "/dev/null", "-e", "trace=openat2", "-e",
                             "inject=openat2:error=ENOSYS"});
  return etc.run_program(harness::upgrade_under(host));
}

// OUT with the random part of temporary names as "XXXXXX".
std::string
masked(const std::string &out)
{
  static const std::regex temporary(R"((\.conf\.)[A-Za-z0-9]{6}\xE2\x80\x9D)");
  return std::regex_replace(out, temporary, "$1XXXXXX\xE2\x80\x9D");
}

class HostileTree : public ::testing::TestWithParam<bool> {};

}  // namespace

TEST_P(HostileTree, NothingOutsideTheTreeIsTouchedOrShown)
{
  const bool openat2 = GetParam();
  for (const HostileCase &c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    EtcOverlay etc;
    lay_out(etc);
    c.plant(etc);
    const Snapshot before = canary(etc);

    auto conversion = run_bounded(etc, openat2, c.unprotected_hardlinks);
    EXPECT_EQ(conversion.exit_status, 0) << conversion.err;
    EXPECT_EQ(masked(conversion.out), PROGRESS + c.conversion);
    auto boot = run_bounded(etc, openat2, c.unprotected_hardlinks);
    EXPECT_EQ(boot.exit_status, 0) << boot.err;
    EXPECT_EQ(masked(boot.out), c.boot);

    EXPECT_EQ(canary(etc), before);
    EXPECT_EQ((conversion.out + conversion.err + boot.out + boot.err).find(SECRET),
              std::string::npos);
  }
}

// The service user, racing the converter: while a conversion and then a boot
// run, every entry it can reach keeps being swapped for a link into the
// canary, a hard link or a FIFO. Whatever the converted tree ends as, the
// canary never changes and every run ends. ADVERSARY_ROUNDS sets how many
// rounds (more by hand: ADVERSARY_ROUNDS=500 ctest -R Adversary).
TEST(Adversary, CanaryNeverChangesAndEveryRunEnds)
{
  const char *wanted = g_getenv("ADVERSARY_ROUNDS");
  const int rounds = wanted != nullptr ? atoi(wanted) : 10;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE(round);
    EtcOverlay etc;
    harness::run({"cp", "-a", std::string(CRASH_TREE) + "/.", etc.etc("")});
    lay_out(etc);
    harness::run({"chown", "-R", "147:147", etc.etc("cueplan/user"), etc.etc("cueplan/legacy"),
                  etc.etc("cueplan/system")});
    const Snapshot before = canary(etc);

    std::vector<std::string> argv = {ADVERSARY_DIR "/with-adversary", TREE_ADVERSARY,
                                     "/etc/cueplan", "/etc/canary"};
    for (auto &arg : harness::upgrade_program())
      argv.push_back(arg);
    auto result = etc.run_program(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;  // 124: a run did not end
    EXPECT_EQ(canary(etc), before);
  }
}

// Old rule files whose names escape long make the removal's list in the
// journal longer than 20 MiB. It is read to its end all the same: the first
// boot converts and removes every old file, and the later ones find nothing
// to do, so the system tree does not grow.
TEST(HostileTree, ARemovalListOfTwentyMebibytesCompletes)
{
  EtcOverlay etc;
  lay_out(etc);
  etc.write("cueplan/user/configurations/0000000007.conf", CONTINUOUS);
  etc.write("cueplan/user/rules/0000000007.conf", "[action_rule]\nprimary=7\nid=7\n");
  // 240 bytes that the journal escapes as 960 ("\377" each).
  constexpr int OLD_RULES = 21500;
  for (int i = 0; i < OLD_RULES; i++) {
    const std::string number = std::to_string(i);
    etc.write("cueplan/user/rules/" + number + std::string(240 - number.size(), '\xff'),
              RULE_1);
  }

  auto conversion = etc.run_upgrade();
  EXPECT_EQ(conversion.exit_status, 0) << conversion.err;
  EXPECT_EQ(conversion.out, PROGRESS);
  const std::vector<std::string> system_configurations = {"0000000007.conf"};
  const std::vector<std::string> system_rules = {"0000000007.conf"};
  for (int boot = 0; boot < 2; boot++) {
    SCOPED_TRACE(boot);
    auto again = etc.run_upgrade();
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/rules")), std::vector<std::string>{});
    EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/configurations")), system_configurations);
    EXPECT_EQ(harness::list_dir(etc.etc("cueplan/system/rules")), system_rules);
    EXPECT_FALSE(harness::exists(etc.etc("cueplan/.upgrade-journal")));
  }
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/user/1/rules")).size(), OLD_RULES + 1u);
}

// A link that stays in the tree, relative or absolute, is still followed:
// the file it names is converted and only the link goes.
TEST_P(HostileTree, LinksInsideTheTreeAreFollowed)
{
  EtcOverlay etc;
  lay_out(etc);
  etc.write("cueplan/shared/recipient.conf", TCP_RECIPIENT);
  etc.write("cueplan/shared/rule.conf", RULE_1);
  plant_link(etc, "cueplan/legacy/recipients/0000000001.conf", "/etc/cueplan/shared/recipient.conf");
  plant_link(etc, "cueplan/legacy/rules/0000000001.conf", "../../shared/rule.conf");

  auto result = run_bounded(etc, GetParam());
  EXPECT_EQ(result.out, PROGRESS);
  EXPECT_EQ(etc.read("cueplan/legacy/1/recipients/0000000001.conf"),
            "[recipient]\nnice_name=Panel\ntemplate_id=com.trelvo.recipient.tcp\n\n"
            "[parameters]\nhost=h\nport=1\nqos=0\n");
  EXPECT_EQ(etc.read("cueplan/legacy/1/rules/0000000001.conf"), RULE_1);
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/legacy/recipients")), std::vector<std::string>{});
  EXPECT_EQ(harness::list_dir(etc.etc("cueplan/legacy/rules")), std::vector<std::string>{});
  EXPECT_EQ(etc.read("cueplan/shared/recipient.conf"), TCP_RECIPIENT);
}

INSTANTIATE_TEST_SUITE_P(Resolution, HostileTree, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "openat2" : "walk"; });

// A removal that a power cut interrupted is completed from its journal, a
// file of root's, even where the service hard-linked it into a directory of
// its own: the converted file whose old file the removal already took is
// never purged by a fresh conversion.
TEST(HostileJournal, KeptRemovalHardLinkedByTheServiceIsCompleted)
{
  EtcOverlay etc;
  lay_out(etc);
  const char CONVERTED[] = "[recipient]\nnice_name=Panel\n";
  etc.write("cueplan/user/1/recipients/0000000001.conf", CONVERTED, 0600);
  ASSERT_EQ(unlink(etc.etc("cueplan/user/recipients/0000000001.conf").c_str()), 0);
  etc.write("cueplan/.upgrade-journal",
            "remove user/recipients/0000000001.conf\nremove user/configurations/0000000001.conf\n"
            "remove user/rules/0000000001.conf\nremoving\n",
            0600);
  ASSERT_EQ(link(etc.etc("cueplan/.upgrade-journal").c_str(),
                 etc.etc("cueplan/user/journal").c_str()),
            0);

  for (int run = 0; run < 2; run++) {
    auto result = run_bounded(etc, true, true);
    EXPECT_EQ(result.out, "Failed to open directory: '/etc/cueplan/user/1/rules'") << run;
    EXPECT_EQ(etc.read("cueplan/user/1/recipients/0000000001.conf"), CONVERTED) << run;
    for (const char *old : {"recipients", "configurations", "rules"})
      EXPECT_EQ(harness::list_dir(etc.etc(std::string("cueplan/user/") + old)),
                std::vector<std::string>{})
          << old;
  }
}
