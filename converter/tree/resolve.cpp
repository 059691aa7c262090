// Path resolution beneath the tree, or beneath its root directory.
//
// Two ways to the same answer. Where the kernel has openat2 (5.6 and later),
// RESOLVE_BENEATH lets it refuse every step out. Without it, and for what it
// refuses but the tree allows (an absolute link whose target lies in the
// tree), the path is walked one component at a time: each component is
// looked at without following it, a link is read and its target walked in
// its place (an absolute one from the root), and the walk keeps the
// directories it passed through, so ".." and the final check see where the
// kernel would have ended up. Nothing is opened at the end unless the
// directory it stands in lies inside. A walk has a budget, as the kernel's
// own lookup does: 40 links, and 256 components walked in all, those of link
// targets included; past it the resolution fails with ELOOP, so that no
// chain of links can make it expensive.
//
// The directories that the tree's policy guards are entered without
// following a link where a path below the tree begins with them: a link
// there is what an attack on root's part of the tree would use, wherever it
// points.
#include "tree_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

namespace {

constexpr int MAX_LINKS = 40;         // the kernel's own limit
constexpr int MAX_COMPONENTS = 256;   // every component a walk takes, link targets' included
constexpr int MAX_ATTEMPTS = 8;       // walks that met an entry being swapped
constexpr int NOT_HANDLED = 1;

// The directories of a walk, from the root to where it stands.
class frame_stack {
 public:
  explicit frame_stack(std::vector<tree_frame> start) : frames_(std::move(start))
  {
    for (tree_frame &f : frames_)
      f.owned = false;
  }
  frame_stack(const frame_stack &) = delete;
  frame_stack &operator=(const frame_stack &) = delete;
  ~frame_stack()
  {
    while (!frames_.empty())
      drop();
  }

  const tree_frame &top() const { return frames_.back(); }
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
  void push(const tree_frame &f) { frames_.push_back(f); }
  bool holds(dev_t dev, ino_t ino) const
  {
    return std::any_of(frames_.begin(), frames_.end(),
                       [&](const tree_frame &f) { return f.dev == dev && f.ino == ino; });
  }
  // Hands the frames over; the stack is empty afterwards.
  std::vector<tree_frame> take()
  {
    std::vector<tree_frame> taken = std::move(frames_);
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
  std::vector<tree_frame> frames_;
};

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

// Walks TODO from the top of STACK. Leaves in STACK the directories down to
// the one holding the last component and that component in *LAST ("." when
// the path ends in a directory of the stack). FOLLOW_LAST follows a link at
// the end.
int
walk(frame_stack &stack, std::deque<std::string> todo, bool follow_last, std::string *last)
{
  int links = 0, walked = 0;
  last->assign(".");
  while (!todo.empty()) {
    if (++walked > MAX_COMPONENTS)
      return -ELOOP;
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
      if (more.size() > MAX_COMPONENTS)
        return -ELOOP;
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

// How many leading components of PARTS are those of GUARDED.
template <typename Parts>
size_t
leading_match(const std::vector<std::string> &guarded, const Parts &parts)
{
  size_t matched = 0;
  while (matched < guarded.size() && matched < parts.size() && parts[matched] == guarded[matched])
    matched++;
  return matched;
}

// How many leading components of PARTS lead to a directory that is never
// reached through a link: those that begin the path of one.
size_t
no_link_depth(const cueplan_tree::state &state, const std::deque<std::string> &parts)
{
  size_t depth = 0;
  for (const std::vector<std::string> &guarded : state.no_links)
    depth = std::max(depth, leading_match(guarded, parts));
  return depth;
}

// Enters the guarded directories that PARTS begins with, each without
// following a link, and takes them off PARTS. 0 or -errno (ELOOP for a link).
int
enter_guarded_directories(const cueplan_tree::state &state, frame_stack &stack,
                          std::deque<std::string> &parts)
{
  for (size_t depth = no_link_depth(state, parts); depth > 0; depth--) {
    int fd = openat(stack.top().fd, parts.front().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return -errno;
    struct stat st;
    int error = fstat(fd, &st) != 0   ? errno
                : S_ISLNK(st.st_mode) ? ELOOP  // as O_NOFOLLOW would have it
                : !S_ISDIR(st.st_mode) ? ENOTDIR
                                       : 0;
    if (error != 0) {
      close(fd);
      return -error;
    }
    stack.push({fd, true, st.st_dev, st.st_ino});
    parts.pop_front();
  }
  return 0;
}

std::string
path_of(const std::deque<std::string> &parts)
{
  std::string path;
  for (const std::string &part : parts)
    path = tree_join(path, part);
  return path.empty() ? "." : path;
}

// openat2 beneath DIR_FD; NOT_HANDLED where the walk must decide.
int
open_beneath(cueplan_tree::state &state, int dir_fd, const std::string &path, int flags)
{
  if (!state.openat2)
    return NOT_HANDLED;
  struct open_how how = {};
  how.flags = (unsigned) (flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
  if (fd >= 0)
    return (int) fd;
  switch (errno) {
    case ENOSYS:  // an older kernel
    case EPERM:   // a system call filter that does not know it
    case EINVAL:
    case E2BIG:
      state.openat2 = false;
      return NOT_HANDLED;
    case EXDEV:   // perhaps a link that stays inside, beyond DIR_FD
    case EAGAIN:  // a rename raced the lookup
      return NOT_HANDLED;
    default:
      return -errno;
  }
}

// Whether the walk in STACK, ending at LAST, stands inside BOUNDARY.
bool
stands_inside(const frame_stack &stack, const std::string &last, const tree_frame &boundary)
{
  if (stack.holds(boundary.dev, boundary.ino))
    return true;
  struct stat st;
  return last != "." && fstatat(stack.top().fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_dev == boundary.dev && st.st_ino == boundary.ino;
}

// One attempt at opening RELATIVE; -EAGAIN when an entry changed under it.
int
open_once(cueplan_tree::state &state, std::string_view relative, int flags, confinement within)
{
  const tree_frame &boundary =
      within == confinement::tree ? state.chain.back() : state.chain.front();
  frame_stack stack(within == confinement::tree
                        ? state.chain
                        : std::vector<tree_frame>{state.chain.front()});
  std::deque<std::string> parts = components(relative);
  if (within == confinement::tree) {
    if (int r = enter_guarded_directories(state, stack, parts); r != 0)
      return r;
  }
  const std::string path = path_of(parts);
  if (int r = open_beneath(state, stack.top().fd, path, flags); r != NOT_HANDLED)
    return r;
  std::string last;
  if (int r = walk(stack, parts, true, &last); r != 0)
    return r;
  if (!stands_inside(stack, last, boundary))
    return -EXDEV;
  int fd = openat(stack.top().fd, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ELOOP)
    return -EAGAIN;  // became a link after the walk looked at it
  return fd >= 0 ? fd : -errno;
}

void
close_chain(cueplan_tree::state &state)
{
  for (const tree_frame &f : state.chain)
    close(f.fd);
  state.chain.clear();
  state.tree.reset();
}

// The components of PATH, empty ones and "." left out.
std::vector<std::string>
path_components(std::string_view path)
{
  std::vector<std::string> kept;
  for (std::string &part : components(path))
    if (part != ".")
      kept.push_back(std::move(part));
  return kept;
}

}  // namespace

std::string
tree_join(std::string_view relative, std::string_view name)
{
  if (relative.empty() || relative == ".")
    return std::string(name);
  std::string path(relative);
  if (!name.empty())
    path.append("/").append(name);
  return path;
}

bool
resolve_reads_as_reader(const cueplan_tree::state &state, std::string_view relative)
{
  if (state.read_as_reader.empty())
    return false;
  const std::vector<std::string> parts = path_components(relative);
  for (const std::vector<std::string> &guarded : state.read_as_reader)
    if (leading_match(guarded, parts) == guarded.size())
      return true;
  return false;
}

void
resolve_take_policy(cueplan_tree::state &state, const tree_policy &policy)
{
  for (const tree_directory_rule &rule : policy.directories) {
    if ((rule.access & TREE_NO_LINKS) != 0)
      state.no_links.push_back(path_components(rule.path));
    if ((rule.access & TREE_READ_AS_READER) != 0)
      state.read_as_reader.push_back(path_components(rule.path));
  }
  state.reader_uid = policy.reader_uid;
  state.reader_gid = policy.reader_gid;
}

int
resolve_open(const cueplan_tree &tree, std::string_view relative, int flags, confinement within)
{
  cueplan_tree::state &state = tree_state(tree);
  for (int attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
    if (!state.tree)
      return -state.error;
    int r = open_once(state, relative, flags, within);
    if (r != -EAGAIN)
      return r;
  }
  return -EAGAIN;
}

int
resolve_open_parent(const cueplan_tree &tree, std::string_view relative, std::string *name)
{
  while (!relative.empty() && relative.back() == '/')
    relative.remove_suffix(1);
  size_t slash = relative.rfind('/');
  std::string_view directory = slash == std::string_view::npos ? "" : relative.substr(0, slash);
  name->assign(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  if (name->empty() || *name == "." || *name == "..")
    return -EINVAL;
  return resolve_open(tree, directory, O_RDONLY | O_DIRECTORY);
}

void
resolve_use_openat2(const cueplan_tree &tree, bool use)
{
  tree_state(tree).openat2 = use;
}

void
resolve_open_tree(cueplan_tree::state &state, const char *root_dir, const char *tree_dir)
{
  int root = open(root_dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    state.error = errno;
    return;
  }
  struct stat st;
  fstat(root, &st);
  frame_stack stack({{root, true, st.st_dev, st.st_ino}});
  std::string_view below_root = tree_dir;
  below_root.remove_prefix(std::min(strlen(root_dir), below_root.size()));
  std::string last;
  int r = walk(stack, components(below_root), true, &last);
  if (r == 0 && last != ".") {
    if (fstatat(stack.top().fd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      r = -errno;
    else if (!S_ISDIR(st.st_mode))
      r = -ENOTDIR;
    else
      r = push_directory(stack, last, st);
  }
  std::vector<tree_frame> chain = stack.take();
  chain.front().owned = true;  // the root was handed in owned
  state.chain = chain;
  if (r == 0)
    state.tree.reset(openat(chain.back().fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state.tree) {
    state.error = r != 0 ? -r : errno;
    close_chain(state);
    return;
  }
  state.error = 0;
}

void
resolve_close_tree(cueplan_tree::state &state)
{
  close_chain(state);
  state.error = ENOENT;
}
