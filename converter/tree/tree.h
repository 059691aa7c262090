// The converter's only way to its files: the configuration tree as a value
// that a run opens once and passes down. It runs as root over directories
// that belong to the service user, who may plant links, FIFOs or other
// entries there, or swap them while the converter works, so:
// - every path is reached from the tree's directory handle, and a link is
//   followed only where it stays in the tree (a link that leads out fails
//   with EXDEV, and nothing of its target is opened); a resolution gives up
//   with ELOOP past 40 links or 256 components walked;
// - the directories that the caller's policy names are never reached
//   through a link: such a link fails like a directory that cannot be
//   opened (ELOOP);
// - only regular files are read, never waited on, at most 1 MiB; a file
//   reached from a directory that the policy reads on its reader's behalf
//   is read only where that reader could read it itself (EACCES), whatever
//   links lead there;
// - files are written to a temporary name, given their mode and owner on
//   the descriptor, and renamed into place;
// - moves never replace what is at the destination.
// Entries are named by a directory handle and a name, or by a path relative
// to the tree; the tree makes the paths that messages show.
//
// Every call that can fail returns false (or nullptr) and sets its GError,
// which may be NULL, in GLib's file error domain (G_FILE_ERROR, its code
// from the errno): the message is either the errno's own text or the words
// GLib's own call would use, as each function says.
#pragma once

#include <functional>
#include <glib.h>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Where the tree is on a running device; --root puts another directory in
// front of it.
inline constexpr const char CUEPLAN_TREE[] = "/etc/cueplan";

// What the caller tells the tree about its directories. The tree runs as
// root over directories that belong to someone else, the reader: those are
// entered without following a link, and what is read from them is read only
// where the reader could read it.
enum tree_access : unsigned {
  TREE_NO_LINKS = 1u,        // the directory, and each above it, is never reached through a link
  TREE_READ_AS_READER = 2u,  // files reached from it are read with the reader's rights
};
struct tree_directory_rule {
  const char *path;  // below the tree
  unsigned access;   // tree_access flags
};
struct tree_policy {
  std::span<const tree_directory_rule> directories;
  uid_t reader_uid = 0;
  gid_t reader_gid = 0;
};

class cueplan_tree {
 public:
  // Opens ROOT_DIR's /etc/cueplan ("/" on the device); absolute link
  // targets are taken against ROOT_DIR. Without the tree every call fails
  // with the reason it could not be opened.
  explicit cueplan_tree(const char *root_dir, const tree_policy &policy = {});
  // The tree at TREE_DIR, a path of ROOT_DIR's (a tree laid out elsewhere).
  cueplan_tree(const char *root_dir, const char *tree_dir, const tree_policy &policy = {});
  ~cueplan_tree();
  cueplan_tree(const cueplan_tree &) = delete;
  cueplan_tree &operator=(const cueplan_tree &) = delete;

  // RELATIVE, a path below the tree ("" for the tree itself), as messages
  // show it: the real path, its control characters escaped.
  std::string display(std::string_view relative = {}) const;

  struct state;

 private:
  friend struct tree_internals;
  std::unique_ptr<state> state_;
};

// TEXT with every byte below 0x20 and 0x7f written as \n, \r, \t or \xNN,
// so that no name can start a line of its own in a message.
std::string escaped_for_display(std::string_view text);
// The same, appended to TEXT.
void append_for_display(std::string &text, std::string_view name);
// TEXT taken from a file (a value, or GLib's error about a file, which
// quotes its lines), as a message shows it: escaped so, and cut after
// MAX_SHOWN_TEXT bytes followed by "...", so that no file writes a line of
// its own or a log line of its choice.
inline constexpr size_t MAX_SHOWN_TEXT = 1024;
std::string shown_from_file(std::string_view text);
// Entry NAME of the directory at RELATIVE below the tree ("" is the tree).
std::string tree_join(std::string_view relative, std::string_view name);

// --- Listing ---
struct tree_dir;
// The directory at RELATIVE. Fails with the errno's text.
tree_dir *tree_dir_open(const cueplan_tree &tree, std::string_view relative,
                        GError **error = nullptr);
void tree_dir_close(tree_dir *dir);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(tree_dir, tree_dir_close)
const cueplan_tree &tree_dir_tree(const tree_dir *dir);
// The directory's path below the tree.
const std::string &tree_dir_relative(const tree_dir *dir);
// The directory's path as messages show it, or that of its entry NAME.
std::string tree_dir_display(const tree_dir *dir, std::string_view name = {});
// The next entry's name ("." and ".." are left out), or nullptr at the end
// (an error of the listing ends it too).
const gchar *tree_dir_next(tree_dir *dir);
void tree_dir_rewind(tree_dir *dir);
// Whether entry NAME is a regular file, or a link in the tree to one (false
// where that cannot be told).
bool tree_dir_entry_is_regular(tree_dir *dir, const gchar *name);
// The directory's own owner. Fails with the errno's text.
bool tree_dir_owner(const tree_dir *dir, uid_t *uid, gid_t *gid, GError **error = nullptr);

// --- Reading ---
// The most a file may hold to be read: far more than any configuration, and
// a bound on what a planted file (sparse, or one that keeps growing) costs.
// A larger one fails to read with EFBIG.
inline constexpr gsize TREE_MAX_FILE_SIZE = 1024 * 1024;
// No bound on what a read takes in all.
inline constexpr gsize TREE_UNBOUNDED = G_MAXSIZE;
// The whole of regular file NAME of DIR into TEXT (its buffer reused). LIMIT
// replaces the bound for a file that may rightly grow past it. Fails in the
// words of g_file_get_contents.
bool tree_read(tree_dir *dir, const gchar *name, GString *text, GError **error,
               gsize limit = TREE_MAX_FILE_SIZE);
// Calls LINE with each complete line of file NAME of DIR (a last line
// without its line end was never finished and is left out), read through a
// small buffer and at most LIMIT bytes in all (TREE_UNBOUNDED: to its end),
// so that no file costs more memory than its longest line. Empty lines, and
// lines longer than MAX_LINE, are passed over. Fails with the errno's text
// (EINVAL's for what is not a regular file).
bool tree_read_lines(tree_dir *dir, const gchar *name, gsize limit, gsize max_line,
                     const std::function<void(std::string_view)> &line, GError **error);
// The file at RELATIVE below the tree's root directory (not the tree), as
// confined to that root as tree reads are to the tree, and read with the
// process's own rights: the device parameter store of a tree converted
// offline. Fails as tree_read.
bool tree_read_below_root(const cueplan_tree &tree, std::string_view relative, GString *text,
                          GError **error);
// g_key_file_load_from_file of entry NAME of DIR; LIMIT as for tree_read.
// Fails as that call: G_KEY_FILE_ERROR for what is no key file (or not a
// regular file), G_FILE_ERROR for what cannot be read.
bool tree_load_key_file(GKeyFile *key_file, tree_dir *dir, const gchar *name, GKeyFileFlags flags,
                        GError **error, gsize limit = TREE_MAX_FILE_SIZE);
// The mode and owner of file NAME of DIR (a link in the tree followed).
// Fails with the errno's text.
bool tree_stat(tree_dir *dir, const gchar *name, struct stat *st, GError **error = nullptr);

// --- Writing ---
struct tree_write_policy {
  int mode = -1;           // -1: 0666 less the umask, as a plain write
  bool set_owner = false;  // give the file UID and GID
  uid_t uid = 0;
  gid_t gid = 0;
  bool durable = false;  // on stable storage (data and name) before returning
};
// Replaces NAME of DIR whole with DATA: a reader sees the old file or the
// new one. With OWNER_SET, an owner that cannot be given leaves the file
// written and *OWNER_SET false; without it, the write fails. Fails in the
// words of g_file_set_contents.
bool tree_write(tree_dir *dir, const gchar *name, const gchar *data, gsize length,
                const tree_write_policy &policy, bool *owner_set, GError **error);
// The error of a write to DISPLAY, a file in a directory whose opening
// failed with UNOPENED, in the words tree_write would give it.
void tree_set_write_error(GError **error, const std::string &display, const GError *unopened);
// Appends to file NAME of DIR through a buffer: what commit() returns true
// for is on stable storage, with the file's name when it is new. Each call
// fails in the words of g_file_set_contents.
class tree_appender {
 public:
  tree_appender() = default;
  ~tree_appender();
  tree_appender(const tree_appender &) = delete;
  tree_appender &operator=(const tree_appender &) = delete;

  // The file is created with MODE, and emptied first when TRUNCATE.
  bool open(tree_dir *dir, const gchar *name, bool truncate, int mode, GError **error);
  bool append(std::string_view data, GError **error);
  bool commit(GError **error);

 private:
  bool flush(GError **error);
  std::string display_;
  int fd_ = -1;
  int parent_ = -1;
  bool created_ = false;
  std::string buffer_;
};

// --- Directories ---
// Whether anything, a link included, is at RELATIVE. A path whose directory
// is there but cannot be reached (a link) counts as taken; so does one that
// cannot be looked at.
bool tree_exists(const cueplan_tree &tree, std::string_view relative);
// Creates RELATIVE and its missing parents (MODE, the process's owner) so
// that it never appears without MODE, UID and GID: it is made under a
// temporary name and renamed into place. *OWNER_SET tells whether the owner
// could be given. Fails, when it could not be created and stored, with the
// errno's text.
bool tree_create_directory(const cueplan_tree &tree, std::string_view relative, mode_t mode,
                           uid_t uid, gid_t gid, bool *owner_set, GError **error = nullptr);

// Removes the empty directory at RELATIVE (never through a link at its
// end), its removal on stable storage. Fails with the errno's text.
bool tree_remove_directory(const cueplan_tree &tree, std::string_view relative,
                           GError **error = nullptr);

// --- Moving and removing ---
// Moves NAME of FROM to TO_NAME of TO unless something is there
// (G_FILE_ERROR_EXIST). Across file systems the file is copied (mode, owner
// and times kept) and then removed. Fails in the words of g_file_move.
bool tree_move(tree_dir *from, const gchar *name, tree_dir *to, const gchar *to_name,
               GError **error);
// Removes NAME of DIR (a link itself, never its target). Fails with the
// errno's text.
bool tree_remove(tree_dir *dir, const gchar *name, GError **error = nullptr);
// Renames NAME of DIR to TO_NAME, replacing what is there, and puts the
// change on stable storage. Fails with the errno's text.
bool tree_replace(tree_dir *dir, const gchar *name, const gchar *to_name,
                  GError **error = nullptr);
// Temporary files that an interrupted whole-file write leaves next to its
// target ("NAME.conf.XXXXXX", "NAME.xml.XXXXXX"): removes NAME of DIR when it
// is one and returns true then (a removal that fails is left to the next).
bool tree_remove_if_stale(tree_dir *dir, const gchar *name);
// Every such temporary in the rest of DIR's listing; never fails.
void tree_remove_stale_temporaries(tree_dir *dir);

// --- Durability ---
// Everything written to the tree's file system so far. Fails with the
// errno's text.
bool tree_sync(const cueplan_tree &tree, GError **error = nullptr);
// The entries of DIR. Fails with the errno's text.
bool tree_sync_directory(tree_dir *dir, GError **error = nullptr);
