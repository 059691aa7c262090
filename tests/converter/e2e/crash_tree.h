// The mixed tree of the power-cut tests, laid out in a scratch /etc, and a
// snapshot of /etc/cueplan to compare whole trees by.
#pragma once

#include "harness.h"

#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <tuple>

using CueplanTree = std::map<std::string, std::tuple<mode_t, uid_t, gid_t, std::string>>;

// Names, types, modes, owners and bytes of everything below cueplan/ of
// ETC, a directory that a program saw as /etc.
inline CueplanTree
snapshot_of(const std::string &etc)
{
  CueplanTree tree;
  auto listing = harness::run({"find", etc + "/cueplan", "-mindepth", "1"});
  std::istringstream lines(listing.out);
  for (std::string path; std::getline(lines, path);) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
      continue;
    tree[path.substr(etc.size() + 1)] = {
        st.st_mode, st.st_uid, st.st_gid, S_ISREG(st.st_mode) ? harness::read_file(path) : ""};
  }
  return tree;
}

inline CueplanTree
snapshot(const harness::EtcOverlay &etc)
{
  return snapshot_of(etc.scratch() + "/upper");
}

inline void
lay_out_crash_tree(const harness::EtcOverlay &etc)
{
  harness::run({"cp", "-a", std::string(CRASH_TREE) + "/.", etc.etc("")});
}
