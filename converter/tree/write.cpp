// Writing, creating, moving and removing beneath the tree (see tree.h).
#include "tree_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

constexpr int TEMPORARY_ATTEMPTS = 100;
constexpr gsize COPY_BLOCK = 64 * 1024;

// "NAME." for a temporary file next to NAME. A name too long for the suffix
// gives up bytes before its ".conf" or ".xml", which the stale-file sweep
// goes by, so every temporary name fits in NAME_MAX.
std::string
temporary_stem(const std::string &name)
{
  constexpr size_t suffix = sizeof ".XXXXXX" - 1;
  if (name.size() + suffix <= NAME_MAX)
    return name + ".";
  size_t kept = 0;
  for (const char *extension : {".conf", ".xml"})
    if (g_str_has_suffix(name.c_str(), extension))
      kept = strlen(extension);
  const size_t cut = NAME_MAX - suffix - kept;
  return name.substr(0, cut) + name.substr(name.size() - kept) + ".";
}

// A new file "NAME.XXXXXX" next to NAME, the name the stale-file sweep knows.
int
create_temporary(int dir_fd, const std::string &name, mode_t mode, std::string *temporary)
{
  static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string stem = temporary_stem(name);
  for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; attempt++) {
    *temporary = stem;
    for (int i = 0; i < 6; i++)
      *temporary += chars[g_random_int_range(0, (gint32) sizeof chars - 1)];
    int fd = openat(dir_fd, temporary->c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST)
      return fd >= 0 ? fd : -errno;
  }
  return -EEXIST;
}

int
write_all(int fd, const gchar *data, gsize length)
{
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    data += n;
    length -= (gsize) n;
  }
  return 0;
}

// The process's umask, which creation applied to the mode asked for.
mode_t
current_umask(void)
{
  static const mode_t mask = [] {
    mode_t value = umask(0);
    umask(value);
    return value;
  }();
  return mask;
}

// Owner, then mode (chown clears set-id bits), on the descriptor. The mode
// is set only where creation could not give it whole.
int
give_mode_and_owner(int fd, const tree_write_policy &policy, bool *owner_set)
{
  if (policy.set_owner && fchown(fd, policy.uid, policy.gid) != 0) {
    if (owner_set == nullptr)
      return errno;
    *owner_set = false;
  }
  const mode_t mode = (mode_t) policy.mode;
  const bool given = (mode & current_umask()) == 0 && (mode & (S_ISUID | S_ISGID | S_ISVTX)) == 0;
  if (policy.mode >= 0 && !given && fchmod(fd, mode) != 0)
    return errno;
  return 0;
}

int
copy_data(int from, int to)
{
  g_autofree gchar *block = static_cast<gchar *>(g_malloc(COPY_BLOCK));
  for (;;) {
    ssize_t n = read_some(from, block, COPY_BLOCK);
    if (n < 0)
      return errno;
    if (n == 0)
      return 0;
    if (int failed = write_all(to, block, (gsize) n); failed != 0)
      return failed;
  }
}

// The copy half of a move across file systems: mode, owner and times are
// kept, and the copy is on disk before the source goes.
bool
copy_across(int source_fd, const std::string &source, int to_dir, const std::string &to_name,
            GError **error)
{
  struct stat st;
  if (fstat(source_fd, &st) != 0)
    return tree_fail_move(error, errno, source);
  if (!S_ISREG(st.st_mode))
    return tree_fail_move(error, EINVAL, source);
  unique_fd copy(openat(to_dir, to_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!copy)
    return tree_fail_move(error, errno, source);
  int failed = copy_data(source_fd, copy.get());
  if (failed == 0 && (fchown(copy.get(), st.st_uid, st.st_gid) != 0 ||
                      fchmod(copy.get(), st.st_mode & 07777) != 0))
    failed = errno;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (failed == 0 && (futimens(copy.get(), times) != 0 || fsync(copy.get()) != 0))
    failed = errno;
  if (failed != 0) {
    unlinkat(to_dir, to_name.c_str(), 0);
    return tree_fail_splice(error, failed);
  }
  fsync(to_dir);
  return true;
}

bool
move_across(tree_dir *from, const std::string &from_name, const std::string &source, int to_dir,
            const std::string &to_name, GError **error)
{
  unique_fd file(tree_open_entry(from, from_name.c_str(), O_RDONLY | O_NONBLOCK));
  if (!file)
    return tree_fail_move(error, -file.release(), source);
  if (!copy_across(file.get(), source, to_dir, to_name, error))
    return false;
  if (unlinkat(tree_dir_fd(from), from_name.c_str(), 0) != 0) {
    int failed = errno;
    unlinkat(to_dir, to_name.c_str(), 0);
    return tree_fail_move(error, failed, source);
  }
  return true;
}

// Moves without replacing, where the file system cannot say RENAME_NOREPLACE:
// a hard link fails on an existing name as atomically.
int
link_then_unlink(int from_dir, const std::string &from_name, int to_dir, const std::string &to_name)
{
  if (linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0)
    return errno;
  unlinkat(from_dir, from_name.c_str(), 0);
  return 0;
}

bool
is_temporary_name(const gchar *name)
{
  size_t length = strlen(name);
  if (length < 7 || name[length - 7] != '.')
    return false;
  for (size_t i = length - 6; i < length; i++)
    if (!g_ascii_isalnum(name[i]))
      return false;
  std::string target(name, length - 7);
  return g_str_has_suffix(target.c_str(), ".conf") || g_str_has_suffix(target.c_str(), ".xml");
}

}  // namespace

bool
tree_write(tree_dir *dir, const gchar *name, const gchar *data, gsize length,
           const tree_write_policy &policy, bool *owner_set, GError **error)
{
  const int dir_fd = tree_dir_fd(dir);
  if (owner_set != nullptr)
    *owner_set = true;
  std::string temporary;
  mode_t create_mode = policy.mode >= 0 ? (mode_t) policy.mode : 0666;
  unique_fd fd(create_temporary(dir_fd, name, create_mode, &temporary));
  if (!fd)
    return tree_fail_on_file(error, -fd.release(), "Failed to create file “%s”: %s",
                             tree_dir_display(dir, temporary));
  int failed = write_all(fd.get(), data, length);
  const char *what = "Failed to write file “%s”: write() failed: %s";
  if (failed == 0 && (failed = give_mode_and_owner(fd.get(), policy, owner_set)) != 0)
    what = "Failed to write file “%s”: %s";
  if (failed == 0 && policy.durable && fsync(fd.get()) != 0) {
    failed = errno;
    what = "Failed to write file “%s”: fsync() failed: %s";
  }
  if (failed == 0 && close(fd.release()) != 0)
    failed = errno;
  if (failed == 0 && renameat(dir_fd, temporary.c_str(), dir_fd, name) != 0) {
    failed = errno;
    unlinkat(dir_fd, temporary.c_str(), 0);
    return tree_fail_rename(error, failed, tree_dir_display(dir, temporary),
                            tree_dir_display(dir, name));
  }
  if (failed != 0) {
    unlinkat(dir_fd, temporary.c_str(), 0);
    return tree_fail_on_file(error, failed, what, tree_dir_display(dir, temporary));
  }
  // The name, too, is on disk before the caller goes on. The file is in
  // place whatever this says: what must not be lost is guarded by the sync
  // that the journal makes before the next step.
  if (policy.durable)
    fsync(dir_fd);
  return true;
}

tree_appender::~tree_appender()
{
  if (fd_ >= 0)
    close(fd_);
  if (parent_ >= 0)
    close(parent_);
}

bool
tree_appender::open(tree_dir *dir, const gchar *name, bool truncate, int mode, GError **error)
{
  display_ = tree_dir_display(dir, name);
  struct stat st;
  created_ = fstatat(tree_dir_fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0;
  // O_NONBLOCK: a FIFO in its place must not hold the run up.
  unique_fd fd(openat(tree_dir_fd(dir), name,
                      O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                          (truncate ? O_TRUNC : O_APPEND),
                      (mode_t) mode));
  if (!fd)
    return tree_fail_on_file(error, errno, "Failed to open file “%s”: %s", display_);
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return tree_fail_on_file(error, EINVAL, "Failed to open file “%s”: %s", display_);
  unique_fd parent(fcntl(tree_dir_fd(dir), F_DUPFD_CLOEXEC, 0));
  if (!parent)
    return tree_fail_on_file(error, errno, "Failed to open file “%s”: %s", display_);
  fd_ = fd.release();
  parent_ = parent.release();
  return true;
}

bool
tree_appender::append(std::string_view data, GError **error)
{
  buffer_.append(data);
  return buffer_.size() < COPY_BLOCK || flush(error);
}

bool
tree_appender::flush(GError **error)
{
  int failed = fd_ < 0 ? EBADF : write_all(fd_, buffer_.data(), buffer_.size());
  buffer_.clear();
  return failed == 0 ||
         tree_fail_on_file(error, failed, "Failed to write file “%s”: write() failed: %s", display_);
}

bool
tree_appender::commit(GError **error)
{
  if (!flush(error))
    return false;
  if (fsync(fd_) != 0 || (created_ && fsync(parent_) != 0))
    return tree_fail_on_file(error, errno, "Failed to write file “%s”: fsync() failed: %s",
                             display_);
  return true;
}

bool
tree_exists(const cueplan_tree &tree, std::string_view relative)
{
  std::string name;
  unique_fd parent(resolve_open_parent(tree, relative, &name));
  if (!parent) {
    int failed = -parent.release();
    return failed != ENOENT && failed != ENOTDIR;
  }
  struct stat st;
  return fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool
tree_create_directory(const cueplan_tree &tree, std::string_view relative, mode_t mode, uid_t uid,
                      gid_t gid, bool *owner_set, GError **error)
{
  *owner_set = true;
  // The parents, each made where it is missing and reached through the tree.
  unique_fd parent(resolve_open(tree, "", O_RDONLY | O_DIRECTORY));
  if (!parent)
    return tree_fail(error, -parent.release());
  size_t start = 0;
  for (size_t slash; (slash = relative.find('/', start)) != std::string_view::npos;
       start = slash + 1) {
    std::string component(relative.substr(start, slash - start));
    if (component.empty())
      continue;
    if (mkdirat(parent.get(), component.c_str(), mode) != 0 && errno != EEXIST)
      return tree_fail(error, errno);
    parent.reset(resolve_open(tree, relative.substr(0, slash), O_RDONLY | O_DIRECTORY));
    if (!parent)
      return tree_fail(error, -parent.release());
  }
  const std::string name(relative.substr(start));
  const std::string staging = "." + name + ".new";
  // Left by an interrupted run; always empty.
  unlinkat(parent.get(), staging.c_str(), AT_REMOVEDIR);
  if (mkdirat(parent.get(), staging.c_str(), mode) != 0)
    return tree_fail(error, errno);
  // Owner and mode are on the disk before the name is: a power cut must not
  // leave the directory named and root's.
  unique_fd made(
      openat(parent.get(), staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool stored = bool(made);
  if (stored) {
    *owner_set = fchown(made.get(), uid, gid) == 0;
    stored = fchmod(made.get(), mode) == 0 && fsync(made.get()) == 0;  // the umask narrowed it
  }
  if (!stored || renameat2(parent.get(), staging.c_str(), parent.get(), name.c_str(),
                           RENAME_NOREPLACE) != 0) {
    const int failed = errno;
    unlinkat(parent.get(), staging.c_str(), AT_REMOVEDIR);
    return tree_fail(error, failed);
  }
  // And the name before anything is made in it: a directory still under its
  // staging name is always empty, so the next run can take it away.
  return fsync(parent.get()) == 0 || tree_fail(error, errno);
}

bool
tree_remove_directory(const cueplan_tree &tree, std::string_view relative, GError **error)
{
  std::string name;
  unique_fd parent(resolve_open_parent(tree, relative, &name));
  if (!parent)
    return tree_fail(error, -parent.release());
  if (unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 || fsync(parent.get()) != 0)
    return tree_fail(error, errno);
  return true;
}

bool
tree_move(tree_dir *from, const gchar *name, tree_dir *to, const gchar *to_name, GError **error)
{
  const std::string source = tree_dir_display(from, name);
  const int from_dir = tree_dir_fd(from), to_dir = tree_dir_fd(to);
  if (renameat2(from_dir, name, to_dir, to_name, RENAME_NOREPLACE) == 0)
    return true;
  int failed = errno;
  if (failed == EINVAL)  // a file system without RENAME_NOREPLACE
    failed = link_then_unlink(from_dir, name, to_dir, to_name);
  if (failed == EPERM) {  // nor hard links: the name is looked at first
    struct stat st;
    if (fstatat(to_dir, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      failed = EEXIST;
    else if (renameat(from_dir, name, to_dir, to_name) == 0)
      failed = 0;
    else
      failed = errno;
  }
  if (failed == EXDEV)
    return move_across(from, name, source, to_dir, to_name, error);
  return failed == 0 || tree_fail_move(error, failed, source);
}

bool
tree_remove(tree_dir *dir, const gchar *name, GError **error)
{
  return unlinkat(tree_dir_fd(dir), name, 0) == 0 || tree_fail(error, errno);
}

bool
tree_replace(tree_dir *dir, const gchar *name, const gchar *to_name, GError **error)
{
  const int dir_fd = tree_dir_fd(dir);
  if (renameat(dir_fd, name, dir_fd, to_name) != 0 || fsync(dir_fd) != 0)
    return tree_fail(error, errno);
  return true;
}

bool
tree_remove_if_stale(tree_dir *dir, const gchar *name)
{
  if (!is_temporary_name(name))
    return false;
  struct stat st;
  if (fstatat(tree_dir_fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  tree_remove(dir, name);
  return true;
}
