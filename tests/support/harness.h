// Test helpers: scratch directories, whole files, captured standard output,
// and whole programs run with a private /etc.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// A temporary directory, removed with everything in it at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Writes CONTENT to PATH, creating parent directories (0755).
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644);
std::string read_file(const std::string &path);
bool exists(const std::string &path);
void make_dir(const std::string &path, mode_t mode = 0755);
// Entry names of PATH, sorted.
std::vector<std::string> list_dir(const std::string &path);
// Entry names of PATH in the order the file system lists them.
std::vector<std::string> listing_order(const std::string &path);

// Standard output written (through stdio or fd 1) while FN runs.
std::string capture_stdout(const std::function<void()> &fn);

struct RunResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs ARGV with stdout and stderr captured.
RunResult run(const std::vector<std::string> &argv);

// Argument vector that starts BINARY, a program built for the target: when
// cross-testing, the emulator goes in front of it. Host programs that start
// it (env, strace, sh, unshare) go before this prefix, never after.
std::vector<std::string> target_program(const std::string &binary);
// cueplan-upgrade, the binary under test, as target_program() starts it.
std::vector<std::string> upgrade_program();
// HOST_ARGV (a host program that starts it) followed by upgrade_program().
std::vector<std::string> upgrade_under(std::vector<std::string> host_argv);

// A scratch /etc: files placed with etc("cueplan/...") appear to a program
// run through run_program() at /etc/cueplan/...; the host's /etc is untouched.
class EtcOverlay {
 public:
  // Host path of /etc/RELATIVE as the overlay's programs see it.
  std::string etc(const std::string &relative) const { return scratch_ / ("upper/" + relative); }
  void write(const std::string &relative, const std::string &content, mode_t mode = 0644) const;
  std::string read(const std::string &relative) const { return read_file(etc(relative)); }

  // Runs ARGV as given: start target programs through target_program().
  RunResult run_program(const std::vector<std::string> &argv) const;
  RunResult run_upgrade() const { return run_program(upgrade_program()); }

  const std::string &scratch() const { return scratch_.path(); }

 private:
  ScratchDir scratch_;
};

// What the converter prints once when it could not store what it converted.
inline const std::string NOT_STORED =
    "Failed to store version 1 configuration, version 0 files kept for the next run\n";

// What get_string_value prints for a value GLib cannot interpret (a bad
// escape sequence, a trailing backslash), with GLib's text.
inline std::string
uninterpretable_key(const std::string &key, const std::string &group = "parameters")
{
  return "Failed to get key '" + key + "' from group '" + group +
         "': Key file contains key \xE2\x80\x9C" + key +
         "\xE2\x80\x9D which has a value that cannot be interpreted.\n";
}

}  // namespace harness
