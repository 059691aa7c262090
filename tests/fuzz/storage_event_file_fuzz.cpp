// Runs upgrade_storage_event_file on one rule laid out in a scratch directory.
// Input: one flag byte (bit 0: property condition, bit 1: a rule key file is
// there), then the condition document, a NUL byte and the rule key file.
// Stops when an upgrade loses or garbles anything: either every file is as it
// was, or the condition became one canonical storage disruption property and
// the rule key file lost its event key.
#include "expression_codec.h"
#include "fuzz_scratch.h"
#include "storage_events.h"
#include "tree/tree.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib/gstdio.h>
#include <map>
#include <string>

namespace {

using Files = std::map<std::string, std::string>;

// The three names share one rule number. An input lays out either EVENT or PROPERTY, with RULE
// beside it when the flag asks for it.
constexpr const char RULE[] = "0000000007.conf";
constexpr const char EVENT[] = "0000000007_event.xml";
constexpr const char PROPERTY[] = "0000000007_property_0.xml";

const gchar *scratch_dir = nullptr;

[[noreturn]] void
broken(const char *what)
{
  fprintf(stderr, "storage upgrade: %s\n", what);
  abort();
}

// Reads the whole directory into a map sorted by name, so two snapshots compare equal whatever
// order the directory lists its files in.
Files
snapshot(void)
{
  Files files;
  g_autoptr(GDir) dir = g_dir_open(scratch_dir, 0, nullptr);
  while (const gchar *name = g_dir_read_name(dir)) {
    g_autofree gchar *path = g_build_filename(scratch_dir, name, nullptr);
    g_autofree gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &text, &length, nullptr))
      broken("unreadable file left in the rules directory");
    files[name] = std::string(text, length);
  }
  return files;
}

void
clear_scratch(void)
{
  // The loop runs over a finished snapshot, so nothing is unlinked while the directory is being
  // read.
  for (const auto &entry : snapshot()) {
    g_autofree gchar *path = g_build_filename(scratch_dir, entry.first.c_str(), nullptr);
    g_unlink(path);
  }
}

void
put(const char *name, const std::string &text)
{
  g_autofree gchar *path = g_build_filename(scratch_dir, name, nullptr);
  // The length is passed explicitly, so NUL bytes in the fuzzer's rule text reach the file instead
  // of ending it.
  if (!g_file_set_contents(path, text.data(), (gssize) text.size(), nullptr))
    broken("cannot lay out the rule");
}

// A storage disruption property exactly in canonical form.
bool
is_disruption_property(const std::string &text)
{
  // Parsing stops at a NUL byte, but the final comparison covers the whole string, so a file with
  // trailing bytes after a NUL is not taken for canonical.
  g_autoptr(property_state) state = property_state_deserialize_xml(text.c_str());
  if (state == nullptr || text.find("value=\"Disruption\"") == std::string::npos)
    return false;
  g_autofree gchar *canonical = property_state_serialize_xml(state);
  return text == canonical;
}

// Text that does not load as a key file gives false. A missing action_rule group counts as having
// no event key, because the lookup then fails too.
bool
rule_lost_its_event(const std::string &rule)
{
  g_autoptr(GKeyFile) key_file = g_key_file_new();
  return g_key_file_load_from_data(key_file, rule.data(), rule.size(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr) &&
         !g_key_file_has_key(key_file, "action_rule", "event", nullptr);
}

// Accepts an untouched directory or a complete upgrade, nothing between. With a rule, {RULE,
// EVENT} must become {RULE, one new property}: two files before and two after. Without a rule, any
// change is reported.
void
check_event_upgrade(const Files &before, const Files &after)
{
  if (after == before)
    return;
  if (after.count(EVENT) != 0 || after.count(RULE) == 0 || !rule_lost_its_event(after.at(RULE)))
    broken("event condition replaced without its rule key file");
  if (after.size() != before.size())
    broken("files appeared or vanished");
  for (const auto &entry : after) {
    if (entry.first == RULE)
      continue;
    auto old = before.find(entry.first);
    if (old != before.end() && old->second != entry.second)
      broken("another file was changed");
    // The new file's name is not prescribed, only its content.
    if (old == before.end() && !is_disruption_property(entry.second))
      broken("new property condition is not a canonical disruption property");
  }
}

// The rule key file has to stay byte for byte the same here; only PROPERTY may differ, and then
// only as a canonical disruption property.
void
check_property_upgrade(const Files &before, const Files &after)
{
  for (const auto &entry : before) {
    auto now = after.find(entry.first);
    if (now == after.end())
      broken("a file vanished");
    if (now->second != entry.second && (entry.first != PROPERTY || !is_disruption_property(now->second)))
      broken("property condition garbled");
  }
  // The loop has shown that no earlier file is missing, so a different count can only mean
  // additional ones.
  if (after.size() != before.size())
    broken("files appeared");
}

}  // namespace

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
  scratch_dir = fuzz_scratch_open();
  return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // Without a flag byte data[0] would be out of bounds and size - 1 would wrap around.
  if (size == 0)
    return 0;
  const bool is_property = data[0] & 1;
  const bool has_rule = data[0] & 2;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  // With no NUL byte split is npos: the condition takes all the bytes and the rule is empty,
  // though still written if bit 1 is set. Flag byte 2 followed by "ab", NUL, "c" gives an event
  // condition "ab" and a rule "c".
  size_t split = rest.find('\0');
  std::string condition = rest.substr(0, split);
  std::string rule = split == std::string::npos ? "" : rest.substr(split + 1);

  // The directory outlives a single input, so files of the previous run must go before the new
  // rule is laid out.
  clear_scratch();
  put(is_property ? PROPERTY : EVENT, condition);
  if (has_rule)
    put(RULE, rule);
  Files before = snapshot();
  {
    // The block destroys dir and then tree, in reverse order of declaration, before the second
    // snapshot is taken.
    cueplan_tree tree("/", scratch_dir);
    g_autoptr(tree_dir) dir = tree_dir_open(tree, "");
    upgrade_storage_event_file(dir, is_property ? PROPERTY : EVENT, is_property);
  }
  fflush(stdout);
  Files after = snapshot();
  if (is_property)
    check_property_upgrade(before, after);
  else
    check_event_upgrade(before, after);
  return 0;
}
