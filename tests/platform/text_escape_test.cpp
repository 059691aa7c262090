#include <gtest/gtest.h>
#include <string>
#include <text_escape.h>

using namespace std::string_literals;

namespace {

std::string
escaped(const std::string &text, TextEscapeRule rule)
{
  g_autoptr(GString) out = g_string_new("kept:");
  text_escape_append(out, text.data(), (gssize) text.size(), rule);
  return out->str;
}

}  // namespace

// For logs: bytes below 0x20 and 0x7f only; UTF-8 passes as it is.
TEST(TextEscape, ControlBytesRule)
{
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Service is busy: é", "Service is busy: é"},
      {"a\x1b[2Jb\tc\x7f\n<0>d\r", "a\\x1b[2Jb\\tc\\x7f\\n<0>d\\r"},
      {"nul\0byte"s, "nul\\x00byte"},
      {"\u202e\ufeff\xff back\\slash \"q\"", "\u202e\ufeff\xff back\\slash \"q\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(escaped(c.text, TEXT_ESCAPE_CONTROL_BYTES), "kept:" + c.shown) << c.text;
}

// For a terminal: every control and format character, in GVariant's
// escapes; other characters, however far from ASCII, as they are.
TEST(TextEscape, TerminalRule)
{
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"\x1b[2J\x01\x7f", "\\u001b[2J\\u0001\\u007f"},
      {"csi\u009b nel\u0085", "csi\\u009b nel\\u0085"},
      // Bidirectional controls, marks, zero-width characters, BOM, a tag.
      {"\u202a\u202b\u202c\u202d\u202e", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069\u200e\u200f", "\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f"},
      {"\u200b\u200c\u200d\u2060\ufeff", "\\u200b\\u200c\\u200d\\u2060\\ufeff"},
      {"\U000e0001", "\\U000e0001"},
      {"back\\slash \"quote\"", "back\\\\slash \\\"quote\\\""},
      {"é中\U0001f600 'single'", "é中\U0001f600 'single'"},
      // Not UTF-8: a stray byte, a cut sequence, a NUL.
      {"\xff.\xe2\x80", "\\xff.\\xe2\\x80"},
      {"a\0b"s, "a\\x00b"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(escaped(c.text, TEXT_ESCAPE_FOR_TERMINAL), "kept:" + c.shown) << c.text;
}
