// One pass over a version 0 directory into its version 1 directory.
#pragma once

#include <glib.h>

enum conversion_mode {
  CONVERSION_MODE_ACTION_CONFIGURATIONS = 0,
  CONVERSION_MODE_RECIPIENTS = 1,
  CONVERSION_MODE_RULES = 2,
};

inline constexpr mode_t TARGET_DIRECTORY_MODE = 0755;
inline constexpr uid_t TARGET_DIRECTORY_UID = 147;
inline constexpr gid_t TARGET_DIRECTORY_GID = 147;

void convert_directory(const gchar *source_dir, const gchar *target_dir, conversion_mode mode);
