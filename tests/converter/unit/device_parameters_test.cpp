#include "device_parameters.h"
#include "harness.h"

#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

const char NAME[] = "root.SMTP.FromEmail";

// read_device_parameter(NAME): its value, or nullopt; and what it printed.
std::optional<std::string>
read_parameter(std::string *printed = nullptr)
{
  gchar *value = nullptr;
  std::string out = harness::capture_stdout([&] { value = read_device_parameter(NAME); });
  if (printed != nullptr)
    *printed = out;
  std::optional<std::string> result;
  if (value != nullptr)
    result = value;
  g_free(value);
  return result;
}

// Runs CHECK in this (child) process with an empty /etc of its own, and
// exits with 0 when it holds.
[[noreturn]] void
exit_with_private_etc(const std::function<bool()> &check)
{
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) {
    perror("cannot give the test a private /etc");
    _exit(2);
  }
  _exit(check() ? 0 : 1);
}

}  // namespace

TEST(DeviceParameters, TheInnermostScopeWins)
{
  device_parameter_scope outer("root.SMTP.FromEmail=outer@example.com\n");
  EXPECT_EQ(read_parameter(), "outer@example.com");
  {
    device_parameter_scope inner("# another store\nroot.SMTP.FromEmail=inner@example.com\n");
    EXPECT_EQ(read_parameter(), "inner@example.com");
    {
      // An empty store holds nothing: the outer ones are not asked.
      device_parameter_scope empty("");
      std::string printed;
      EXPECT_EQ(read_parameter(&printed), std::nullopt);
      EXPECT_EQ(printed, "Failed to read parameter 'root.SMTP.FromEmail'\n");
    }
    EXPECT_EQ(read_parameter(), "inner@example.com");
  }
  EXPECT_EQ(read_parameter(), "outer@example.com");
}

TEST(DeviceParameters, WithoutAScopeTheDeviceStoreIsRead)
{
  EXPECT_EXIT(exit_with_private_etc([] {
                harness::write_file("/etc/device/parameters.conf",
                                    "root.SMTP.FromEmail=device@example.com\n");
                bool device = read_parameter() == "device@example.com";
                bool scoped = false;
                {
                  device_parameter_scope scope("root.SMTP.FromEmail=scope@example.com\n");
                  scoped = read_parameter() == "scope@example.com";
                }
                bool device_again = read_parameter() == "device@example.com";
                fprintf(stderr, "device %d, scope %d, device after it %d\n", device, scoped,
                        device_again);
                return device && scoped && device_again;
              }),
              testing::ExitedWithCode(0), "device 1, scope 1, device after it 1");
}
