// One pass over a version 0 directory into its version 1 directory.
#pragma once

#include <glib.h>
#include <string>
#include <string_view>
#include <vector>

class conversion_context;

enum conversion_mode {
  CONVERSION_MODE_ACTION_CONFIGURATIONS = 0,
  CONVERSION_MODE_RECIPIENTS = 1,
  CONVERSION_MODE_RULES = 2,
};

inline constexpr mode_t TARGET_DIRECTORY_MODE = 0755;

// What the passes of a run leave: whether everything they converted was
// stored (no directory, file or purge failed to be written, given to the
// service or removed), the version 1 directories they purged, and those they
// created but could not give to the service.
struct conversion_outcome {
  bool stored = true;
  std::vector<std::string> purged;
  std::vector<std::string> unowned;
};

// Converts every entry of SOURCE_DIR into TARGET_DIR (paths below the run's
// tree); messages are its report, and OUTCOME, when given, gathers what it
// stored and purged.
void convert_directory(const conversion_context &context, std::string_view source_dir,
                       std::string_view target_dir, conversion_mode mode,
                       conversion_outcome *outcome = nullptr);
