#include "driver.h"
#include "harness.h"
#include "tree_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using harness::ScratchDir;

TEST(DirectoryIsEmpty, CountsOnlyRegularFiles)
{
  ScratchDir scratch;
  EXPECT_TRUE(directory_is_empty((scratch / "missing").c_str()));

  harness::make_dir(scratch / "empty");
  EXPECT_TRUE(directory_is_empty((scratch / "empty").c_str()));

  // Left-over subdirectories or dangling links must not make a conversion due.
  harness::make_dir(scratch / "other/sub");
  ASSERT_EQ(symlink("/nonexistent", (scratch / "other/dangling").c_str()), 0);
  EXPECT_TRUE(directory_is_empty((scratch / "other").c_str()));

  harness::write_file(scratch / "target", "x");
  harness::make_dir(scratch / "linked");
  ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "linked/l").c_str()), 0);
  EXPECT_FALSE(directory_is_empty((scratch / "linked").c_str()));

  harness::write_file(scratch / "full/0000000001.conf", "");
  EXPECT_FALSE(directory_is_empty((scratch / "full").c_str()));
}

TEST(RemoveFilesInDirectory, RemovesFilesAndLinksButNotDirectories)
{
  ScratchDir scratch;
  harness::write_file(scratch / "target", "kept");
  harness::write_file(scratch / "dir/a.conf", "a");
  harness::make_dir(scratch / "dir/sub");
  harness::write_file(scratch / "dir/sub/inner", "inner");
  ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "dir/link").c_str()), 0);

  std::string out = harness::capture_stdout(
      [&] { remove_files_in_directory((scratch / "dir").c_str()); });

  EXPECT_EQ(out, "");
  EXPECT_EQ(harness::list_dir(scratch / "dir"), std::vector<std::string>{"sub"});
  EXPECT_EQ(harness::read_file(scratch / "target"), "kept");
  EXPECT_TRUE(harness::exists(scratch / "dir/sub/inner"));
  EXPECT_EQ(harness::capture_stdout([&] { remove_files_in_directory((scratch / "no").c_str()); }),
            "");
}
