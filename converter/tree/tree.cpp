// The tree, its listings and its reads (see tree.h).
#include "tree_internal.h"

#include "bounded_read.h"
#include "text_escape.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// Lists directories and reads files of the tree, handing messages text with control bytes escaped.
// A tree_dir pairs an open listing with its path below the tree: an entry is first opened by name
// from the listing's descriptor, and a link goes back to the resolver by that path. Reads then
// pass check_opened, which judges the descriptor rather than the name, before their bytes are
// taken whole or split into lines. The cueplan_tree must outlive its tree_dir handles, which hold
// a pointer to it. O_NONBLOCK here keeps the open of a FIFO from waiting for a writer, as its type
// is checked afterwards.
constexpr int READ_FLAGS = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// What a read of lines holds at a time.
constexpr gsize LINE_BLOCK = 64 * 1024;

// Reads all of FD, a regular file of SIZE bytes as it was seen, into TEXT.
bool
read_all(int fd, gsize size, gsize limit, GString *text, tree_read_failure *failure)
{
  g_string_truncate(text, 0);
  if (int error = bounded_read_append(fd, size, limit, text); error != 0) {
    *failure = {tree_read_stage::read, error, false};
    return false;
  }
  return true;
}

// Whether the tree's reader could read a file of ST itself: the owner's,
// the group's or the others' read bit, whichever applies to its user and
// group. The device's file systems carry no ACLs.
bool
reader_may_read(const cueplan_tree::state &state, const struct stat &st)
{
  // The first class that matches decides, as in the kernel's own check: a file of mode 0604 in the
  // reader's group is refused, though the others' bit is set.
  if (st.st_uid == state.reader_uid)
    return (st.st_mode & S_IRUSR) != 0;
  if (st.st_gid == state.reader_gid)
    return (st.st_mode & S_IRGRP) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

// FD (or -errno), opened to be read: a regular file of at most LIMIT bytes
// that, AS_READER, the tree's reader could read. Its size, or false after
// taking the descriptor.
bool
check_opened(const cueplan_tree &tree, bool as_reader, unique_fd &file, int fd, gsize limit,
             gsize *size, tree_read_failure *failure)
{
  if (fd < 0) {
    *failure = {tree_read_stage::open, -fd, false};
    return false;
  }
  // FILE takes the descriptor before the checks, so it is closed with the caller's unique_fd
  // whichever of them fails.
  file.reset(fd);
  struct stat st;
  // Looking at the descriptor rather than the name means that the file judged is the file read,
  // even if the entry is swapped meanwhile.
  if (fstat(fd, &st) != 0) {
    *failure = {tree_read_stage::open, errno, false};
    return false;
  }
  // Judged before anything else, as the reader's own open would be.
  if (as_reader && !reader_may_read(tree_state(tree), st)) {
    *failure = {tree_read_stage::open, EACCES, false};
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *failure = {tree_read_stage::not_regular, 0, S_ISDIR(st.st_mode)};
    return false;
  }
  // A size equal to LIMIT passes: with 1 MiB, 1048576 bytes are accepted and 1048577 are not.
  // TREE_UNBOUNDED is the largest gsize, so no size exceeds it.
  if ((guint64) st.st_size > (guint64) limit) {
    *failure = {tree_read_stage::read, EFBIG, false};
    return false;
  }
  *size = (gsize) st.st_size;
  return true;
}

bool
read_opened(const cueplan_tree &tree, bool as_reader, int fd, GString *text,
            tree_read_failure *failure, gsize limit)
{
  unique_fd file;
  gsize size = 0;
  return check_opened(tree, as_reader, file, fd, limit, &size, failure) &&
         read_all(file.get(), size, limit, text, failure);
}

// Hands LINE the complete lines of a file's chunks; PENDING holds the start
// of a line that goes on in the next chunk, and OVERLONG marks one that is
// passed over.
class line_splitter {
 public:
  // LINE is kept by reference and has to outlive the splitter. MAX_LINE does not count the line
  // end.
  line_splitter(gsize max_line, const std::function<void(std::string_view)> &line)
      : max_line_(max_line), line_(line)
  {
  }
  void take(std::string_view chunk)
  {
    // With a MAX_LINE of 5, "ab\ncd" gives "ab" and keeps "cd"; "e\nfghijk" then gives "cde" and
    // marks the 6 bytes left as overlong; "l\nmn\n" drops "l" as the tail of that line and gives
    // "mn".
    for (size_t end; (end = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(end + 1)) {
      const std::string_view piece = chunk.substr(0, end);
      if (!overlong_ && pending_.size() + piece.size() <= max_line_ &&
          pending_.size() + piece.size() > 0) {
        if (pending_.empty()) {
          // A line that lies whole in the chunk is passed on without a copy. The view holds only
          // during the call, as the block behind it is read into again.
          line_(piece);
        } else {
          pending_.append(piece);
          line_(pending_);
        }
      }
      pending_.clear();
      overlong_ = false;
    }
    // What follows the last line end waits here for the next chunk. Nothing flushes it at the end
    // of the file, which is how an unfinished last line is left out.
    keep(chunk);
  }

 private:
  void keep(std::string_view start)
  {
    // The mark stays until a line end is met; otherwise the tail of an overlong line would pass
    // for a short line of its own.
    if (overlong_)
      return;
    overlong_ = pending_.size() + start.size() > max_line_;
    if (overlong_)
      pending_.clear();
    else
      pending_.append(start);
  }
  const gsize max_line_;
  const std::function<void(std::string_view)> &line_;
  std::string pending_;
  bool overlong_ = false;
};

// The same for a look at the entry: O_PATH would open a link itself.
int
open_entry_path(tree_dir *dir, const gchar *name, unsigned char type)
{
  // With O_PATH, O_NOFOLLOW yields a descriptor of the link instead of failing with ELOOP, so
  // tree_open_entry's way of noticing a link does not work here and the type is looked up first. A
  // known link skips that lookup.
  if (type != DT_LNK) {
    struct stat st;
    if (fstatat(tree_dir_fd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return -errno;
    if (!S_ISLNK(st.st_mode))
      return openat(tree_dir_fd(dir), name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  return resolve_open(*dir->tree, tree_join(dir->relative, name), O_PATH);
}

}  // namespace

// For "/" the prefix is left empty, giving "/etc/cueplan" rather than "//etc/cueplan"; "/mnt"
// gives "/mnt/etc/cueplan".
cueplan_tree::cueplan_tree(const char *root_dir, const tree_policy &policy)
    : cueplan_tree(root_dir,
                   (strcmp(root_dir, "/") == 0 ? std::string() : std::string(root_dir))
                       .append(CUEPLAN_TREE)
                       .c_str(),
                   policy)
{
}

// TREE_DIR has to begin with ROOT_DIR: resolve_open_tree cuts off that many characters without
// comparing them. A failed open does not throw; its errno stays in the state, and resolve_open
// returns it from then on.
cueplan_tree::cueplan_tree(const char *root_dir, const char *tree_dir, const tree_policy &policy)
    : state_(std::make_unique<state>())
{
  state_->display = escaped_for_display(tree_dir);
  resolve_take_policy(*state_, policy);
  resolve_open_tree(*state_, root_dir, tree_dir);
}

cueplan_tree::~cueplan_tree()
{
  resolve_close_tree(*state_);
}

std::string
cueplan_tree::display(std::string_view relative) const
{
  if (relative.empty() || relative == ".")
    return state_->display;
  return state_->display + "/" + escaped_for_display(relative);
}

void
append_for_display(std::string &text, std::string_view name)
{
  g_autoptr(GString) shown = g_string_sized_new(name.size());
  text_escape_append(shown, name.data(), (gssize) name.size(), TEXT_ESCAPE_CONTROL_BYTES);
  text.append(shown->str, shown->len);
}

std::string
escaped_for_display(std::string_view text)
{
  std::string shown;
  shown.reserve(text.size());
  append_for_display(shown, text);
  return shown;
}

std::string
shown_from_file(std::string_view text)
{
  // The cut comes before the escaping, so the bound counts bytes of the file's text: 1024 control
  // bytes shown as \xNN take 4096 characters, plus the dots.
  std::string shown = escaped_for_display(text.substr(0, MAX_SHOWN_TEXT));
  if (text.size() > MAX_SHOWN_TEXT)
    shown += "...";
  return shown;
}

int
tree_dir_fd(const tree_dir *dir)
{
  // The descriptor belongs to the listing and is closed by closedir, so callers must not close it.
  return dirfd(dir->listing);
}

int
tree_open_entry(tree_dir *dir, const gchar *name, int flags)
{
  // NAME is meant to be a single component, since O_NOFOLLOW covers just the last one. ELOOP tells
  // that it is a link, which the resolver then follows from the tree's side under its confinement.
  int fd = openat(tree_dir_fd(dir), name, flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ELOOP)
    return fd >= 0 ? fd : -errno;
  return resolve_open(*dir->tree, tree_join(dir->relative, name), flags);
}

tree_dir *
tree_dir_open(const cueplan_tree &tree, std::string_view relative, GError **error)
{
  int fd = resolve_open(tree, relative, O_RDONLY | O_DIRECTORY);
  DIR *listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    // The error is set before the close, which could change errno. On success fdopendir has taken
    // the descriptor over; on failure it is still ours to close.
    tree_fail(error, fd >= 0 ? errno : -fd);
    if (fd >= 0)
      close(fd);
    return nullptr;
  }
  auto *dir = new tree_dir;
  dir->listing = listing;
  dir->tree = &tree;
  dir->relative = relative == "." ? "" : std::string(relative);
  dir->display = tree.display(relative);
  // Settled once from the path asked for, and applied to each file read through this handle,
  // including one that a link leads to elsewhere in the tree.
  dir->read_as_reader = resolve_reads_as_reader(tree_state(tree), relative);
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

const cueplan_tree &
tree_dir_tree(const tree_dir *dir)
{
  return *dir->tree;
}

const std::string &
tree_dir_relative(const tree_dir *dir)
{
  return dir->relative;
}

std::string
tree_dir_display(const tree_dir *dir, std::string_view name)
{
  std::string shown = dir->display;
  if (!name.empty()) {
    shown += '/';
    append_for_display(shown, name);
  }
  return shown;
}

const gchar *
tree_dir_next(tree_dir *dir)
{
  while (const struct dirent *entry = readdir(dir->listing)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
      continue;
    // Copied because readdir may reuse its entry. The pointer returned is good until the next
    // call, a rewind or the close.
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
  dir->last_name.clear();
}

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
  // An O_PATH descriptor is enough for fstat and does not open the file itself, so a FIFO or
  // device is not touched. A failed open counts as not regular.
  unique_fd fd(open_entry_path(dir, name, type));
  struct stat st;
  return fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool
tree_dir_owner(const tree_dir *dir, uid_t *uid, gid_t *gid, GError **error)
{
  struct stat st;
  if (fstat(tree_dir_fd(dir), &st) != 0)
    return tree_fail(error, errno);
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

bool
tree_read(tree_dir *dir, const gchar *name, GString *text, GError **error, gsize limit)
{
  tree_read_failure failure;
  return read_opened(*dir->tree, dir->read_as_reader, tree_open_entry(dir, name, READ_FLAGS), text,
                     &failure, limit) ||
         tree_fail_contents(error, tree_dir_display(dir, name), failure);
}

namespace {

// Lines are handed over as they are read, so LINE may have been called before a failure is
// returned; a caller that needs all or nothing has to discard them itself.
bool
read_lines(tree_dir *dir, const gchar *name, gsize limit, gsize max_line,
           const std::function<void(std::string_view)> &line, tree_read_failure *failure)
{
  unique_fd file;
  gsize size = 0;
  if (!check_opened(*dir->tree, dir->read_as_reader, file, tree_open_entry(dir, name, READ_FLAGS),
                    limit, &size, failure))
    return false;
  std::string block(LINE_BLOCK, '\0');
  line_splitter lines(max_line, line);
  for (guint64 total = 0;;) {
    ssize_t n = read_some(file.get(), block.data(), block.size());
    if (n < 0) {
      *failure = {tree_read_stage::read, errno, false};
      return false;
    }
    if (n == 0)
      return true;
    // Checked before the block is split: with a limit of 100000, a first block of 65536 bytes is
    // delivered, and a second of 40000 brings the total to 105536 and fails undelivered.
    if ((total += (guint64) n) > limit) {  // it grew while being read
      *failure = {tree_read_stage::read, EFBIG, false};
      return false;
    }
    lines.take(std::string_view(block.data(), (size_t) n));
  }
}

}  // namespace

bool
tree_read_lines(tree_dir *dir, const gchar *name, gsize limit, gsize max_line,
                const std::function<void(std::string_view)> &line, GError **error)
{
  tree_read_failure failure;
  return read_lines(dir, name, limit, max_line, line, &failure) || tree_fail_read(error, failure);
}

bool
tree_read_below_root(const cueplan_tree &tree, std::string_view relative, GString *text,
                     GError **error)
{
  tree_read_failure failure;
  // Though the path starts at the root directory, this still fails when the tree itself is not
  // open, as resolve_open checks that first.
  return read_opened(tree, false, resolve_open(tree, relative, READ_FLAGS, confinement::root),
                     text, &failure, TREE_MAX_FILE_SIZE) ||
         tree_fail_contents(error, escaped_for_display(relative), failure);
}

bool
tree_load_key_file(GKeyFile *key_file, tree_dir *dir, const gchar *name, GKeyFileFlags flags,
                   GError **error, gsize limit)
{
  // GLib parses the text from memory and never opens the file by path, which would bypass the
  // confinement and the checks on the descriptor.
  g_autoptr(GString) text = g_string_new(nullptr);
  tree_read_failure failure;
  if (read_opened(*dir->tree, dir->read_as_reader, tree_open_entry(dir, name, READ_FLAGS), text,
                  &failure, limit))
    return g_key_file_load_from_data(key_file, text->str, text->len, flags, error);
  return tree_fail_load(error, failure);
}

bool
tree_stat(tree_dir *dir, const gchar *name, struct stat *st, GError **error)
{
  unique_fd fd(open_entry_path(dir, name, DT_UNKNOWN));
  // The unique_fd still carries the negative errno that open_entry_path returned, and release()
  // hands it back.
  if (!fd)
    return tree_fail(error, -fd.release());
  if (fstat(fd.get(), st) != 0)
    return tree_fail(error, errno);
  return true;
}

void
tree_remove_stale_temporaries(tree_dir *dir)
{
  // Goes on from where the listing stands without rewinding, and leaves it at its end.
  while (const gchar *name = tree_dir_next(dir))
    tree_remove_if_stale(dir, name);
}

bool
tree_sync(const cueplan_tree &tree, GError **error)
{
  // syncfs limits the flush to the file system that holds the tree.
  int fd = tree_state(tree).tree.get();
  if (fd >= 0 && syncfs(fd) == 0)
    return true;
  // Without an open tree there is no descriptor to flush by, so sync() covers all file systems and
  // the call succeeds. After a failed syncfs it runs as well, but the saved errno is still
  // reported.
  int failed = fd >= 0 ? errno : 0;
  sync();
  return failed == 0 || tree_fail(error, failed);
}

bool
tree_sync_directory(tree_dir *dir, GError **error)
{
  // This stores the directory's names, such as those of a rename, and not the contents of the
  // files they lead to.
  return fsync(tree_dir_fd(dir)) == 0 || tree_fail(error, errno);
}
