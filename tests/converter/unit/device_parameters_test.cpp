#include "conversion_context.h"
#include "device_parameters.h"
#include "harness.h"
#include "tree/tree.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// read_device_parameter(NAME): its value, or nullopt; and what it printed.
std::optional<std::string>
read_parameter(const conversion_context &context, const char *name, std::string *printed)
{
  gchar *value = nullptr;
  *printed += harness::capture_stdout([&] { value = read_device_parameter(context, name); });
  std::optional<std::string> result;
  if (value != nullptr)
    result = value;
  g_free(value);
  return result;
}

}  // namespace

// A run reads the store once, when a parameter is first wanted: what the
// store becomes later in the run is not seen, by names asked before or after.
TEST(DeviceParameters, ARunReadsTheStoreOnce)
{
  harness::ScratchDir root;
  harness::make_dir(root / "etc/cueplan");
  const std::string store = root / "etc/device/parameters.conf";
  harness::write_file(store, "root.SMTP.FromEmail=first@example.com\nroot.SMTP.MailServer1=m1\n");
  cueplan_tree tree(root.path().c_str());
  conversion_context context(tree);

  std::string printed;
  EXPECT_EQ(read_parameter(context, "root.SMTP.FromEmail", &printed), "first@example.com");
  harness::write_file(store, "root.SMTP.FromEmail=second@example.com\nroot.SMTP.Other=x\n");
  EXPECT_EQ(read_parameter(context, "root.SMTP.FromEmail", &printed), "first@example.com");
  EXPECT_EQ(read_parameter(context, "root.SMTP.MailServer1", &printed), "m1");
  // A name that is not there fails each time it is asked for.
  EXPECT_EQ(read_parameter(context, "root.SMTP.Other", &printed), std::nullopt);
  EXPECT_EQ(read_parameter(context, "root.SMTP.Other", &printed), std::nullopt);
  EXPECT_EQ(printed, "Failed to read parameter 'root.SMTP.Other'\n"
                     "Failed to read parameter 'root.SMTP.Other'\n");
}

TEST(DeviceParameters, WithoutAStoreEveryReadFails)
{
  harness::ScratchDir root;
  harness::make_dir(root / "etc/cueplan");
  cueplan_tree tree(root.path().c_str());
  conversion_context run(tree);
  conversion_context given(std::nullopt);
  conversion_context empty(std::string{});
  for (const conversion_context *context : {&run, &given, &empty}) {
    std::string printed;
    EXPECT_EQ(read_parameter(*context, "root.SMTP.FromEmail", &printed), std::nullopt);
    EXPECT_EQ(printed, "Failed to read parameter 'root.SMTP.FromEmail'\n");
  }
}
