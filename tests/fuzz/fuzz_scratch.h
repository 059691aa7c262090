// The set-up that fuzz targets on real files share: their messages on
// standard output silenced, and a scratch directory removed with everything
// below it when the fuzzer exits.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <glib.h>

namespace fuzz_scratch {

inline gchar *directory = nullptr;

inline int
remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
  return remove(path);
}

inline void
remove_directory(void)
{
  if (nftw(directory, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fprintf(stderr, "could not remove %s\n", directory);
}

}  // namespace fuzz_scratch

// Silences standard output and makes the scratch directory; its path.
inline const gchar *
fuzz_scratch_open(void)
{
  if (freopen("/dev/null", "w", stdout) == nullptr)
    abort();
  fuzz_scratch::directory = g_dir_make_tmp("cueplan-fuzz-XXXXXX", nullptr);
  if (fuzz_scratch::directory == nullptr)
    abort();
  atexit(fuzz_scratch::remove_directory);
  return fuzz_scratch::directory;
}
