#include "cli_params.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// The value of NAME in a store of exactly the bytes of TEXT (no terminating
// NUL, so a read past its end is seen by the sanitizers), or nullopt when
// the read failed.
std::optional<std::string>
lookup(const std::string &text, const char *name)
{
  std::vector<char> store(text.begin(), text.end());
  cli_options options;
  cli_resetOptions(&options);
  options.store = store.empty() ? "" : store.data();
  options.store_length = store.size();
  int error = -7;  // every call sets it
  g_autofree char *value = cli_getCustomParam(name, &options, &error);
  if (error != 0) {
    EXPECT_EQ(value, nullptr) << name;
    return std::nullopt;
  }
  EXPECT_NE(value, nullptr) << name;
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

TEST(ParameterStore, ReadsNameValueLines)
{
  const std::string store =
      "# root.A.Commented=no\n"
      "\n"
      "root.A.Plain=one\n"
      "prefix.root.A.Plain=wrong\n"
      "root.A.Twice=first\n"
      "root.A.Twice=second\n"
      "root.A.Equals=a=b=c\n"
      "root.A.Empty=\n"
      "root.A.Crlf=dos\r\n"
      "root.A.TwoCr=dos\r\r\n"
      "root.A.Spaces= padded \n"
      "root.A.Hash=#not a comment\n"
      "no equals sign here\n"
      " root.A.Indented=x\n"
      "#root.A.Commented=yes\n"
      "root.A.Raw=\\n\\s\xff\n"
      "root.A.Last=no newline";
  const struct {
    const char *name;
    std::optional<std::string> value;
  } cases[] = {
      {"root.A.Plain", "one"},
      {"root.A.Twice", "second"},
      {"root.A.Equals", "a=b=c"},
      {"root.A.Empty", ""},
      {"root.A.Crlf", "dos"},
      {"root.A.TwoCr", "dos\r"},
      {"root.A.Spaces", " padded "},
      {"root.A.Hash", "#not a comment"},
      {"root.A.Raw", "\\n\\s\xff"},
      {"root.A.Last", "no newline"},
      {"root.A.Commented", std::nullopt},
      {"root.A.Indented", std::nullopt},
      {"root.A", std::nullopt},
      {"no equals sign here", std::nullopt},
      {"root.A.Missing", std::nullopt},
      // Names that no line can carry, though their text is in the store.
      {"root.A.Equals=a", std::nullopt},
      {"root.A.Plain=one\nroot.A.Twice", std::nullopt},
      {"#root.A.Commented", std::nullopt},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lookup(store, c.name), c.value) << c.name;
}

TEST(ParameterStore, TheStoreEndsAtItsLength)
{
  const struct {
    std::string store;
    const char *name;
    std::optional<std::string> value;
  } cases[] = {
      {"", "root.A", std::nullopt},
      {"root.A", "root.A", std::nullopt},
      {"root.A=", "root.A", ""},
      {"root.A=x\r", "root.A", "x"},
      // A NUL byte ends a value, not the store.
      {"root.A=in\0side\nroot.B=b"s, "root.A", "in"},
      {"root.A=in\0side\nroot.B=b"s, "root.B", "b"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(lookup(c.store, c.name), c.value) << c.store;
}
