// Path resolution beneath the tree, for the tree access module only: the
// directories it works in belong to the service user, who may plant links or
// swap entries at any time, so every path is walked from the tree's own
// directory handle and nothing outside the tree is ever opened.
#pragma once

#include <string>
#include <string_view>
#include <unistd.h>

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

// Opens the tree at TREE_DIR; absolute link targets are taken against
// ROOT_DIR, of which TREE_DIR must be a path. 0, or the errno that every
// later resolution reports (a device without the tree has nothing to do).
int resolve_open_tree(const char *root_dir, const char *tree_dir);
void resolve_close_tree();
const std::string &resolve_tree_prefix();
int resolve_tree_fd();

// The path of PATH below the tree ("." for the tree itself); false when PATH
// is not a path of the tree.
bool resolve_relative(const char *path, std::string *relative);

// Opens RELATIVE with FLAGS (O_NOFOLLOW is added for the last step): links
// on the way and at the end are followed where they stay inside the tree.
// The descriptor, or -errno; EXDEV for a path that leads out of the tree.
int resolve_open(std::string_view relative, int flags);

// The directory holding the last component of RELATIVE (opened O_RDONLY |
// O_DIRECTORY), with that component in *NAME; a link at the end is not
// followed. The descriptor, or -errno.
int resolve_open_parent(std::string_view relative, std::string *name);

// Walks one component at a time even where openat2 is there: both ways
// are exercised by the tests.
void resolve_use_openat2(bool use);

// Shared by the files of the tree access module.
struct tree_dir;
int tree_dir_fd(const tree_dir *dir);
// The directory of PATH's last component, opened, and that component; 0 or
// the errno (EXDEV for a path outside the tree).
int tree_locate(const char *path, unique_fd *parent, std::string *name);
