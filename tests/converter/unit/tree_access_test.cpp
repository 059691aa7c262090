// The converter's file access: links, FIFOs and entries planted in the tree
// by its owner never reach outside it, by either way of resolving a path.
#include "harness.h"
#include "tree_access.h"
#include "tree_resolve.h"

#include <gtest/gtest.h>

namespace {

// Every test of this program may name any path: the tree is the whole
// system, unless a test opens a tree of its own.
class WholeSystemTree : public ::testing::Environment {
 public:
  void SetUp() override { tree_access_open("/", "/"); }
  void TearDown() override { tree_access_close(); }
};

const auto *const whole_system = ::testing::AddGlobalTestEnvironment(new WholeSystemTree);

}  // namespace

namespace {

// A tree with links in, out and back, beside a canary it must never reach.
class TreeAccess : public ::testing::TestWithParam<bool> {
 protected:
  harness::ScratchDir scratch;
  std::string tree = scratch / "tree";

  void SetUp() override
  {
    harness::write_file(scratch / "outside/secret", "secret", 0600);
    harness::make_dir(scratch / "outside/dir");
    harness::write_file(tree + "/a/file", "in the tree");
    harness::make_dir(tree + "/b");
    link("../a/file", "b/relative-in");
    link(tree + "/a/file", "b/absolute-in");
    link("../../outside/secret", "b/relative-out");
    link(scratch / "outside/secret", "b/absolute-out");
    link("../../tree/a/file", "b/out-and-back");
    link("loop", "b/loop");
    link(scratch / "outside/dir", "b/directory-out");
    link(tree, "b/tree-itself");
    link("relative-in", "b/chain");
    ASSERT_EQ(mkfifo((tree + "/b/fifo").c_str(), 0600), 0);
    harness::write_file(tree + "/b/huge", "");
    ASSERT_EQ(truncate((tree + "/b/huge").c_str(), (off_t) TREE_MAX_FILE_SIZE + 1), 0);
    ASSERT_EQ(symlink("tree", (scratch / "tree-link").c_str()), 0);
    resolve_use_openat2(GetParam());
  }
  void TearDown() override
  {
    resolve_use_openat2(true);
    tree_access_open("/", "/");
  }

  void link(const std::string &target, const std::string &name) const
  {
    ASSERT_EQ(symlink(target.c_str(), (tree + "/" + name).c_str()), 0) << name;
  }

  // What reading RELATIVE gives: its text, or why not.
  std::string read(const std::string &relative) const
  {
    g_autoptr(GString) text = g_string_new(nullptr);
    tree_read_failure failure;
    if (tree_read_file((tree + "/" + relative).c_str(), text, &failure))
      return text->str;
    if (failure.stage == tree_read_stage::not_regular)
      return "not regular";
    return g_strerror(failure.error);
  }
};

}  // namespace

TEST_P(TreeAccess, LinksAreFollowedOnlyWhileTheyStayInTheTree)
{
  tree_access_open("/", tree.c_str());
  const struct {
    const char *path;
    std::string result;
  } cases[] = {
      {"a/file", "in the tree"},
      {"b/relative-in", "in the tree"},
      {"b/absolute-in", "in the tree"},
      {"b/out-and-back", "in the tree"},
      {"b/chain", "in the tree"},
      {"b/relative-out", g_strerror(EXDEV)},
      {"b/absolute-out", g_strerror(EXDEV)},
      {"a/../../outside/secret", g_strerror(EXDEV)},
      {"b/loop", g_strerror(ELOOP)},
      {"b/missing", g_strerror(ENOENT)},
      {"b/fifo", "not regular"},
      {"b/tree-itself", "not regular"},
      {"b/huge", g_strerror(EFBIG)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read(c.path), c.result) << c.path;

  int error = 0;
  g_autoptr(tree_dir) out = tree_dir_open((tree + "/b/directory-out").c_str(), &error);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(error, EXDEV);
  g_autoptr(tree_dir) itself = tree_dir_open((tree + "/b/tree-itself").c_str(), &error);
  EXPECT_NE(itself, nullptr);
  // Only paths of the tree are taken at all.
  EXPECT_EQ(tree_dir_open((scratch / "outside/dir").c_str(), &error), nullptr);
  EXPECT_EQ(error, EXDEV);
}

TEST_P(TreeAccess, WritesReplaceLinksAndMovesReplaceNothing)
{
  tree_access_open("/", tree.c_str());
  tree_write_policy policy;
  policy.mode = 0640;
  ASSERT_TRUE(tree_write_file((tree + "/b/absolute-out").c_str(), "new", 3, policy, nullptr,
                              nullptr));
  EXPECT_EQ(harness::read_file(tree + "/b/absolute-out"), "new");
  EXPECT_EQ(harness::read_file(scratch / "outside/secret"), "secret");
  struct stat st;
  ASSERT_EQ(lstat((tree + "/b/absolute-out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(tree_move((tree + "/a/file").c_str(), (tree + "/b/relative-out").c_str(), &error));
  EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_EXIST));
  EXPECT_EQ(std::string(error->message), "Error moving file " + tree + "/a/file: File exists");
  EXPECT_TRUE(tree_move((tree + "/a/file").c_str(), (tree + "/b/moved").c_str(), nullptr));
  EXPECT_EQ(harness::read_file(tree + "/b/moved"), "in the tree");

  // Removal takes the link, never what it names.
  EXPECT_EQ(tree_remove_file((tree + "/b/relative-out").c_str()), 0);
  EXPECT_EQ(harness::read_file(scratch / "outside/secret"), "secret");
}

// The tree may itself be reached through a link; what is in it is judged by
// where it is, not by the path it was named by.
TEST_P(TreeAccess, TreeBehindALinkKeepsItsLinks)
{
  tree_access_open("/", (scratch / "tree-link").c_str());
  g_autoptr(GString) text = g_string_new(nullptr);
  tree_read_failure failure;
  EXPECT_TRUE(tree_read_file((scratch / "tree-link/b/absolute-in").c_str(), text, &failure));
  EXPECT_FALSE(tree_read_file((scratch / "tree-link/b/absolute-out").c_str(), text, &failure));
  EXPECT_EQ(failure.error, EXDEV);
}

// A root other than the system's: absolute link targets are taken against it.
TEST_P(TreeAccess, AbsoluteTargetsAreTakenAgainstTheRoot)
{
  harness::write_file(scratch / "image/etc/cueplan/a/file", "in the image");
  ASSERT_EQ(symlink("/etc/cueplan/a/file", (scratch / "image/etc/cueplan/link").c_str()), 0);
  ASSERT_EQ(symlink("/etc/shadow", (scratch / "image/etc/cueplan/shadow").c_str()), 0);
  tree_access_open((scratch / "image").c_str(), (scratch / "image/etc/cueplan").c_str());
  g_autoptr(GString) text = g_string_new(nullptr);
  tree_read_failure failure;
  ASSERT_TRUE(tree_read_file((scratch / "image/etc/cueplan/link").c_str(), text, &failure));
  EXPECT_STREQ(text->str, "in the image");
  EXPECT_FALSE(tree_read_file((scratch / "image/etc/cueplan/shadow").c_str(), text, &failure));
}

INSTANTIATE_TEST_SUITE_P(Resolution, TreeAccess, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "openat2" : "walk"; });
