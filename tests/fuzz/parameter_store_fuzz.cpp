// Feeds arbitrary text to the parameter store's lookup as the store's text,
// and asks it for fixed names and for names taken from the text. Besides
// crashes and sanitizer reports it stops where the lookup differs from the
// store's format read the plain way: line by line, split at the first '='.
#include "cli_params.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t NAMES_FROM_TEXT = 8;

const char *const FIXED_NAMES[] = {
    "root.SMTP.FromEmail", "root.SMTP.Authentication.A1.UsePOP", "root", "", "#", "=",
};

// NAME's value in TEXT: the last line whose part before its first '=' is
// NAME, comments left out, a trailing '\r' dropped; the caller's copy ends
// at a NUL byte.
std::optional<std::string>
plain_lookup(std::string_view text, std::string_view name)
{
  std::optional<std::string> value;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string_view::npos ||
        line.substr(0, equals) != name)
      continue;
    std::string_view found = line.substr(equals + 1);
    if (!found.empty() && found.back() == '\r')
      found.remove_suffix(1);
    value = std::string(found.substr(0, found.find('\0')));
  }
  return value;
}

void
check(std::string_view text, const std::string &name)
{
  cli_options options;
  cli_resetOptions(&options);
  options.store = text.data();
  options.store_length = text.size();
  int error = -1;
  char *value = cli_getCustomParam(name.c_str(), &options, &error);
  std::optional<std::string> expected = plain_lookup(text, name);
  if ((error == 0) != (value != nullptr) || (error == 0) != expected.has_value() ||
      (value != nullptr && *expected != value)) {
    fprintf(stderr, "lookup of '%s': %s, expected %s\n", name.c_str(),
            value != nullptr ? value : "(none)", expected ? expected->c_str() : "(none)");
    abort();
  }
  g_free(value);
}

// The names the first lines of TEXT would carry, up to a NUL byte.
std::vector<std::string>
names_in(std::string_view text)
{
  std::vector<std::string> names;
  while (!text.empty() && names.size() < NAMES_FROM_TEXT) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::string_view name = line.substr(0, line.find('='));
    names.emplace_back(name.substr(0, name.find('\0')));
  }
  return names;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  // An exact copy, so that a read past the store's end is seen.
  std::vector<char> store(data, data + size);
  std::string_view text(store.empty() ? "" : store.data(), store.size());
  for (const char *name : FIXED_NAMES)
    check(text, name);
  for (const std::string &name : names_in(text))
    check(text, name);
  return 0;
}
