// Feeds arbitrary text to the parameter store's lookup as the store's text,
// and asks it for fixed names and for names taken from the text. Besides
// crashes and sanitizer reports it stops where the lookup differs from the
// store's format read the plain way: line by line, split at the first '='.
#include "cli_params.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t NAMES_FROM_TEXT = 8;

const char *const FIXED_NAMES[] = {
    "root.SMTP.FromEmail", "root.SMTP.Authentication.A1.UsePOP", "root", "", "#", "=",
};

// The store's format read the plain way, once for every name: each line
// split at its first '=', comments left out, a trailing '\r' dropped, a later
// line winning; values as C strings, cut at a NUL byte. NAMES are the part
// before the first '=' of the first lines, whatever they are, cut likewise.
// Left out of the coverage: its branches are not the library's.
struct plain_store {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> names;
};

__attribute__((no_sanitize("coverage"))) plain_store
read_plainly(std::string_view text)
{
  plain_store store;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t equals = line.find('=');
    std::string_view name = line.substr(0, equals);
    if (store.names.size() < NAMES_FROM_TEXT)
      store.names.emplace_back(name.substr(0, name.find('\0')));
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos)
      continue;
    std::string_view value = line.substr(equals + 1);
    if (!value.empty() && value.back() == '\r')
      value.remove_suffix(1);
    store.values.insert_or_assign(std::string(name), std::string(value.substr(0, value.find('\0'))));
  }
  return store;
}

void
check(std::string_view text, const plain_store &plain, const char *name)
{
  cli_options options;
  cli_resetOptions(&options);
  options.store = text.data();
  options.store_length = text.size();
  int error = -1;
  char *value = cli_getCustomParam(name, &options, &error);
  auto expected = plain.values.find(std::string_view(name));
  bool found = expected != plain.values.end();
  if ((error == 0) != (value != nullptr) || (error == 0) != found ||
      (value != nullptr && expected->second != value)) {
    fprintf(stderr, "lookup of '%s': %s, expected %s\n", name, value != nullptr ? value : "(none)",
            found ? expected->second.c_str() : "(none)");
    abort();
  }
  g_free(value);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exact copy, so that a read past the store's end is seen.
  std::vector<char> store(data, data + size);
  std::string_view text(store.empty() ? "" : store.data(), store.size());
  plain_store plain = read_plainly(text);
  for (const char *name : FIXED_NAMES)
    check(text, plain, name);
  for (const std::string &name : plain.names)
    check(text, plain, name.c_str());
  return 0;
}
