// `cmake --install` of this build tree into a scratch DESTDIR: every file in
// its place with its mode, the units pointing at the installed programs and
// accepted by systemd, the sysusers entry making the user and group.
#include "harness.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using harness::ScratchDir;

namespace {

const std::string SBINDIR = INSTALL_SBINDIR;
const std::string UNITDIR = SYSTEMD_UNIT_DIR;
const std::string UPGRADE_UNIT = UNITDIR + "/cueplan-upgrade.service";
const std::string QUAYLINK_UNIT = UNITDIR + "/quaylink.service";
const std::string SYSUSERS_ENTRY = std::string(SYSUSERS_DIR) + "/quaylink.conf";
const std::string BUS_POLICY = std::string(DBUS_POLICY_DIR) + "/quaylink.conf";

using KeyFile = std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)>;

bool
have_program(const std::string &name)
{
  g_autofree gchar *path = g_find_program_in_path(name.c_str());
  return path != nullptr;
}

class InstallTree : public testing::Test {
 protected:
  void SetUp() override
  {
    auto result = harness::run({"env", "DESTDIR=" + dest_.path(), CMAKE_PROGRAM, "--install", BUILD_DIR});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  }

  const std::string &dest() const { return dest_.path(); }
  // Host path of the installed PATH.
  std::string installed(const std::string &path) const { return dest_.path() + path; }

  // Every non-directory under DESTDIR, as its installed path and mode.
  std::map<std::string, mode_t> tree() const
  {
    std::map<std::string, mode_t> files;
    walk("", files);
    return files;
  }

 private:
  void walk(const std::string &relative, std::map<std::string, mode_t> &files) const
  {
    for (const auto &name : harness::list_dir(dest_.path() + relative)) {
      std::string path = relative + "/" + name;
      struct stat st;
      ASSERT_EQ(lstat(installed(path).c_str(), &st), 0) << path;
      if (S_ISDIR(st.st_mode))
        walk(path, files);
      else
        files[path] = st.st_mode;
    }
  }

  ScratchDir dest_;
};

TEST_F(InstallTree, EveryFileInPlaceWithItsMode)
{
  std::map<std::string, mode_t> expected = {
      {SBINDIR + "/cueplan-upgrade", S_IFREG | 0755},
      {UPGRADE_UNIT, S_IFREG | 0644},
      {QUAYLINK_UNIT, S_IFREG | 0644},
      {SYSUSERS_ENTRY, S_IFREG | 0644},
      {BUS_POLICY, S_IFREG | 0644},
      {SBINDIR + "/quaylink", S_IFREG | 0755},
      {std::string(INSTALL_BINDIR) + "/quaylink-events", S_IFREG | 0755},
      {std::string(INSTALL_MANDIR) + "/man8/cueplan-upgrade.8", S_IFREG | 0644},
      {std::string(INSTALL_MANDIR) + "/man8/quaylink.8", S_IFREG | 0644},
      {std::string(INSTALL_MANDIR) + "/man1/quaylink-events.1", S_IFREG | 0644},
  };

  auto files = tree();
  for (const auto &[path, mode] : expected) {
    auto found = files.find(path);
    if (found == files.end()) {
      ADD_FAILURE() << "not installed: " << path;
      continue;
    }
    EXPECT_EQ(found->second, mode) << path << std::oct << " has mode " << found->second;
  }
  for (const auto &[path, mode] : files)
    EXPECT_TRUE(expected.count(path)) << "installed but not expected: " << path;

  // Data files are installed as they are in the source tree.
  const std::string data = DATA_SOURCE_DIR;
  EXPECT_EQ(harness::read_file(installed(SYSUSERS_ENTRY)), harness::read_file(data + "/quaylink.sysusers"));
  EXPECT_EQ(harness::read_file(installed(BUS_POLICY)), harness::read_file(data + "/quaylink-dbus.conf"));
}

// What each unit must say: the installed program, when and how it runs, and
// for the daemon the limits it runs under.
TEST_F(InstallTree, UnitsRunTheInstalledProgramsAsIntended)
{
  struct Setting {
    std::string unit, group, key, value;
  };
  const Setting settings[] = {
      {UPGRADE_UNIT, "Unit", "Before", "cueplan.service"},
      {UPGRADE_UNIT, "Service", "Type", "oneshot"},
      {UPGRADE_UNIT, "Service", "RemainAfterExit", "yes"},
      {UPGRADE_UNIT, "Service", "ExecStart", SBINDIR + "/cueplan-upgrade"},
      {UPGRADE_UNIT, "Install", "WantedBy", "cueplan.service"},
      {UPGRADE_UNIT, "Service", "CapabilityBoundingSet", "CAP_CHOWN CAP_DAC_OVERRIDE CAP_FOWNER"},
      {UPGRADE_UNIT, "Service", "ProtectSystem", "strict"},
      {UPGRADE_UNIT, "Service", "ReadWritePaths", "/etc/cueplan"},
      {QUAYLINK_UNIT, "Service", "ExecStart", SBINDIR + "/quaylink -n"},
      {QUAYLINK_UNIT, "Service", "NoNewPrivileges", "yes"},
      {QUAYLINK_UNIT, "Service", "CapabilityBoundingSet", "CAP_SETGID CAP_SETUID"},
      {QUAYLINK_UNIT, "Service", "ProtectSystem", "strict"},
      {QUAYLINK_UNIT, "Service", "PrivateTmp", "yes"},
  };
  std::map<std::string, KeyFile> units;
  for (const auto &unit : {UPGRADE_UNIT, QUAYLINK_UNIT}) {
    units.emplace(unit, KeyFile(g_key_file_new(), g_key_file_unref));
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(units.at(unit).get(), installed(unit).c_str(),
                                          G_KEY_FILE_NONE, &error))
        << unit << ": " << error->message;
  }
  for (const auto &s : settings) {
    g_autofree gchar *value = g_key_file_get_value(units.at(s.unit).get(), s.group.c_str(), s.key.c_str(), nullptr);
    EXPECT_STREQ(value, s.value.c_str()) << s.unit << " [" << s.group << "] " << s.key;
  }
  // Started as root: the daemon changes its identity itself.
  for (const char *key : {"User", "Group", "DynamicUser"})
    EXPECT_FALSE(g_key_file_has_key(units.at(QUAYLINK_UNIT).get(), "Service", key, nullptr)) << key;

  EXPECT_EQ(access(installed(SBINDIR + "/cueplan-upgrade").c_str(), X_OK), 0);
  EXPECT_EQ(access(installed(SBINDIR + "/quaylink").c_str(), X_OK), 0);
}

// systemd-analyze verify checks the units as systemd would load them,
// including that ExecStart names an executable and Documentation a manual
// page. It runs in a private mount namespace whose install prefix shows the
// installed tree over the host's.
TEST_F(InstallTree, UnitsPassSystemdVerify)
{
  if (!have_program("systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string prefix = INSTALL_PREFIX;
  if (!g_file_test(prefix.c_str(), G_FILE_TEST_IS_DIR))
    GTEST_SKIP() << "install prefix " << prefix << " does not exist on this machine";

  std::vector<std::string> units = {installed(UPGRADE_UNIT), installed(QUAYLINK_UNIT)};
  std::vector<std::string> argv = {
      "unshare", "--mount", "--propagation", "private", "sh", "-c",
      "mount -t overlay overlay -o \"lowerdir=$0$1:$1\" \"$1\" || exit 125\n"
      "shift\nexec systemd-analyze verify \"$@\"",
      dest(), prefix};
  argv.insert(argv.end(), units.begin(), units.end());
  auto result = harness::run(argv);
  ASSERT_NE(result.exit_status, 125) << "cannot mount the overlay (root needed): " << result.err;
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
}

// Both units start their programs as root: each confines its program so that
// a fault in it can reach little beyond what it needs. systemd rates that
// exposure from 0 (confined) to 10 (unconfined): the converter, which writes
// below /etc/cueplan, at most 3; the daemon, which only talks on the bus, at
// most 2.
TEST_F(InstallTree, UnitExposureIsWithinItsBound)
{
  if (!have_program("systemd-analyze"))
    GTEST_SKIP() << "systemd-analyze is not installed";
  struct Bound {
    std::string unit, name;
    double most;
  };
  for (const auto &bound : {Bound{UPGRADE_UNIT, "cueplan-upgrade.service", 3.0},
                            Bound{QUAYLINK_UNIT, "quaylink.service", 2.0}}) {
    auto result = harness::run({"systemd-analyze", "security", "--offline=true", "--no-pager",
                                installed(bound.unit)});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const std::string overall = "Overall exposure level for " + bound.name + ": ";
    auto at = result.out.find(overall);
    ASSERT_NE(at, std::string::npos) << result.out;
    double level = g_ascii_strtod(result.out.c_str() + at + overall.size(), nullptr);
    EXPECT_LE(level, bound.most) << result.out;
    EXPECT_GT(level, 0.0) << result.out;
  }
}

// The sysusers entry, applied to an empty root, makes the user and the group
// "quaylink", the user's primary group being that group.
TEST_F(InstallTree, SysusersEntryMakesUserAndGroup)
{
  if (!have_program("systemd-sysusers"))
    GTEST_SKIP() << "systemd-sysusers is not installed";
  ScratchDir root;
  harness::make_dir(root / "etc");
  auto result = harness::run({"systemd-sysusers", "--root=" + root.path(), installed(SYSUSERS_ENTRY)});
  ASSERT_EQ(result.exit_status, 0) << result.err;

  auto field = [](const std::string &line, int n) {
    g_auto(GStrv) fields = g_strsplit(line.c_str(), ":", -1);
    return n < (int) g_strv_length(fields) ? std::string(fields[n]) : std::string();
  };
  std::string passwd = harness::read_file(root / "etc/passwd");
  std::string group = harness::read_file(root / "etc/group");
  ASSERT_EQ(passwd.rfind("quaylink:", 0), 0u) << passwd;
  ASSERT_EQ(group.rfind("quaylink:", 0), 0u) << group;
  EXPECT_EQ(field(passwd, 3), field(group, 2));
  EXPECT_NE(field(passwd, 2), "0");
}

}  // namespace
