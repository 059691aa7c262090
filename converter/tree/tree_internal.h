// What only the files of the tree module share: descriptors, the resolution
// state a tree holds, the directory handle's insides and the texts of its
// failures. Its own unit tests aside, nothing outside the module includes it.
#pragma once

#include "tree.h"

#include <cerrno>
#include <dirent.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

// An owned file descriptor.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
  unique_fd &operator=(unique_fd &&other) noexcept
  {
    reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release()
  {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1)
  {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// read(2), resumed after a signal: the count, or -1 with errno set.
inline ssize_t
read_some(int fd, void *buffer, size_t size)
{
  ssize_t n;
  do
    n = read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// A directory on the way from the root to where a walk stands.
struct tree_frame {
  int fd;
  bool owned;
  dev_t dev;
  ino_t ino;
};

struct cueplan_tree::state {
  std::vector<tree_frame> chain;  // the root to the tree, owned O_PATH descriptors
  unique_fd tree;                 // the tree, O_RDONLY | O_DIRECTORY
  int error = ENOENT;             // why there is no tree
  std::string display;            // the tree's path as messages show it
  bool openat2 = true;
  // The policy's directories, split into their components: those never
  // reached through a link, and those read with the reader's rights.
  std::vector<std::vector<std::string>> no_links;
  std::vector<std::vector<std::string>> read_as_reader;
  uid_t reader_uid = 0;
  gid_t reader_gid = 0;
};

// The state behind a tree, which only the module reaches.
struct tree_internals {
  static cueplan_tree::state &of(const cueplan_tree &tree) { return *tree.state_; }
};
inline cueplan_tree::state &
tree_state(const cueplan_tree &tree)
{
  return tree_internals::of(tree);
}

// Whether RELATIVE is, or lies below, a directory whose files are read with
// the reader's rights.
bool resolve_reads_as_reader(const cueplan_tree::state &state, std::string_view relative);
// Takes POLICY into STATE.
void resolve_take_policy(cueplan_tree::state &state, const tree_policy &policy);

// What a resolution may not leave: the tree, or its root directory.
enum class confinement { tree, root };

// Opens RELATIVE with FLAGS (O_NOFOLLOW is added for the last step): links
// on the way and at the end are followed where they stay inside. The
// descriptor, or -errno; EXDEV for a path that leads out.
int resolve_open(const cueplan_tree &tree, std::string_view relative, int flags,
                 confinement within = confinement::tree);
// The directory holding the last component of RELATIVE (opened O_RDONLY |
// O_DIRECTORY), with that component in *NAME; a link at the end is not
// followed. The descriptor, or -errno.
int resolve_open_parent(const cueplan_tree &tree, std::string_view relative, std::string *name);
// Walks one component at a time even where openat2 is there: both ways are
// exercised by the tests.
void resolve_use_openat2(const cueplan_tree &tree, bool use);
void resolve_open_tree(cueplan_tree::state &state, const char *root_dir, const char *tree_dir);
void resolve_close_tree(cueplan_tree::state &state);


struct tree_dir {
  DIR *listing = nullptr;
  const cueplan_tree *tree = nullptr;
  std::string relative;  // below the tree
  std::string display;   // as messages show it
  std::string last_name;
  unsigned char last_type = DT_UNKNOWN;
  bool read_as_reader = false;  // its files are read with the reader's rights
};

int tree_dir_fd(const tree_dir *dir);
// Opens NAME of DIR: a plain entry directly, a link through the tree, so
// that it is followed only where it stays inside. The descriptor or -errno.
int tree_open_entry(tree_dir *dir, const gchar *name, int flags);

// --- Failures ---
// Every GError the module sets is made here, in GLib's file domain with the
// code of the errno. Each returns false.

// CODE's own text.
bool tree_fail(GError **error, int code);
// GLib's words about a file: FORMAT takes the path, DISPLAY made fit to show
// as GLib's messages make it, and CODE's text.
bool tree_fail_on_file(GError **error, int code, const char *format, const std::string &display);
// g_rename's failure from FROM to TO within g_file_set_contents.
bool tree_fail_rename(GError **error, int code, const std::string &from, const std::string &to);
// g_file_move's failure for SOURCE, or the copy's of a move across file
// systems.
bool tree_fail_move(GError **error, int code, const std::string &source);
bool tree_fail_splice(GError **error, int code);

// Where and why a read failed.
enum class tree_read_stage { open, not_regular, read };
struct tree_read_failure {
  tree_read_stage stage = tree_read_stage::open;
  int error = 0;           // errno of an open or read
  bool directory = false;  // not_regular: it is a directory
};
// FAILURE in the words of g_file_get_contents about DISPLAY.
bool tree_fail_contents(GError **error, const std::string &display,
                        const tree_read_failure &failure);
// FAILURE as the errno's text, EINVAL's for what is not a regular file.
bool tree_fail_read(GError **error, const tree_read_failure &failure);
// FAILURE in the words of g_key_file_load_from_file, and its domain for
// what is not a regular file.
bool tree_fail_load(GError **error, const tree_read_failure &failure);
