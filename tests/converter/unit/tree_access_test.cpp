// The converter's file access: links, FIFOs and entries planted in the tree
// by its owner never reach outside it, nor into the service's directories
// through a link, nor to what the service could not read itself, by either
// way of resolving a path.
#include "harness.h"
#include "tree/tree.h"
#include "tree_internal.h"
#include "tree_names.h"

#include <gtest/gtest.h>

namespace {

// The reason that ends a read's message, after the path.
std::string
reason_of(const GError *error)
{
  const std::string message = error->message;
  return message.substr(message.rfind("”: ") + sizeof "”: " - 1);
}

// What reading RELATIVE of TREE gives: its text, or why not.
std::string
read(const cueplan_tree &tree, const std::string &relative)
{
  const size_t slash = relative.rfind('/');
  g_autoptr(GError) error = nullptr;
  g_autoptr(tree_dir) dir =
      tree_dir_open(tree, slash == std::string::npos ? "" : relative.substr(0, slash), &error);
  if (dir == nullptr)
    return error->message;
  g_autoptr(GString) text = g_string_new(nullptr);
  if (tree_read(dir, relative.substr(slash + 1).c_str(), text, &error))
    return text->str;
  const std::string reason = reason_of(error);
  if (reason == "Not a regular file" || reason == g_strerror(EISDIR))
    return "not regular";
  return reason;
}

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
  }

  // The tree at DIR below ROOT, resolved as the test's parameter says.
  std::unique_ptr<cueplan_tree> open(const std::string &dir, const std::string &root = "/",
                                     const tree_policy &policy = CONVERTER_TREE_POLICY) const
  {
    auto opened = std::make_unique<cueplan_tree>(root.c_str(), dir.c_str(), policy);
    resolve_use_openat2(*opened, GetParam());
    return opened;
  }

  void link(const std::string &target, const std::string &name) const
  {
    ASSERT_EQ(symlink(target.c_str(), (tree + "/" + name).c_str()), 0) << name;
  }
};

}  // namespace

TEST_P(TreeAccess, LinksAreFollowedOnlyWhileTheyStayInTheTree)
{
  // The service's directories hold the same links: every one is refused.
  harness::write_file(tree + "/user/1/rules/kept", "in the tree");
  link("../../a", "user/configurations");
  link("/nowhere", "user/recipients");
  link("../..", "user/1/recipients");
  link(tree + "/user/1/rules", "legacy");
  link("../../../a/file", "user/1/rules/linked-file");
  const auto opened = open(tree);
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
      {"user/1/rules/kept", "in the tree"},
      {"user/1/rules/linked-file", "in the tree"},
      {"user/configurations/file", g_strerror(ELOOP)},
      {"user/recipients/file", g_strerror(ELOOP)},
      {"user/1/recipients/a/file", g_strerror(ELOOP)},
      {"legacy/kept", g_strerror(ELOOP)},
  };
  for (const auto &c : cases)
    EXPECT_EQ(read(*opened, c.path), c.result) << c.path;

  g_autoptr(GError) error = nullptr;
  g_autoptr(tree_dir) out = tree_dir_open(*opened, "b/directory-out", &error);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(error->message, g_strerror(EXDEV));
  g_autoptr(tree_dir) itself = tree_dir_open(*opened, "b/tree-itself");
  EXPECT_NE(itself, nullptr);
  for (const char *service : {"user/configurations", "user/1/recipients", "legacy/rules"}) {
    g_clear_error(&error);
    EXPECT_EQ(tree_dir_open(*opened, service, &error), nullptr) << service;
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_LOOP)) << service;
  }
}

// Every resolution has a budget, so that no chain of links is costly: 40
// links, and 256 components in all, those of the links' targets included.
TEST_P(TreeAccess, ResolutionGivesUpPastItsBudget)
{
  harness::make_dir(tree + "/c/d");
  std::string hops;
  for (int i = 0; i < 40; i++)
    hops += "d/../";
  // Forty links of 200 components each: the kernel's lookup would follow them.
  for (int i = 0; i < 40; i++)
    link(tree + "/c/" + hops + "link" + std::to_string(i + 1), "c/link" + std::to_string(i));
  harness::write_file(tree + "/c/link40", "at the end");
  link("link0", "c/head");
  // As many links as the kernel allows, each short: the walk still ends there.
  for (int i = 0; i < 41; i++)
    link("short" + std::to_string(i + 1), "c/short" + std::to_string(i));
  harness::write_file(tree + "/c/short41", "at the end");
  const auto opened = open(tree);
  EXPECT_EQ(read(*opened, "c/link39"), "at the end");
  EXPECT_EQ(read(*opened, "c/head"), g_strerror(ELOOP));
  EXPECT_EQ(read(*opened, "c/short2"), "at the end");
  EXPECT_EQ(read(*opened, "c/short0"), g_strerror(ELOOP));
}

// What is read from the reader's directories is read only where the reader
// could read it itself, by the bits that apply to its user and group,
// whatever led there: a link in the tree, or a hard link to a file outside.
TEST_P(TreeAccess, ReadersDirectoriesAreReadWithTheReadersRights)
{
  constexpr uid_t READER = 147, OTHER = 148;
  const struct {
    const char *name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    bool readable;
  } files[] = {
      {"own", 0600, READER, OTHER, true},
      {"own-without-read", 0044, READER, READER, false},  // its owner's bits apply
      {"group", 0640, 0, READER, true},
      {"group-without-read", 0604, 0, READER, false},
      {"others", 0644, 0, 0, true},
      {"roots", 0600, 0, 0, false},
  };
  harness::make_dir(tree + "/reader");
  for (const auto &f : files) {
    const std::string path = tree + "/b/" + f.name;
    harness::write_file(path, f.name, f.mode);
    ASSERT_EQ(chown(path.c_str(), f.uid, f.gid), 0);
    ASSERT_EQ(chmod(path.c_str(), f.mode), 0);
    link(std::string("../b/") + f.name, std::string("reader/") + f.name);
  }
  ASSERT_EQ(::link((scratch / "outside/secret").c_str(), (tree + "/reader/hard").c_str()), 0);
  static const tree_directory_rule directories[] = {{"reader", TREE_READ_AS_READER}};
  const auto opened = open(tree, "/", {directories, READER, READER});
  for (const auto &f : files) {
    EXPECT_EQ(read(*opened, std::string("reader/") + f.name),
              f.readable ? f.name : g_strerror(EACCES))
        << f.name;
    EXPECT_EQ(read(*opened, std::string("b/") + f.name), f.name) << "root's own read of " << f.name;
  }
  EXPECT_EQ(read(*opened, "reader/hard"), g_strerror(EACCES));
  // The policy decides, not the directory's name.
  EXPECT_EQ(read(*open(tree, "/", {}), "reader/roots"), "roots");

  // Nothing of a refused file is read, by lines either.
  g_autoptr(tree_dir) dir = tree_dir_open(*opened, "reader");
  g_autoptr(GError) error = nullptr;
  bool called = false;
  EXPECT_FALSE(tree_read_lines(dir, "roots", TREE_MAX_FILE_SIZE, 64,
                               [&](std::string_view) { called = true; }, &error));
  EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_ACCES));
  EXPECT_FALSE(called);
}

TEST_P(TreeAccess, WritesReplaceLinksAndMovesReplaceNothing)
{
  const auto opened = open(tree);
  g_autoptr(tree_dir) a = tree_dir_open(*opened, "a");
  g_autoptr(tree_dir) b = tree_dir_open(*opened, "b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  tree_write_policy policy;
  policy.mode = 0640;
  ASSERT_TRUE(tree_write(b, "absolute-out", "new", 3, policy, nullptr, nullptr));
  EXPECT_EQ(harness::read_file(tree + "/b/absolute-out"), "new");
  EXPECT_EQ(harness::read_file(scratch / "outside/secret"), "secret");
  struct stat st;
  ASSERT_EQ(lstat((tree + "/b/absolute-out").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  g_autoptr(GError) error = nullptr;
  EXPECT_FALSE(tree_move(a, "file", b, "relative-out", &error));
  EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_EXIST));
  EXPECT_EQ(std::string(error->message), "Error moving file " + tree + "/a/file: File exists");
  EXPECT_TRUE(tree_move(a, "file", b, "moved", nullptr));
  EXPECT_EQ(harness::read_file(tree + "/b/moved"), "in the tree");

  // Removal takes the link, never what it names.
  EXPECT_TRUE(tree_remove(b, "relative-out"));
  EXPECT_EQ(harness::read_file(scratch / "outside/secret"), "secret");
}

// The tree may itself be reached through a link; what is in it is judged by
// where it is, not by the path it was named by.
TEST_P(TreeAccess, TreeBehindALinkKeepsItsLinks)
{
  const auto opened = open(scratch / "tree-link");
  EXPECT_EQ(read(*opened, "b/absolute-in"), "in the tree");
  EXPECT_EQ(read(*opened, "b/absolute-out"), g_strerror(EXDEV));
}

// A root other than the system's: absolute link targets are taken against it,
// and what lies below it but outside the tree is read as confined to it.
TEST_P(TreeAccess, AbsoluteTargetsAreTakenAgainstTheRoot)
{
  const std::string image = scratch / "image";
  harness::write_file(image + "/etc/cueplan/a/file", "in the image");
  ASSERT_EQ(symlink("/etc/cueplan/a/file", (image + "/etc/cueplan/link").c_str()), 0);
  ASSERT_EQ(symlink("/etc/shadow", (image + "/etc/cueplan/shadow").c_str()), 0);
  harness::write_file(image + "/etc/device/store.conf", "the image's store");
  ASSERT_EQ(symlink("/etc/device/store.conf", (image + "/etc/device/linked.conf").c_str()), 0);
  ASSERT_EQ(symlink("../../../outside/secret", (image + "/etc/device/out.conf").c_str()), 0);
  const auto opened = open(image + "/etc/cueplan", image);
  EXPECT_EQ(read(*opened, "link"), "in the image");
  EXPECT_EQ(read(*opened, "shadow"), g_strerror(EXDEV));

  g_autoptr(GString) text = g_string_new(nullptr);
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(tree_read_below_root(*opened, "etc/device/linked.conf", text, &error));
  EXPECT_STREQ(text->str, "the image's store");
  EXPECT_FALSE(tree_read_below_root(*opened, "etc/device/out.conf", text, &error));
  // ".." of the root is the root.
  EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT));
}

INSTANTIATE_TEST_SUITE_P(Resolution, TreeAccess, ::testing::Values(true, false),
                         [](const auto &info) { return info.param ? "openat2" : "walk"; });

// Names print on one line whatever bytes they hold.
TEST(TreeDisplay, ControlCharactersAreEscaped)
{
  harness::ScratchDir scratch;
  cueplan_tree tree("/", scratch.path().c_str());
  EXPECT_EQ(tree.display("a/b\nc\r\td\x1b[0m\x7f\xc3\xa9\\"),
            scratch.path() + "/a/b\\nc\\r\\td\\x1b[0m\\x7f\xc3\xa9\\");
  EXPECT_EQ(tree.display(""), scratch.path());
}

// Texts from files are escaped the same way and cut after 1,024 bytes of
// the text itself.
TEST(TreeDisplay, TextsFromFilesAreCutAfterTheirFirstKibibyte)
{
  const struct {
    std::string text, shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"x\nFORGED\x1b[2K", "x\\nFORGED\\x1b[2K"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(1025, 'a'), std::string(1024, 'a') + "..."},
      {std::string(1023, 'a') + "\n\n", std::string(1023, 'a') + "\\n..."},
  };
  for (const auto &c : cases)
    EXPECT_EQ(shown_from_file(c.text), c.shown) << c.text.size();
}
