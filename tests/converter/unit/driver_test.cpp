/*
 * Checks two directory helpers on real files in a scratch tree: which entries keep a directory
 * from counting as empty, and which entries a clean-up deletes. Links are the delicate case in
 * both, as one helper judges a link by its target while the other removes the link and must leave
 * the target alone.
 */
#include "directory_files.h"
#include "driver.h"
#include "harness.h"
#include "scratch_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>


TEST(DirectoryIsEmpty, CountsOnlyRegularFiles)
{
  ScratchTree scratch;
  EXPECT_TRUE(directory_is_empty(scratch.tree, "missing"));

  harness::make_dir(scratch / "empty");
  EXPECT_TRUE(directory_is_empty(scratch.tree, "empty"));

  // Left-over subdirectories or dangling links must not make a conversion due.
  harness::make_dir(scratch / "other/sub");
  ASSERT_EQ(symlink("/nonexistent", (scratch / "other/dangling").c_str()), 0);
  EXPECT_TRUE(directory_is_empty(scratch.tree, "other"));

  // A link to a regular file counts as a file, unlike the dangling link above.
  harness::write_file(scratch / "target", "x");
  harness::make_dir(scratch / "linked");
  ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "linked/l").c_str()), 0);
  EXPECT_FALSE(directory_is_empty(scratch.tree, "linked"));

  // A file of zero length still counts.
  harness::write_file(scratch / "full/0000000001.conf", "");
  EXPECT_FALSE(directory_is_empty(scratch.tree, "full"));
}

// A subdirectory is no failure: the call returns true and prints nothing while sub and its
// contents remain.
TEST(RemoveFilesInDirectory, RemovesFilesAndLinksButNotDirectories)
{
  ScratchTree scratch;
  harness::write_file(scratch / "target", "kept");
  harness::write_file(scratch / "dir/a.conf", "a");
  harness::make_dir(scratch / "dir/sub");
  harness::write_file(scratch / "dir/sub/inner", "inner");
  ASSERT_EQ(symlink((scratch / "target").c_str(), (scratch / "dir/link").c_str()), 0);

  g_autoptr(tree_dir) dir = tree_dir_open(scratch.tree, "dir");
  ASSERT_NE(dir, nullptr);
  std::string out = harness::capture_stdout([&] { EXPECT_TRUE(remove_files_in_directory(dir)); });

  EXPECT_EQ(out, "");
  EXPECT_EQ(harness::list_dir(scratch / "dir"), std::vector<std::string>{"sub"});
  EXPECT_EQ(harness::read_file(scratch / "target"), "kept");
  EXPECT_TRUE(harness::exists(scratch / "dir/sub/inner"));
}
