// A scratch directory opened as the converter's tree: files are laid out by
// their host paths (scratch / "..."), the converter names them below it.
#pragma once

#include "harness.h"
#include "tree/tree.h"

struct ScratchTree {
  harness::ScratchDir scratch;
  cueplan_tree tree{"/", scratch.path().c_str()};

  std::string operator/(const std::string &relative) const { return scratch / relative; }
};
