/*
 * Gives tests their files, captured output and child processes. Programs are started through
 * run(), which the scratch directory's clean-up and the overlay use as well. Command lines grow
 * from the inside out: the target binary, an emulator before it, a host program before that, and
 * the overlay wrapper in front of everything. Failures to write, read or start something are
 * thrown as std::runtime_error, while a missing path is an ordinary answer for exists() and the
 * listings.
 */
#include "harness.h"

#include <fstream>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

ScratchDir::ScratchDir()
{
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *dir = g_dir_make_tmp("cueplan-test-XXXXXX", &error);
  if (dir == nullptr)
    throw std::runtime_error(error->message);
  path_ = dir;
}

ScratchDir::~ScratchDir()
{
  // Stays on the directory's own file system, so anything still mounted below it is not emptied.
  run({"rm", "-rf", "--one-file-system", path_});
}

void
make_dir(const std::string &path, mode_t mode)
{
  if (g_mkdir_with_parents(path.c_str(), (int) mode) != 0)
    throw std::runtime_error("cannot create " + path);
}

void
write_file(const std::string &path, const std::string &content, mode_t mode)
{
  g_autofree gchar *parent = g_path_get_dirname(path.c_str());
  make_dir(parent);
  // Written in place: a name of NAME_MAX bytes leaves no room for the
  // temporary name of g_file_set_contents.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // The flush brings a late error, such as a full disk, to light here; the destructor would drop
  // it.
  if (!file.write(content.data(), (std::streamsize) content.size()) || !file.flush())
    throw std::runtime_error("cannot write " + path);
  // An explicit chmod is not narrowed by the umask, and it also applies to a file that existed
  // before.
  chmod(path.c_str(), mode);
}

std::string
read_file(const std::string &path)
{
  g_autofree gchar *text = nullptr;
  gsize length = 0;
  g_autoptr(GError) error = nullptr;
  if (!g_file_get_contents(path.c_str(), &text, &length, &error))
    throw std::runtime_error(error->message);
  return std::string(text, length);
}

bool
exists(const std::string &path)
{
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists too.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string>
listing_order(const std::string &path)
{
  std::vector<std::string> names;
  g_autoptr(GDir) dir = g_dir_open(path.c_str(), 0, nullptr);
  if (dir == nullptr)
    return names;
  while (const gchar *name = g_dir_read_name(dir))
    names.emplace_back(name);
  return names;
}

std::vector<std::string>
list_dir(const std::string &path)
{
  auto names = listing_order(path);
  std::sort(names.begin(), names.end());
  return names;
}

std::string
capture_stdout(const std::function<void()> &fn)
{
  // Text buffered earlier goes to the real output, not into the capture.
  fflush(stdout);
  FILE *sink = tmpfile();
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  fn();
  // Has to come before the descriptor is put back, or the buffered end of the output would miss
  // the sink.
  fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  rewind(sink);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, sink)) > 0)
    out.append(buffer, n);
  fclose(sink);
  return out;
}

RunResult
run(const std::vector<std::string> &argv)
{
  std::vector<gchar *> args;
  for (const auto &arg : argv)
    args.push_back(const_cast<gchar *>(arg.c_str()));
  args.push_back(nullptr);

  RunResult result;
  g_autofree gchar *out = nullptr;
  g_autofree gchar *err = nullptr;
  gint status = 0;
  g_autoptr(GError) error = nullptr;
  // A program that runs and fails is no error here; its status goes to the caller.
  if (!g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                    &err, &status, &error))
    throw std::runtime_error(error->message);
  result.out = out != nullptr ? out : "";
  result.err = err != nullptr ? err : "";
  if (WIFEXITED(status))
    result.exit_status = WEXITSTATUS(status);
  return result;
}

std::vector<std::string>
target_program(const std::string &binary)
{
  std::vector<std::string> argv;
  if (TEST_EMULATOR[0] != '\0')
    argv.emplace_back(TEST_EMULATOR);
  argv.push_back(binary);
  return argv;
}

std::vector<std::string>
upgrade_program()
{
  return target_program(CUEPLAN_UPGRADE_BIN);
}

std::vector<std::string>
upgrade_under(std::vector<std::string> host_argv)
{
  // {"env", "A=1"} becomes env, A=1, the emulator if there is one, then the binary.
  for (auto &arg : upgrade_program())
    host_argv.push_back(std::move(arg));
  return host_argv;
}

void
EtcOverlay::write(const std::string &relative, const std::string &content, mode_t mode) const
{
  write_file(etc(relative), content, mode);
}

RunResult
EtcOverlay::run_program(const std::vector<std::string> &argv) const
{
  std::vector<std::string> full = {TESTBED_DIR "/with-etc-overlay", scratch()};
  full.insert(full.end(), argv.begin(), argv.end());
  RunResult result = run(full);
  // Status 125 is taken as a failure of the overlay wrapper, so it throws rather than pass for the
  // program's own result.
  if (result.exit_status == 125)
    throw std::runtime_error(result.err);
  return result;
}

}  // namespace harness
