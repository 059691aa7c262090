#include "cli_params.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <optional>

namespace {

// The value of NAME in the store at PATH, or nullopt when the read failed.
std::optional<std::string>
lookup(const std::string &path, const char *name)
{
  int error = -7;  // every call sets it
  g_autofree char *value = cli_params_lookup(path.c_str(), name, &error);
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
  harness::ScratchDir scratch;
  std::string store = scratch / "parameters.conf";
  harness::write_file(store,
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
                      "root.A.Last=no newline");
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

TEST(ParameterStore, MissingOrUnreadableStoreFails)
{
  harness::ScratchDir scratch;
  harness::make_dir(scratch / "a-directory");
  EXPECT_EQ(lookup(scratch / "absent.conf", "root.A"), std::nullopt);
  EXPECT_EQ(lookup(scratch / "a-directory", "root.A"), std::nullopt);
  harness::write_file(scratch / "empty.conf", "");
  EXPECT_EQ(lookup(scratch / "empty.conf", "root.A"), std::nullopt);
}

TEST(ParameterStore, ResetClearsTheOptions)
{
  cli_options options;
  options.flags = 7;
  cli_resetOptions(&options);
  EXPECT_EQ(options.flags, 0u);
}
