// Recovers from a journal of the fuzzer's bytes in a scratch tree that holds
// a file of every kind the journal may name, and a canary beside the tree.
// Stops when recovery removes what no record of its kind may touch: only a
// destination of the relocation (in the system tree), an old file (in a
// version 0 directory, once the removal state is there) or an event
// condition whose rule key file has no event key may go, and the canary
// never changes.
#include "fuzz_scratch.h"
#include "tree/tree.h"
#include "upgrade_journal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <glib/gstdio.h>
#include <set>
#include <string>

namespace {

const gchar *scratch_dir = nullptr;
std::string tree_path;

// Files of the tree, below it, and whether a record may remove each.
const struct {
  const char *path;
  const char *text;
  bool may_go;
} FILES[] = {
    {"system/configurations/0000000007.conf", "moved", true},
    {"system/rules/0000000003.conf", "[action_rule]\nid=3\n", true},
    {"user/configurations/0000000001.conf", "old", true},
    {"legacy/rules/0000000002.conf", "old", true},
    {"user/1/rules/0000000004.conf", "[action_rule]\nid=4\n", false},
    {"user/1/rules/0000000004_event.xml", "<subscription/>", true},
    {"user/1/rules/0000000005.conf", "[action_rule]\nevent=0000000005_event.xml\n", false},
    {"user/1/rules/0000000005_event.xml", "<subscription/>", false},
    {"user/1/configurations/0000000001.conf", "converted", false},
    {"system/other.txt", "not a destination", false},
};

[[noreturn]] void
broken(const std::string &what)
{
  fprintf(stderr, "journal recovery: %s\n", what.c_str());
  abort();
}

// Every file as it was before: recovery only ever removes files.
void
lay_out(void)
{
  for (const auto &file : FILES) {
    const std::string path = tree_path + "/" + file.path;
    g_autofree gchar *parent = g_path_get_dirname(path.c_str());
    g_mkdir_with_parents(parent, 0755);
    g_file_set_contents(path.c_str(), file.text, -1, nullptr);
  }
  g_file_set_contents((std::string(scratch_dir) + "/canary").c_str(), "canary", -1, nullptr);
}

void
check(void)
{
  for (const auto &file : FILES)
    if (!file.may_go && !g_file_test((tree_path + "/" + file.path).c_str(), G_FILE_TEST_EXISTS))
      broken(std::string("removed ") + file.path);
  g_autofree gchar *canary = nullptr;
  if (!g_file_get_contents((std::string(scratch_dir) + "/canary").c_str(), &canary, nullptr,
                           nullptr) ||
      std::string(canary) != "canary")
    broken("the canary changed");
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  scratch_dir = fuzz_scratch_open();
  tree_path = std::string(scratch_dir) + "/cueplan";
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  lay_out();
  g_file_set_contents((tree_path + "/.upgrade-journal").c_str(),
                      reinterpret_cast<const char *>(data), (gssize) size, nullptr);
  {
    cueplan_tree tree("/", tree_path.c_str());
    upgrade_journal journal(tree);
    if (journal.recover() == upgrade_journal::recovery::removal)
      journal.complete_removal();
    journal.finish();
  }
  fflush(stdout);
  check();
  return 0;
}
