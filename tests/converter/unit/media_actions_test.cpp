/*
 * Checks the actions that send images, video clips or notifications. Their parameters come in
 * blocks, a destination block followed by image or clip settings and a few keys of the action's
 * own, and the constants hold such blocks so that a row can leave one out or cut it short.
 * convert_action runs a conversion, returns its messages and hands back the full result for checks
 * on the form and the text.
 */
#include "actions.h"
#include "conversion_helpers.h"

namespace {

// The TCP, share and clip blocks stand in the order version 1 writes them, so the same constant
// serves as input and as expected output.
const char TCP_KEYS[] = "host=h\nport=1\nqos=0\n";
const char SHARE_KEYS[] = "upload_path=/p\nshare_id=s\nqos=0\n";
const char HTTP_KEYS[] =
    "upload_url=u\nlogin=l\npassword=p\nproxy_host=ph\nproxy_port=pp\nproxy_login=pl\n"
    "proxy_password=ppw\nqos=0\n";
const char IMAGE_KEYS[] =
    "stream_options=o\npre_duration=1\npost_duration=2\nmax_images=3\nfilename=f\n"
    "max_sequence_number=4\n";
const char CLIP_KEYS[] =
    "stream_options=o\npre_duration=1\npost_duration=2\nmax_file_size=3\nmax_duration=4\n"
    "create_folder=c\nfilename=f\n";

// Returns the messages so that the call fits inside an EXPECT_EQ. The complete result goes to
// RESULT, which must not be null, because callers also look at ok or the written text.
std::string
convert_action(const std::string &template_id, const std::string &parameters, Converted *result)
{
  *result = convert_text(convert_action_configuration, v0_action(template_id, parameters));
  return result->out;
}

}  // namespace

// The test is on the exact text 0: no, false, 00 and an empty value all give the unlimited form.
// That is the reverse of the IR light action, where anything tried other than yes gives the fixed
// form. The key itself is dropped either way.
TEST(MediaActions, OnlyAsLongAsActiveZeroGivesTheFixedForm)
{
  const struct {
    const char *as_long_as_active;
    const char *form;
  } cases[] = {
      {"0", "fixed"}, {"1", "unlimited"}, {"no", "unlimited"}, {"false", "unlimited"},
      {"", "unlimited"}, {"00", "unlimited"},
  };
  for (const auto &c : cases) {
    Converted result;
    EXPECT_EQ(convert_action("com.trelvo.action.send_videoclip.networkshare",
                             std::string(SHARE_KEYS) + CLIP_KEYS + "as_long_as_active=" +
                                 c.as_long_as_active + "\n",
                             &result),
              "");
    EXPECT_EQ(result.written,
              v1_action(std::string("com.trelvo.action.") + c.form + ".send_videoclip.networkshare",
                        std::string(SHARE_KEYS) + CLIP_KEYS))
        << c.as_long_as_active;
  }
}

// An empty period or 0 gives the fixed form, and the key is dropped. The comparison is by text, so
// 00 gives the unlimited form and is carried as 00. A kept period is written before message,
// although the input has it after.
TEST(MediaActions, TcpNotificationRepeatsOnlyWithAPeriod)
{
  const struct {
    const char *period;
    const char *new_id;
    // The keys expected after the TCP block. It is a std::string because two character arrays
    // cannot be joined with +.
    std::string own_keys;
  } cases[] = {
      {"", "com.trelvo.action.fixed.notification.tcp", "message=m\n"},
      {"0", "com.trelvo.action.fixed.notification.tcp", "message=m\n"},
      {"00", "com.trelvo.action.unlimited.notification.tcp", "period=00\nmessage=m\n"},
      {"30", "com.trelvo.action.unlimited.notification.tcp", "period=30\nmessage=m\n"},
  };
  for (const auto &c : cases) {
    Converted result;
    EXPECT_EQ(convert_action("com.trelvo.action.notification.tcp",
                             std::string(TCP_KEYS) + "message=m\nperiod=" + c.period + "\n", &result),
              "");
    EXPECT_EQ(result.written, v1_action(c.new_id, TCP_KEYS + c.own_keys)) << c.period;
  }
}

// Each level that gives up adds a line, so https images without any parameters print four: the
// missing password, the http recipient, the https recipient and the action. The destination is
// converted before the image or clip settings, and the action's own keys come last. Reading stops
// at the first missing key: the incomplete image settings also lack stream_options, pre_duration
// and max_images, yet max_sequence_number alone is named.
TEST(MediaActions, FailuresPrintTheirChainsInOrder)
{
  // The outermost line of the three networkshare image rows. What stands before it shows whether
  // an own key, the image settings or the destination failed. The http row spells its inner line
  // send_images, so the texts cannot be merged.
  const std::string images_row = "Failed to convert send images networkshare action from version 0 to 1\n";
  const struct {
    const char *name;
    std::string template_id;
    std::string parameters;
    std::string out;
  } cases[] = {
      {"own key missing after both blocks", "com.trelvo.action.send_images.networkshare",
       std::string(SHARE_KEYS) + IMAGE_KEYS + "as_long_as_active=0\n",
       missing_key("create_folder") + images_row},
      {"image settings incomplete", "com.trelvo.action.send_images.networkshare",
       std::string(SHARE_KEYS) + "filename=f\npost_duration=1\n",
       missing_key("max_sequence_number") + "Failed to convert common send images parameters\n" +
           images_row},
      {"destination incomplete", "com.trelvo.action.send_images.networkshare", "upload_path=p\n",
       missing_key("share_id") + "Failed to convert networkshare recipient\n" + images_row},
      {"http images say send_images", "com.trelvo.action.send_images.http", HTTP_KEYS,
       missing_key("filename") + "Failed to convert common send_images parameters\n"
                                 "Failed to convert send images http action from version 0 to 1\n"},
      {"https with incomplete http settings", "com.trelvo.action.send_images.https", "",
       missing_key("password") + "Failed to convert http recipient\n"
                                 "Failed to convert https recipient\n"
                                 "Failed to convert send images https action from version 0 to 1\n"},
      {"ftp images", "com.trelvo.action.send_images.ftp", "",
       missing_key("password") + "Failed to convert ftp recipient\n"
                                 "Failed to convert send images ftp action from version 0 to 1\n"},
      {"mail images without address", "com.trelvo.action.send_images.smtp", IMAGE_KEYS,
       missing_key("address") + "Failed to convert smtp recipient\n"
                                "Failed to convert send images smtp action from version 0 to 1\n"},
      {"clip without max_file_size", "com.trelvo.action.send_videoclip.http",
       std::string(HTTP_KEYS) + "create_folder=1\nfilename=f\npost_duration=1\nstream_options=o\n"
                                "pre_duration=1\nmax_duration=1\n",
       missing_key("max_file_size") + "Failed to convert common send videoclip parameters\n"
                                      "Failed to convert send videoclip http action from version 0 to 1\n"},
      {"https clip", "com.trelvo.action.send_videoclip.https", HTTP_KEYS,
       missing_key("accept_self_signed") +
           "Failed to convert https recipient\n"
           "Failed to convert send videoclip https action from version 0 to 1\n"},
      {"networkshare clip", "com.trelvo.action.send_videoclip.networkshare",
       std::string(SHARE_KEYS) + CLIP_KEYS,
       missing_key("as_long_as_active") +
           "Failed to convert send videoclip networkshare action from version 0 to 1\n"},
      {"tcp notification", "com.trelvo.action.notification.tcp", "host=h\nport=1\n",
       missing_key("qos") + "Failed to convert tcp recipient\n"
                            "Failed to convert tcp notification action from version 0 to 1\n"},
      {"http notification", "com.trelvo.action.notification.http",
       std::string(HTTP_KEYS) + "message=m\n",
       missing_key("parameters") + "Failed to convert http notification action from version 0 to 1\n"},
      {"mail notification", "com.trelvo.action.notification.smtp", "",
       missing_key("address") + "Failed to convert smtp recipient\n"
                                "Failed to convert smtp notification action from version 0 to 1\n"},
  };
  for (const auto &c : cases) {
    Converted result;
    // This call fills result, so ok can be checked only after it.
    EXPECT_EQ(convert_action(c.template_id, c.parameters, &result), c.out) << c.name;
    EXPECT_FALSE(result.ok) << c.name;
  }
}
