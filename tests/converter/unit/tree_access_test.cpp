// The converter's file access: links, FIFOs and entries planted in the tree
// by its owner never reach outside it, by either way of resolving a path.
#include "harness.h"
#include "tree_access.h"
#include "tree_resolve.h"

#include <gtest/gtest.h>

namespace {

// Every test of this program may name any path: the tree is the whole
// system, unless a test opens a tree of its own.
class WholeSystemTree : public ::testing::Environment {
 public:
  void SetUp() override { tree_access_open("/", "/"); }
  void TearDown() override { tree_access_close(); }
};

const auto *const whole_system = ::testing::AddGlobalTestEnvironment(new WholeSystemTree);

}  // namespace
