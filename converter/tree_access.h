// The converter's only way to its files. It runs as root over directories
// that belong to the service user, who may plant links, FIFOs or other
// entries there, or swap them while the converter works, so:
// - every path is reached from the tree's directory handle, and a link is
//   followed only where it stays in the tree (a link that leads out fails
//   with EXDEV, and nothing of its target is opened);
// - only regular files are read, and nothing is ever waited on;
// - files are written to a temporary name, given their mode and owner on
//   the descriptor, and renamed into place;
// - moves never replace what is at the destination.
// Paths are the real paths (what messages show); each must lie in the tree.
#pragma once

#include <functional>
#include <glib.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

// Opens the tree at TREE_DIR, resolving absolute link targets against
// ROOT_DIR ("/" on the device). Without the tree every later call fails
// with the reason it could not be opened.
void tree_access_open(const gchar *root_dir, const gchar *tree_dir);
void tree_access_close(void);
// TREE_DIR as given, and RELATIVE below it (a new string, g_free).
const gchar *tree_access_prefix(void);
gchar *tree_path(const gchar *relative);

// --- Listing ---
struct tree_dir;
// The directory at PATH, or nullptr with *ERROR the errno.
tree_dir *tree_dir_open(const gchar *path, int *error);
void tree_dir_close(tree_dir *dir);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(tree_dir, tree_dir_close)
const gchar *tree_dir_path(const tree_dir *dir);
// The next entry's name ("." and ".." are left out), or nullptr at the end.
const gchar *tree_dir_next(tree_dir *dir);
void tree_dir_rewind(tree_dir *dir);
// Whether the entry last returned is a regular file, or a link in the tree
// to one.
bool tree_dir_entry_is_regular(tree_dir *dir, const gchar *name);
// The directory's own owner.
bool tree_dir_owner(const tree_dir *dir, uid_t *uid, gid_t *gid);

// --- Reading ---
// The most a file may hold to be read: far more than any configuration, and
// a bound on what a planted file (sparse, or one that keeps growing) costs.
// A larger one fails to read with EFBIG.
inline constexpr gsize TREE_MAX_FILE_SIZE = 1024 * 1024;
enum class tree_read_stage { open, not_regular, read };
struct tree_read_failure {
  tree_read_stage stage = tree_read_stage::open;
  int error = 0;           // errno of an open or read
  bool directory = false;  // not_regular: it is a directory
};
// The whole of regular file NAME of DIR into TEXT (its buffer reused).
bool tree_read_entry(tree_dir *dir, const gchar *name, GString *text, tree_read_failure *failure);
// LIMIT replaces the bound for a file that may rightly grow past it.
bool tree_read_file(const gchar *path, GString *text, tree_read_failure *failure,
                    gsize limit = TREE_MAX_FILE_SIZE);
// Calls LINE with each complete line of the file at PATH (a last line without
// its line end was never finished and is left out), read through a small
// buffer and at most LIMIT bytes in all, so that no file costs more memory
// than its longest line. A line longer than MAX_LINE is passed over whole.
bool tree_read_lines(const gchar *path, gsize limit, gsize max_line,
                     const std::function<void(std::string_view)> &line,
                     tree_read_failure *failure);
// The failure in the words of g_file_get_contents and of
// g_key_file_load_from_file, which the messages quote.
gchar *tree_contents_error_text(const gchar *path, const tree_read_failure &failure);
std::string tree_load_error_text(const tree_read_failure &failure);
// g_key_file_load_from_file through this module, with GLib's error texts.
bool tree_load_key_file(GKeyFile *key_file, const gchar *path, GKeyFileFlags flags,
                        GError **error);
bool tree_load_key_file_entry(GKeyFile *key_file, tree_dir *dir, const gchar *name,
                              GKeyFileFlags flags, GError **error);
// The mode and owner of the file at PATH (a link in the tree followed).
bool tree_stat_file(const gchar *path, struct stat *st, int *error);

// --- Writing ---
struct tree_write_policy {
  int mode = -1;           // -1: 0666 less the umask, as a plain write
  bool set_owner = false;  // give the file UID and GID
  uid_t uid = 0;
  gid_t gid = 0;
  bool durable = false;  // on stable storage (data and name) before returning
};
// Replaces NAME of DIR whole with DATA: a reader sees the old file or the
// new one. Errors carry g_file_set_contents' texts. With OWNER_SET, an owner
// that cannot be given leaves the file written and *OWNER_SET false; without
// it, the write fails.
bool tree_write_entry(tree_dir *dir, const gchar *name, const gchar *data, gsize length,
                      const tree_write_policy &policy, bool *owner_set, GError **error);
bool tree_write_file(const gchar *path, const gchar *data, gsize length,
                     const tree_write_policy &policy, bool *owner_set, GError **error);
// Appends to the file at PATH through a buffer: what commit() returns true
// for is on stable storage, with the file's name when it is new.
class tree_appender {
 public:
  tree_appender() = default;
  ~tree_appender();
  tree_appender(const tree_appender &) = delete;
  tree_appender &operator=(const tree_appender &) = delete;

  // The file is created with MODE, and emptied first when TRUNCATE.
  bool open(const gchar *path, bool truncate, int mode, GError **error);
  bool append(std::string_view data, GError **error);
  bool commit(GError **error);

 private:
  bool flush(GError **error);
  std::string path_;
  int fd_ = -1;
  int parent_ = -1;
  bool created_ = false;
  std::string buffer_;
};

// --- Directories ---
// Whether anything, a link included, is at PATH. A path whose directory is
// there but cannot be reached (a link out of the tree) counts as taken.
bool tree_exists(const gchar *path);
// Creates PATH and its missing parents (MODE, the process's owner) so that
// PATH never appears without MODE, UID and GID: it is made under a temporary
// name and renamed into place. False when it could not be created;
// *OWNER_SET tells whether the owner could be given.
bool tree_create_directory(const gchar *path, mode_t mode, uid_t uid, gid_t gid,
                           bool *owner_set);

// --- Moving and removing ---
// Moves SOURCE to DESTINATION unless something is there (G_FILE_ERROR_EXIST).
// Across file systems the file is copied (mode, owner and times kept) and
// then removed. Errors read as g_file_move's: "Error moving file SOURCE: ...".
bool tree_move(const gchar *source, const gchar *destination, GError **error);
// Removes NAME of DIR (a link itself, never its target). 0 or the errno.
int tree_remove_entry(tree_dir *dir, const gchar *name);
int tree_remove_file(const gchar *path);
// Removes every regular file (or link in the tree to one) directly in PATH,
// or in the rest of DIR's listing. False when one could not be removed.
bool remove_files_in_directory(const gchar *path);
bool remove_files_in_dir(tree_dir *dir);
// Temporary files that an interrupted whole-file write leaves next to its
// target ("NAME.conf.XXXXXX", "NAME.xml.XXXXXX"): removes NAME of DIR when it
// is one and returns true then.
bool tree_remove_if_stale(tree_dir *dir, const gchar *name);
void tree_remove_stale_temporaries(const gchar *path);

// --- Durability ---
// Everything written to the tree's file system so far. 0 or the errno.
int tree_sync(void);
// The entries of the directory at PATH. 0 or the errno.
int tree_sync_directory(const gchar *path);
