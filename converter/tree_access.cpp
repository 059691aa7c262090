/*
 * Every access beneath the tree goes through descriptors: a caller's path becomes one relative to
 * the tree, the resolver opens it, and the work is done on what was opened. Entries of an open
 * listing skip the resolver unless they are links. Reads share one road, check_opened and then
 * read_all or the line splitter, and report a tree_read_failure that later functions turn into
 * text or a GError. Which tree is meant is state the resolver keeps for the whole process, set by
 * tree_access_open and dropped by tree_access_close, not something callers pass in.
 */
#include "tree_access.h"

#include "tree_resolve.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>

// An open listing. The relative path is "." for the tree itself, which entry_relative relies on;
// the other path is kept for messages and is not resolved again.
struct tree_dir {
  DIR *listing = nullptr;
  std::string path;      // as messages show it
  std::string relative;  // below the tree
  // A copy of the entry last listed, since readdir may overwrite its own. The type below belongs
  // to this name and to no other.
  std::string last_name;
  unsigned char last_type = DT_UNKNOWN;
};

namespace {

// O_NONBLOCK lets the open of a FIFO without a writer return at once, so that check_opened can
// refuse it, and O_NOCTTY keeps a terminal from becoming the process's controlling one.
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// First read of a file whose size the file system does not tell.
constexpr gsize MIN_READ = 4096;
// What a read of lines holds at a time.
constexpr gsize LINE_BLOCK = 64 * 1024;

// In the directory "sub", "a.conf" gives "sub/a.conf"; in the tree itself it gives "a.conf", not
// "./a.conf".
std::string
entry_relative(const tree_dir *dir, const gchar *name)
{
  return dir->relative == "." ? std::string(name) : dir->relative + "/" + name;
}

// Opens NAME of DIR: a plain entry directly, a link through the tree, so
// that it is followed only where it stays inside.
int
open_entry(tree_dir *dir, const gchar *name, int flags)
{
  int fd = openat(tree_dir_fd(dir), name, flags | O_NOFOLLOW);
  // With O_NOFOLLOW a link as the last step fails with ELOOP, which is the one error worth a
  // second try through the resolver.
  if (fd >= 0 || errno != ELOOP)
    return fd >= 0 ? fd : -errno;
  return resolve_open(entry_relative(dir, name), flags);
}

// The same for a look at the entry: O_PATH would open a link itself.
int
open_entry_path(tree_dir *dir, const gchar *name, unsigned char type)
{
  // An entry already listed as a link goes straight to the resolver; for other types a look
  // without following comes first, because the listing may be out of date or not know.
  if (type != DT_LNK) {
    struct stat st;
    if (fstatat(tree_dir_fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return -errno;
    // Should a link take the entry's place after this look, O_PATH with O_NOFOLLOW opens the link
    // itself, and the caller's S_ISREG test then says no.
    if (!S_ISLNK(st.st_mode))
      return openat(tree_dir_fd(dir), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  return resolve_open(entry_relative(dir, name), O_PATH);
}

// Reads all of FD, a regular file of SIZE bytes as it was seen; a read
// shorter than asked is the end, as with any regular file. No more than one
// byte past the limit is ever asked for.
bool
read_all(int fd, gsize size, gsize limit, GString *text, tree_read_failure *failure)
{
  g_string_truncate(text, 0);
  // One byte more than the size lets a single read prove the end: for 10000 bytes it asks for
  // 10001 and gets 10000, which is short. A size of 0 still asks for 4096.
  gsize want = MAX(size + 1, MIN_READ);
  for (;;) {
    gsize length = text->len;
    if (length > limit) {
      *failure = {tree_read_stage::read, EFBIG, false};
      return false;
    }
    // A file of exactly the limit is read whole with one byte of room to spare. If it has grown,
    // that byte is filled, the length passes the limit, and the next round fails with EFBIG.
    want = MIN(want, limit + 1 - length);
    g_string_set_size(text, length + want);
    ssize_t n = read(fd, text->str + length, want);
    if (n < 0 && errno == EINTR) {
      // The string was enlarged before the read, so it is cut back to the bytes really held, or
      // the gap would count as content.
      g_string_truncate(text, length);
      continue;
    }
    g_string_truncate(text, length + (n > 0 ? (gsize) n : 0));
    if (n < 0) {
      *failure = {tree_read_stage::read, errno, false};
      return false;
    }
    if ((gsize) n < want)
      return true;
    want *= 2;
  }
}

// FD (or -errno), opened to be read: a regular file of at most LIMIT bytes.
// Its size, or false after taking the descriptor.
bool
check_opened(unique_fd &file, int fd, gsize limit, gsize *size, tree_read_failure *failure)
{
  if (fd < 0) {
    *failure = {tree_read_stage::open, -fd, false};
    return false;
  }
  // Owned from here on, so each refusal below also closes it once the caller's unique_fd goes. The
  // checks look at the open descriptor, hence at the very file that will be read.
  file.reset(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *failure = {tree_read_stage::open, errno, false};
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *failure = {tree_read_stage::not_regular, 0, S_ISDIR(st.st_mode)};
    return false;
  }
  if (st.st_size > (off_t) limit) {
    *failure = {tree_read_stage::read, EFBIG, false};
    return false;
  }
  *size = (gsize) st.st_size;
  return true;
}

// Takes FD over and closes it whatever the outcome. After a failure TEXT may hold part of the
// file, or what it held before if the checks already failed.
bool
read_opened(int fd, GString *text, tree_read_failure *failure, gsize limit = TREE_MAX_FILE_SIZE)
{
  unique_fd file;
  gsize size = 0;
  return check_opened(file, fd, limit, &size, failure) &&
         read_all(file.get(), size, limit, text, failure);
}

// Hands LINE the complete lines of FILE's chunks; PENDING holds the start of
// a line that goes on in the next chunk, and OVERLONG marks one that is
// passed over.
class line_splitter {
 public:
  line_splitter(gsize max_line, const std::function<void(std::string_view)> &line)
      : max_line_(max_line), line_(line)
  {
  }
  // Chunks may break anywhere: "ab\ncd" hands on "ab" and keeps "cd", then "e\nf" hands on "cde"
  // and keeps "f". What follows the last newline of the file is never handed on. A view is good
  // only during the call, as it points into the chunk or into the pending text.
  void take(std::string_view chunk)
  {
    for (size_t end; (end = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(end + 1)) {
      const std::string_view piece = chunk.substr(0, end);
      if (!overlong_ && pending_.size() + piece.size() <= max_line_) {
        if (pending_.empty()) {
          line_(piece);
        } else {
          pending_.append(piece);
          line_(pending_);
        }
      }
      // The newline ends an overlong line too, so the next one starts afresh.
      pending_.clear();
      overlong_ = false;
    }
    keep(chunk);
  }

 private:
  void keep(std::string_view start)
  {
    if (overlong_)
      return;
    // With a limit of 5, 3 bytes pending and 4 more make 7: both parts are dropped and the rest is
    // skipped up to the newline. The pending text thus never outgrows the limit.
    overlong_ = pending_.size() + start.size() > max_line_;
    if (overlong_)
      pending_.clear();
    else
      pending_.append(start);
  }
  const gsize max_line_;
  // A reference, not a copy: the function has to outlive the splitter.
  const std::function<void(std::string_view)> &line_;
  std::string pending_;
  bool overlong_ = false;
};

// A dot and six letters or digits after a name in ".conf" or ".xml": "a.conf.Xy12Zq" passes, with
// "a.conf" left as the target, while "a.txt.Xy12Zq" does not.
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

// The descriptor stays the listing's own; closedir closes it, so callers must not.
int
tree_dir_fd(const tree_dir *dir)
{
  return dirfd(dir->listing);
}

// Splits the work for calls that act on a name within a directory. Returns 0 or a positive errno,
// EXDEV where the path cannot be made relative to the tree; on failure the parent is left as it
// was.
int
tree_locate(const char *path, unique_fd *parent, std::string *name)
{
  std::string relative;
  if (!resolve_relative(path, &relative))
    return EXDEV;
  int fd = resolve_open_parent(relative, name);
  if (fd < 0)
    return -fd;
  parent->reset(fd);
  return 0;
}

void
tree_access_open(const gchar *root_dir, const gchar *tree_dir)
{
  resolve_open_tree(root_dir, tree_dir);
}

void
tree_access_close(void)
{
  resolve_close_tree();
}

const gchar *
tree_access_prefix(void)
{
  return resolve_tree_prefix().c_str();
}

// A prefix of "/" already ends in the separator, so "a" gives "/a" and not "//a". The prefix must
// not be empty, as back() needs a character. The caller frees the result.
gchar *
tree_path(const gchar *relative)
{
  const std::string &prefix = resolve_tree_prefix();
  return g_strconcat(prefix.c_str(), prefix.back() == '/' ? "" : "/", relative, nullptr);
}

tree_dir *
tree_dir_open(const gchar *path, int *error)
{
  std::string relative;
  if (!resolve_relative(path, &relative)) {
    *error = EXDEV;
    return nullptr;
  }
  int fd = resolve_open(relative, O_RDONLY | O_DIRECTORY);
  DIR *listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    *error = fd >= 0 ? errno : -fd;
    // fdopendir takes the descriptor over only when it succeeds. Its errno was stored first,
    // because close may change it.
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  auto *dir = new tree_dir;
  dir->listing = listing;
  dir->path = path;
  dir->relative = relative;
  return dir;
}

void
tree_dir_close(tree_dir *dir)
{
  if (dir == nullptr)
    return;
  closedir(dir->listing);
  delete dir;
}

const gchar *
tree_dir_path(const tree_dir *dir)
{
  return dir->path.c_str();
}

// The name returned lasts until the next call, a rewind or the close. Null stands for the end and
// for a failed readdir alike.
const gchar *
tree_dir_next(tree_dir *dir)
{
  while (const struct dirent *entry = readdir(dir->listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    dir->last_name = entry->d_name;
    dir->last_type = entry->d_type;
    return dir->last_name.c_str();
  }
  return nullptr;
}

void
tree_dir_rewind(tree_dir *dir)
{
  rewinddir(dir->listing);
  // Forgets the cached type with the name, so that it cannot answer for an entry that has changed
  // since.
  dir->last_name.clear();
}

// The cached type serves only the name last listed; another name starts as unknown and costs
// system calls. A link counts as regular when the resolver can follow it to a regular file.
bool
tree_dir_entry_is_regular(tree_dir *dir, const gchar *name)
{
  // readdir's type answers for everything but links and file systems that
  // leave it unknown, which saves a call per entry on the hot path.
  unsigned char type = dir->last_name == name ? dir->last_type : (unsigned char) DT_UNKNOWN;
  if (type == DT_REG)
    return true;
  if (type != DT_LNK && type != DT_UNKNOWN)
    return false;
  unique_fd fd(open_entry_path(dir, name, type));
  struct stat st;
  return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool
tree_dir_owner(const tree_dir *dir, uid_t *uid, gid_t *gid)
{
  struct stat st;
  if (fstat(tree_dir_fd(dir), &st) != 0)
    return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

bool
tree_read_entry(tree_dir *dir, const gchar *name, GString *text, tree_read_failure *failure)
{
  return read_opened(open_entry(dir, name, READ_FLAGS), text, failure);
}

bool
tree_read_file(const gchar *path, GString *text, tree_read_failure *failure, gsize limit)
{
  std::string relative;
  // A path outside the tree travels as -EXDEV, so check_opened reports it like a failed open.
  int fd = resolve_relative(path, &relative) ? resolve_open(relative, READ_FLAGS) : -EXDEV;
  return read_opened(fd, text, failure, limit);
}

// Holds one block and at most one line's start, however large the file. Lines are handed on as
// they are read, so a false return can come after some have already been delivered.
bool
tree_read_lines(const gchar *path, gsize limit, gsize max_line,
                const std::function<void(std::string_view)> &line, tree_read_failure *failure)
{
  std::string relative;
  int fd = resolve_relative(path, &relative) ? resolve_open(relative, READ_FLAGS) : -EXDEV;
  unique_fd file;
  gsize size = 0;
  if (!check_opened(file, fd, limit, &size, failure))
    return false;
  std::string block(LINE_BLOCK, '\0');
  line_splitter lines(max_line, line);
  for (gsize total = 0;;) {
    ssize_t n = read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *failure = {tree_read_stage::read, errno, false};
      return false;
    }
    if (n == 0)
      return true;
    if ((total += (gsize) n) > limit) {  // it grew while being read
      *failure = {tree_read_stage::read, EFBIG, false};
      return false;
    }
    lines.take(std::string_view(block.data(), (size_t) n));
  }
}

gchar *
tree_contents_error_text(const gchar *path, const tree_read_failure &failure)
{
  g_autofree gchar *display = g_filename_display_name(path);
  switch (failure.stage) {
    case tree_read_stage::open:
      return g_strdup_printf("Failed to open file “%s”: %s", display, g_strerror(failure.error));
    case tree_read_stage::not_regular:
      // Opening a directory to read succeeds and only reading it would give EISDIR. The type check
      // came before any read and left no errno, so the code is supplied here.
      if (failure.directory)
        return g_strdup_printf("Error reading file “%s”: %s", display, g_strerror(EISDIR));
      return g_strdup_printf("Failed to open file “%s”: Not a regular file", display);
    case tree_read_stage::read:
      break;
  }
  return g_strdup_printf("Error reading file “%s”: %s", display, g_strerror(failure.error));
}

std::string
tree_load_error_text(const tree_read_failure &failure)
{
  if (failure.stage == tree_read_stage::not_regular)
    return "Not a regular file";
  return g_strerror(failure.error);
}

namespace {

// FAILURE is looked at only when READ is false, and TEXT only when it is true.
bool
load_key_file_text(GKeyFile *key_file, bool read, const GString *text,
                   const tree_read_failure &failure, GKeyFileFlags flags, GError **error)
{
  if (read)
    return g_key_file_load_from_data(key_file, text->str, text->len, flags, error);
  const bool not_regular = failure.stage == tree_read_stage::not_regular;
  // Errnos without a GLib counterpart, such as EXDEV and EFBIG, become the general
  // G_FILE_ERROR_FAILED; the message still carries their own text.
  g_set_error_literal(error, not_regular ? G_KEY_FILE_ERROR : G_FILE_ERROR,
                      not_regular ? (gint) G_KEY_FILE_ERROR_PARSE
                                  : (gint) g_file_error_from_errno(failure.error),
                      tree_load_error_text(failure).c_str());
  return false;
}

}  // namespace

// The text is read through the tree and parsed from memory, since GLib's own loader would open the
// path by itself, past the resolver.
bool
tree_load_key_file(GKeyFile *key_file, const gchar *path, GKeyFileFlags flags, GError **error)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  tree_read_failure failure;
  bool read = tree_read_file(path, text, &failure);
  return load_key_file_text(key_file, read, text, failure, flags, error);
}

bool
tree_load_key_file_entry(GKeyFile *key_file, tree_dir *dir, const gchar *name, GKeyFileFlags flags,
                         GError **error)
{
  g_autoptr(GString) text = g_string_new(nullptr);
  tree_read_failure failure;
  bool read = tree_read_entry(dir, name, text, &failure);
  return load_key_file_text(key_file, read, text, failure, flags, error);
}

bool
tree_stat_file(const gchar *path, struct stat *st, int *error)
{
  std::string relative;
  // O_PATH needs no right to read the file and does not set off a device or FIFO.
  unique_fd fd(resolve_relative(path, &relative) ? resolve_open(relative, O_PATH) : -EXDEV);
  if (!fd) {
    *error = -fd.release();
    return false;
  }
  if (fstat(fd.get(), st) != 0) {
    *error = errno;
    return false;
  }
  return true;
}

// A link is removed itself, not its target, and a directory is refused.
int
tree_remove_entry(tree_dir *dir, const gchar *name)
{
  return unlinkat(tree_dir_fd(dir), name, 0) == 0 ? 0 : errno;
}

int
tree_remove_file(const gchar *path)
{
  unique_fd parent;
  std::string name;
  if (int error = tree_locate(path, &parent, &name); error != 0)
    return error;
  return unlinkat(parent.get(), name.c_str(), 0) == 0 ? 0 : errno;
}

// Starts where the listing stands and goes on after a failure, so one stubborn file does not keep
// the others. Subdirectories and other kinds of entry stay and do not count as failures.
bool
remove_files_in_dir(tree_dir *dir)
{
  bool removed = true;
  while (const gchar *name = tree_dir_next(dir)) {
    if (!tree_dir_entry_is_regular(dir, name))
      continue;
    if (int failed = tree_remove_entry(dir, name); failed != 0) {
      printf("Failed to remove file '%s/%s': %s\n", tree_dir_path(dir), name, g_strerror(failed));
      removed = false;
    }
  }
  return removed;
}

bool
remove_files_in_directory(const gchar *path)
{
  int error = 0;
  g_autoptr(tree_dir) dir = tree_dir_open(path, &error);
  // A directory that cannot be opened, for whatever reason, counts as having nothing to remove.
  return dir == nullptr || remove_files_in_dir(dir);
}

// True says that the entry was a temporary file, even where its removal failed. A link with such a
// name is left alone.
bool
tree_remove_if_stale(tree_dir *dir, const gchar *name)
{
  if (!is_temporary_name(name))
    return false;
  struct stat st;
  if (fstatat(tree_dir_fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  tree_remove_entry(dir, name);
  return true;
}

// Age is not considered, so no write may be under way in the directory: its temporary would vanish
// before the rename.
void
tree_remove_stale_temporaries(const gchar *path)
{
  int error = 0;
  g_autoptr(tree_dir) dir = tree_dir_open(path, &error);
  if (dir == nullptr)
    return;
  while (const gchar *name = tree_dir_next(dir))
    tree_remove_if_stale(dir, name);
}

int
tree_sync(void)
{
  // syncfs limits the flush to the file system that holds the tree.
  int fd = resolve_tree_fd();
  if (fd >= 0 && syncfs(fd) == 0)
    return 0;
  // Read before sync() runs. The error is returned although everything was then flushed the wide
  // way; having no tree open is not an error.
  int error = fd >= 0 ? errno : 0;
  sync();
  return error;
}

// Puts the directory's names on disk, such as those just created, renamed or removed, but not the
// contents of the files.
int
tree_sync_directory(const gchar *path)
{
  std::string relative;
  unique_fd fd(resolve_relative(path, &relative) ? resolve_open(relative, O_RDONLY | O_DIRECTORY)
                                                  : -EXDEV);
  if (!fd)
    return -fd.release();
  return fsync(fd.get()) == 0 ? 0 : errno;
}
