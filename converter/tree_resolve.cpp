#include "tree_resolve.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

// Two ways to the same answer. Where the kernel has openat2 (5.6 and later),
// RESOLVE_BENEATH lets it refuse every step out of the tree. Without it, and
// for what it refuses but the tree allows (an absolute link whose target lies
// in the tree), the path is walked one component at a time: each component
// is looked at without following it, a link is read and its target walked
// in its place (an absolute one from the root), and the walk keeps the
// directories it passed through, so ".." and the final check see where the
// kernel would have ended up. Nothing is opened at the end unless the
// directory it stands in lies in the tree.

namespace {

constexpr int MAX_LINKS = 40;  // the kernel's own limit
constexpr int MAX_ATTEMPTS = 8;  // walks that met an entry being swapped
constexpr int NOT_HANDLED = 1;

struct frame {
  int fd;
  bool owned;
  dev_t dev;
  ino_t ino;
};

// The directories of a walk, from the root to where it stands.
class frame_stack {
 public:
  explicit frame_stack(std::vector<frame> start) : frames_(std::move(start))
  {
    for (frame &f : frames_)
      f.owned = false;
  }
  frame_stack(const frame_stack &) = delete;
  frame_stack &operator=(const frame_stack &) = delete;
  ~frame_stack()
  {
    while (!frames_.empty())
      drop();
  }

  const frame &top() const { return frames_.back(); }
  // ".." of the root is the root, as for the kernel.
  void pop()
  {
    if (frames_.size() > 1)
      drop();
  }
  void to_root()
  {
    while (frames_.size() > 1)
      drop();
  }
  void push(const frame &f) { frames_.push_back(f); }
  bool holds(dev_t dev, ino_t ino) const
  {
    for (const frame &f : frames_)
      if (f.dev == dev && f.ino == ino)
        return true;
    return false;
  }
  // Hands the frames over; the stack is empty afterwards.
  std::vector<frame> take()
  {
    std::vector<frame> taken = std::move(frames_);
    frames_.clear();
    return taken;
  }

 private:
  void drop()
  {
    if (frames_.back().owned)
      close(frames_.back().fd);
    frames_.pop_back();
  }
  std::vector<frame> frames_;
};

struct tree_state {
  std::vector<frame> chain;  // root to tree, owned O_PATH descriptors
  unique_fd tree;            // the tree, O_RDONLY | O_DIRECTORY
  int error = ENOENT;        // why there is no tree
  std::string prefix;
  bool openat2 = true;
};

tree_state state;

std::deque<std::string>
components(std::string_view path)
{
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

int
read_link(int dir_fd, const std::string &name, std::string *target)
{
  char buffer[4096];
  ssize_t n = readlinkat(dir_fd, name.c_str(), buffer, sizeof buffer);
  if (n < 0)
    return errno == EINVAL ? -EAGAIN : -errno;  // no longer a link
  if ((size_t) n == sizeof buffer)
    return -ENAMETOOLONG;
  target->assign(buffer, (size_t) n);
  return target->empty() ? -ENOENT : 0;
}

int
push_directory(frame_stack &stack, const std::string &name, const struct stat &seen)
{
  int fd = openat(stack.top().fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOTDIR || errno == ELOOP ? -EAGAIN : -errno;
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    close(fd);
    return -EAGAIN;
  }
  stack.push({fd, true, opened.st_dev, opened.st_ino});
  return 0;
}

// Walks RELATIVE from the top of STACK. Leaves in STACK the directories down
// to the one holding the last component and that component in *LAST ("."
// when the path ends in a directory of the stack). FOLLOW_LAST follows a
// link at the end.
int
walk(frame_stack &stack, std::string_view relative, bool follow_last, std::string *last)
{
  std::deque<std::string> todo = components(relative);
  int links = 0;
  last->assign(".");
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".")
      continue;
    if (name == "..") {
      stack.pop();
      continue;
    }
    const bool final = todo.empty();
    struct stat st;
    if (fstatat(stack.top().fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (final && errno == ENOENT) {
        *last = name;
        return 0;
      }
      return -errno;
    }
    if (S_ISLNK(st.st_mode) && (!final || follow_last)) {
      if (++links > MAX_LINKS)
        return -ELOOP;
      std::string target;
      if (int r = read_link(stack.top().fd, name, &target); r != 0)
        return r;
      if (target[0] == '/')
        stack.to_root();
      std::deque<std::string> more = components(target);
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (final) {
      *last = name;
      return 0;
    }
    if (!S_ISDIR(st.st_mode))
      return -ENOTDIR;
    if (int r = push_directory(stack, name, st); r != 0)
      return r;
  }
  return 0;
}

bool
is_tree(int dir_fd, const std::string &name)
{
  const frame &tree = state.chain.back();
  struct stat st;
  return fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == tree.dev &&
         st.st_ino == tree.ino;
}

// The directory where a confined walk of RELATIVE ends, and its last
// component; -EXDEV when that directory is not in the tree.
int
walk_in_tree(std::string_view relative, bool follow_last, unique_fd *parent, std::string *last)
{
  if (!state.tree)
    return -state.error;
  frame_stack stack(state.chain);
  if (int r = walk(stack, relative, follow_last, last); r != 0)
    return r;
  const frame &tree = state.chain.back();
  if (!stack.holds(tree.dev, tree.ino) && !(*last != "." && is_tree(stack.top().fd, *last)))
    return -EXDEV;
  parent->reset(openat(stack.top().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return *parent ? 0 : -errno;
}

// openat2 beneath the tree; NOT_HANDLED where the walk must decide.
int
open_beneath(std::string_view relative, int flags)
{
  if (!state.openat2)
    return NOT_HANDLED;
  struct open_how how = {};
  how.flags = (unsigned) (flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  std::string path(relative.empty() ? "." : relative);
  long fd = syscall(SYS_openat2, state.tree.get(), path.c_str(), &how, sizeof how);
  if (fd >= 0)
    return (int) fd;
  switch (errno) {
    case ENOSYS:  // an older kernel
    case EPERM:   // a system call filter that does not know it
    case EINVAL:
    case E2BIG:
      state.openat2 = false;
      return NOT_HANDLED;
    case EXDEV:   // perhaps an absolute link that stays inside
    case EAGAIN:  // a rename raced the lookup
      return NOT_HANDLED;
    default:
      return -errno;
  }
}

void
split_last(std::string_view relative, std::string_view *directory, std::string *name)
{
  while (!relative.empty() && relative.back() == '/')
    relative.remove_suffix(1);
  size_t slash = relative.rfind('/');
  *directory = slash == std::string_view::npos ? std::string_view(".") : relative.substr(0, slash);
  name->assign(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
}

void
close_chain()
{
  for (const frame &f : state.chain)
    close(f.fd);
  state.chain.clear();
  state.tree.reset();
}

}  // namespace

int
resolve_open_tree(const char *root_dir, const char *tree_dir)
{
  resolve_close_tree();
  state.prefix = tree_dir;
  int root = open(root_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0)
    return state.error = errno;
  struct stat st;
  fstat(root, &st);
  frame_stack stack({{root, true, st.st_dev, st.st_ino}});
  std::string_view below_root = tree_dir;
  below_root.remove_prefix(std::min(strlen(root_dir), below_root.size()));
  std::string last;
  int r = walk(stack, below_root, true, &last);
  if (r == 0 && last != ".") {
    if (fstatat(stack.top().fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      r = -errno;
    else if (!S_ISDIR(st.st_mode))
      r = -ENOTDIR;
    else
      r = push_directory(stack, last, st);
  }
  std::vector<frame> chain = stack.take();
  chain.front().owned = true;  // the root was handed in owned
  state.chain = chain;
  if (r == 0)
    state.tree.reset(openat(chain.back().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state.tree) {
    state.error = r != 0 ? -r : errno;
    close_chain();
    return state.error;
  }
  state.error = 0;
  return 0;
}

void
resolve_close_tree()
{
  close_chain();
  state.error = ENOENT;
  state.prefix.clear();
}

const std::string &
resolve_tree_prefix()
{
  return state.prefix;
}

int
resolve_tree_fd()
{
  return state.tree.get();
}

bool
resolve_relative(const char *path, std::string *relative)
{
  const std::string &prefix = state.prefix;
  if (prefix.empty() || strncmp(path, prefix.c_str(), prefix.size()) != 0)
    return false;
  const char *rest = path + prefix.size();
  if (*rest != '\0' && *rest != '/' && prefix.back() != '/')
    return false;
  while (*rest == '/')
    rest++;
  relative->assign(*rest != '\0' ? rest : ".");
  return true;
}

int
resolve_open(std::string_view relative, int flags)
{
  for (int attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
    if (!state.tree)
      return -state.error;
    if (int r = open_beneath(relative, flags); r != NOT_HANDLED)
      return r;
    unique_fd parent;
    std::string name;
    int r = walk_in_tree(relative, true, &parent, &name);
    if (r == -EAGAIN)
      continue;
    if (r != 0)
      return r;
    int fd = openat(parent.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
      continue;  // became a link after the walk looked at it
    return fd >= 0 ? fd : -errno;
  }
  return -EAGAIN;
}

int
resolve_open_parent(std::string_view relative, std::string *name)
{
  std::string_view directory;
  split_last(relative, &directory, name);
  if (name->empty() || *name == "." || *name == "..")
    return -EINVAL;
  return resolve_open(directory, O_RDONLY | O_DIRECTORY);
}

void
resolve_use_openat2(bool use)
{
  state.openat2 = use;
}
