/*
 * Checks the conversion of whole recipient configurations, where the template id stays the same
 * and the work lies in checking, normalising and reordering the keys. Each test builds a version 0
 * text, runs convert_recipient and compares either the exact version 1 text or the printed
 * messages. Some results come from GLib's key file handling rather than the converter, such as
 * escapes, repeated groups and invalid UTF-8.
 */
#include "conversion_helpers.h"
#include "recipients.h"

namespace {

const char FTP[] = "com.trelvo.recipient.ftp";
const char HTTPS[] = "com.trelvo.recipient.https";
const char TCP[] = "com.trelvo.recipient.tcp";

// The keys an https recipient shares with an http one, in version 1 order. accept_self_signed is
// not among them, so this block alone makes an https recipient that fails.
const char HTTP_KEYS[] =
    "upload_url=u\nlogin=l\npassword=p\nproxy_host=ph\nproxy_port=pp\nproxy_login=pl\n"
    "proxy_password=ppw\nqos=0\n";

}  // namespace

// The key changes its name and its sense: accepting self-signed certificates means not validating,
// so true, yes and 1 become 0. Matching is by exact case, so TRUE counts as not accepted and gives
// 1, as an empty value does. A value that is not recognised thus turns validation on.
TEST(ConvertRecipient, HttpsInvertsTheSelfSignedTruth)
{
  const struct {
    const char *accept_self_signed;
    const char *validate_server_cert;
  } cases[] = {
      {"true", "0"}, {"yes", "0"}, {"1", "0"}, {"TRUE", "1"}, {"no", "1"}, {"0", "1"}, {"", "1"},
  };
  for (const auto &c : cases) {
    Converted result = convert_text(
        convert_recipient,
        v0_recipient(HTTPS, std::string(HTTP_KEYS) + "accept_self_signed=" + c.accept_self_signed + "\n"));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.written, v1_recipient(HTTPS, std::string(HTTP_KEYS) + "validate_server_cert=" +
                                                      c.validate_server_cert + "\n"))
        << c.accept_self_signed;
  }
}

// Both switches come out as 0 or 1. Yes with a capital is not recognised, so passive becomes 0,
// while true makes temporary 1. Both are written right after password, although the input has them
// last.
TEST(ConvertRecipient, FtpNormalisesPassiveAndTemporary)
{
  Converted result = convert_text(
      convert_recipient,
      v0_recipient(FTP, "password=\nlogin=\nupload_path=\nqos=\nhost=h\nport=21\n"
                        "passive=Yes\ntemporary=true\n"));
  EXPECT_TRUE(result.ok);
  // Empty values are values: carried as empty keys.
  EXPECT_EQ(result.written,
            v1_recipient(FTP, "password=\ntemporary=1\npassive=0\nlogin=\nupload_path=\nqos=\n"
                              "host=h\nport=21\n"));
}

// The long host shows that no fixed length cuts a value. Values are decoded and encoded again: the
// leading space, the backslash and the newline come out escaped as before, but the tab inside the
// value comes out as a raw tab, because GLib escapes tabs only at the start of a value.
TEST(ConvertRecipient, ValuesKeepTheirEscapingAndLength)
{
  std::string long_host(200000, 'h');
  Converted result = convert_text(
      convert_recipient,
      v0_recipient(TCP, "host=" + long_host + "\nport=\\s4000\nqos=a\\\\b\\nc\\td\n"));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.written, v1_recipient(TCP, "host=" + long_host + "\nport=\\s4000\nqos=a\\\\b\\nc\td\n"));
}

TEST(ConvertRecipient, DuplicateGroupsAndKeysFollowGLib)
{
  // GLib merges repeated groups and keeps the last value of a repeated key.
  Converted result = convert_text(
      convert_recipient,
      "[parameters]\nhost=first\nport=1\n[recipient]\ntemplate_id=com.trelvo.recipient.tcp\n"
      "nice_name=A\n[parameters]\nhost=second\nqos=0\n[recipient]\nnice_name=B\n");
  // host=second replaces host=first, while port=1 from the earlier group survives beside qos=0
  // from the later one. The output starts with the recipient group although the input starts with
  // parameters.
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.written, "[recipient]\nnice_name=B\ntemplate_id=com.trelvo.recipient.tcp\n\n"
                            "[parameters]\nhost=second\nport=1\nqos=0\n");
}

// The converter picks out the keys it knows instead of copying the group, so unknown keys are no
// error, even 500 of them ahead of the real ones.
TEST(ConvertRecipient, HundredsOfExtraKeysAreDropped)
{
  std::string parameters;
  for (int i = 0; i < 500; i++)
    parameters += "extra" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  parameters += "upload_path=/p\nshare_id=s\nqos=1\n";
  Converted result =
      convert_text(convert_recipient, v0_recipient("com.trelvo.recipient.networkshare", parameters));
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.written, v1_recipient("com.trelvo.recipient.networkshare",
                                         "upload_path=/p\nshare_id=s\nqos=1\n"));
}

// The outermost line names the versions and inner ones do not, so the same http failure reads
// differently inside an https recipient. The converter's own reading order decides which key is
// named: http with password and proxy_login reports proxy_port. Unlike an action, a recipient with
// an unreadable template id ends with the validation line, since the header step itself reads that
// id.
TEST(ConvertRecipient, FailuresPrintTheirChainsInOrder)
{
  const struct {
    const char *name;
    std::string v0;
    std::string out;
  } cases[] = {
      {"first missing key only", v0_recipient(TCP, "host=h\n"),
       missing_key("port") + "Failed to convert tcp recipient from version 0 to 1\n"},
      {"ftp", v0_recipient(FTP, "passive=1\n"),
       missing_key("password") + "Failed to convert ftp recipient from version 0 to 1\n"},
      {"http", v0_recipient("com.trelvo.recipient.http", "password=p\nproxy_login=l\n"),
       missing_key("proxy_port") + "Failed to convert http recipient from version 0 to 1\n"},
      {"https lacking an http key", v0_recipient(HTTPS, "accept_self_signed=1\n"),
       missing_key("password") + "Failed to convert http recipient\n"
                                 "Failed to convert https recipient from version 0 to 1\n"},
      {"https lacking accept_self_signed", v0_recipient(HTTPS, HTTP_KEYS),
       missing_key("accept_self_signed") + "Failed to convert https recipient from version 0 to 1\n"},
      {"smtp lacking address", v0_recipient("com.trelvo.recipient.smtp", "email=x\n"),
       missing_key("address") + "Failed to convert smtp recipient from version 0 to 1\n"},
      {"networkshare", v0_recipient("com.trelvo.recipient.networkshare", "upload_path=p\n"),
       missing_key("share_id") + "Failed to convert networkshare recipient from version 0 to 1\n"},
      {"unknown kind", v0_recipient("com.trelvo.recipient.pigeon", ""),
       "No matching template id for 'com.trelvo.recipient.pigeon'\n"},
      {"another letter case", v0_recipient("com.trelvo.recipient.TCP", "host=h\nport=1\nqos=0\n"),
       "No matching template id for 'com.trelvo.recipient.TCP'\n"},
      {"bad header", "[recipient]\nnice_name=n\n[parameters]\n",
       "Configuration is missing parameter 'template_id' in group 'recipient'\n"
       "common rc validation failed\n"},
      {"template id not UTF-8", "[recipient]\nnice_name=n\ntemplate_id=\xff\n[parameters]\n",
       "Failed to find key 'template_id' in group 'recipient'\ncommon rc validation failed\n"},
      // GLib would quote the value, which may be a password.
      {"value not UTF-8", v0_recipient(FTP, "password=se\xffret\n"),
       "Failed to get key 'password' from group 'parameters': value is not valid UTF-8\n"
       "Failed to convert ftp recipient from version 0 to 1\n"},
      {"invalid escape in a required key", v0_recipient(TCP, "host=bad\\zvalue\nport=1\nqos=0\n"),
       harness::uninterpretable_key("host") + "Failed to convert tcp recipient from version 0 to 1\n"},
      {"trailing backslash in a required key",
       v0_recipient(FTP, "password=p\npassive=1\ntemporary=0\nlogin=trailing\\\n"),
       harness::uninterpretable_key("login") + "Failed to convert ftp recipient from version 0 to 1\n"},
      {"invalid escape in template_id", "[recipient]\nnice_name=n\ntemplate_id=\\q\n[parameters]\n",
       "Failed to find key 'template_id' in group 'recipient'\ncommon rc validation failed\n"},
      {"invalid escape in nice_name",
       "[recipient]\nnice_name=bad\\zvalue\ntemplate_id=com.trelvo.recipient.tcp\n[parameters]\n",
       harness::uninterpretable_key("nice_name", "recipient") +
           "Failed to get value for parameter 'nice_name' in group 'recipient'\n"
           "common rc validation failed\n"},
  };
  for (const auto &c : cases) {
    Converted result = convert_text(convert_recipient, c.v0);
    // Checked beside the messages, as a converter could print the right chain and still report
    // success.
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
  }
}
