/*
 * Checks the step that validates a version 0 header and copies it into the output key file, and
 * the string reader that reports why a key could not be read. Header rows load a text, run
 * convert_common_header for one of two header kinds, and compare the result, the printed lines and
 * the output as text.
 */
#include "harness.h"
#include "keyfile_layout.h"

#include <gtest/gtest.h>

namespace {

// The kind decides what is carried. A recipient keeps nice_name and template_id, while an action
// configuration gets nice_name alone, since its template id changes between the versions.
struct HeaderCase {
  const char *text;
  header_kind kind;
  gboolean ok;
  std::string out;
  // Compared on failure too. It is mostly empty then, but an unreadable recipient template_id
  // leaves nice_name behind, because nice_name is written first.
  const char *written;  // the output key file after the step
};

// Comparing the serialised text covers key order and escaping as well as values. The returned
// string is a copy, made before GLib's buffer is freed.
std::string
key_file_text(GKeyFile *kf)
{
  g_autofree gchar *data = g_key_file_to_data(kf, nullptr, nullptr);
  return data;
}

}  // namespace

// The checks run in order: the header's own group, the parameters group, the template id key, then
// the nice_name key. A recipient lacking both keys therefore reports template_id alone. An empty
// nice_name is a valid value.
TEST(ConvertCommonHeader, ValidatesInOrderAndCarriesTheHeader)
{
  const HeaderCase cases[] = {
      {"[action_configuration]\naction_template_id=a\nnice_name=Door\n[parameters]\n",
       HEADER_KIND_ACTION_CONFIGURATION, TRUE, "", "[action_configuration]\nnice_name=Door\n"},
      {"[recipient]\ntemplate_id=com.trelvo.recipient.ftp\nnice_name=\n[parameters]\n",
       HEADER_KIND_RECIPIENT, TRUE, "",
       "[recipient]\nnice_name=\ntemplate_id=com.trelvo.recipient.ftp\n"},
      {"[recipient]\ntemplate_id=t\nnice_name=Line\\nBreak\n[parameters]\n", HEADER_KIND_RECIPIENT,
       TRUE, "", "[recipient]\nnice_name=Line\\nBreak\ntemplate_id=t\n"},
      {"[parameters]\n", HEADER_KIND_ACTION_CONFIGURATION, FALSE,
       "Configuration is missing group 'action_configuration'\n", ""},
      {"[action_configuration]\naction_template_id=a\nnice_name=n\n",
       HEADER_KIND_ACTION_CONFIGURATION, FALSE, "Configuration is missing group 'parameters'\n",
       ""},
      {"[recipient]\nother=1\n[parameters]\n", HEADER_KIND_RECIPIENT, FALSE,
       "Configuration is missing parameter 'template_id' in group 'recipient'\n", ""},
      {"[action_configuration]\naction_template_id=a\n[parameters]\n",
       HEADER_KIND_ACTION_CONFIGURATION, FALSE,
       "Configuration is missing parameter 'nice_name' in group 'action_configuration'\n", ""},
      {"[recipient]\ntemplate_id=t\nnice_name=\xff\xfe secret\n[parameters]\n",
       HEADER_KIND_RECIPIENT, FALSE,
       "Failed to get key 'nice_name' from group 'recipient': value is not valid UTF-8\n"
       "Failed to get value for parameter 'nice_name' in group 'recipient'\n",
       ""},
      // GLib hands back text beside its error for these; it is not the value.
      {"[action_configuration]\naction_template_id=a\nnice_name=bad\\zvalue\n[parameters]\n",
       HEADER_KIND_ACTION_CONFIGURATION, FALSE,
       harness::uninterpretable_key("nice_name", "action_configuration") +
           "Failed to get value for parameter 'nice_name' in group 'action_configuration'\n",
       ""},
      {"[recipient]\ntemplate_id=t\nnice_name=trailing\\\n[parameters]\n", HEADER_KIND_RECIPIENT,
       FALSE,
       harness::uninterpretable_key("nice_name", "recipient") +
           "Failed to get value for parameter 'nice_name' in group 'recipient'\n",
       ""},
      {"[recipient]\ntemplate_id=\\q\nnice_name=n\n[parameters]\n", HEADER_KIND_RECIPIENT, FALSE,
       "Failed to find key 'template_id' in group 'recipient'\n", "[recipient]\nnice_name=n\n"},
      {"[recipient]\ntemplate_id=t\\\nnice_name=n\n[parameters]\n", HEADER_KIND_RECIPIENT, FALSE,
       "Failed to find key 'template_id' in group 'recipient'\n", "[recipient]\nnice_name=n\n"},
  };
  for (const auto &c : cases) {
    // Fresh key files for each row keep one row's groups out of the next. The length -1 tells GLib
    // that the text ends at its null byte.
    g_autoptr(GKeyFile) input = g_key_file_new();
    g_autoptr(GKeyFile) output = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(input, c.text, -1, G_KEY_FILE_NONE, nullptr)) << c.text;
    gboolean ok = FALSE;
    std::string out =
        harness::capture_stdout([&] { ok = convert_common_header(input, output, c.kind); });
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(key_file_text(output), c.written) << c.text;
  }
}

// Escapes are decoded, so a\tb in the text comes back with a real tab. An empty value is an empty
// string the caller must free, which keeps it distinct from the null of a missing key. The byte
// escapes in the expected message are GLib's curly quotes in UTF-8.
TEST(GetStringValue, ReportsTheMissingKeyWithGLibsText)
{
  g_autoptr(GKeyFile) kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_data(kf, "[parameters]\nhost=a\\tb\nempty=\n", -1,
                                        G_KEY_FILE_NONE, nullptr));
  gchar *value = nullptr;
  EXPECT_EQ(harness::capture_stdout([&] { value = get_string_value(kf, "parameters", "host"); }),
            "");
  EXPECT_STREQ(value, "a\tb");
  g_free(value);
  value = get_string_value(kf, "parameters", "empty");
  EXPECT_STREQ(value, "");
  g_free(value);

  EXPECT_EQ(harness::capture_stdout([&] { value = get_string_value(kf, "parameters", "port"); }),
            "Failed to get key 'port' from group 'parameters': Key file does not have key "
            "\xE2\x80\x9Cport\xE2\x80\x9D in group \xE2\x80\x9Cparameters\xE2\x80\x9D\n");
  EXPECT_EQ(value, nullptr);
}
