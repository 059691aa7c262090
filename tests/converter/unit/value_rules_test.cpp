/*
 * Checks the text rules of the converter by tables: each row pairs an input with the exact result
 * expected, and the failing input is printed in quotes so that blanks and empty texts show. The
 * cases share no state.
 */
#include "value_rules.h"

#include <gtest/gtest.h>
#include <string>

TEST(ValueRules, TruthNormalisationTakesOnlyThreeExactTexts)
{
  for (const char *text : {"yes", "1", "true"})
    EXPECT_STREQ(normalise_truth(text), "1") << text;
  for (const char *text : {"Yes", "TRUE", "True", "no", "0", "false", "", " yes", "yes ", "1\n",
                           "on", "11", "y"})
    EXPECT_STREQ(normalise_truth(text), "0") << "'" << text << "'";
}

TEST(ValueRules, LeadingInteger)
{
  // Leading blanks and one sign are accepted and trailing text is ignored; where no digit follows
  // directly, as in "+-3" or "- 5", the result is 0.
  const struct {
    const char *text;
    gint64 value;
  } cases[] = {
      {"30", 30},  {"30s", 30}, {"-5", -5}, {"abc", 0},     {"", 0},     {"  +7", 7},
      {"\t12x", 12}, {"+-3", 0}, {"--3", 0}, {"0x1f", 0}, {"007", 7}, {"- 5", 0},
      {"9223372036854775807", G_MAXINT64},
  };
  for (const auto &c : cases)
    EXPECT_EQ(leading_integer(c.text), c.value) << "'" << c.text << "'";
}

TEST(ValueRules, PortShiftCountsPositivePortsFromZero)
{
  // Only a number above zero is rewritten: " +3" becomes "2", while "00" and "abc" come back
  // character for character.
  const struct {
    const char *port;
    const char *written;
  } cases[] = {
      {"1", "0"},   {"2", "1"},     {"12", "11"}, {"7x", "6"},  {"007", "6"}, {" +3", "2"},
      {"0", "0"},   {"-1", "-1"},   {"abc", "abc"}, {"", ""},   {"00", "00"}, {" 0", " 0"},
      {"-0", "-0"}, {"2147483648", "2147483647"},
  };
  for (const auto &c : cases) {
    g_autofree gchar *written = shift_port(c.port);
    EXPECT_STREQ(written, c.written) << "'" << c.port << "'";
  }
}

TEST(ValueRules, CameraParameterIsAddedWhereNoCameraIsNamed)
{
  const struct {
    const char *options;
    const char *written;
  } cases[] = {
      {"resolution=640x480", "resolution=640x480&camera=1"},
      {"camera=2&fps=15", "camera=2&fps=15"},
      {"fps=15&camera=3", "fps=15&camera=3"},
      {"mycameras=x", "mycameras=x"},
      {"Camera=2", "Camera=2&camera=1"},
      {"", "&camera=1"},
  };
  for (const auto &c : cases) {
    // The result is the caller's to free, even when the text is unchanged.
    g_autofree gchar *written = with_camera_parameter(c.options);
    EXPECT_STREQ(written, c.written) << "'" << c.options << "'";
  }
}
