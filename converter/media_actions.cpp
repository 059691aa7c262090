/*
 * Converts image transfers, clip transfers and notifications by describing each template as a
 * table and passing it to convert_media_template. A table names the recipient block, an optional
 * common block with its failure message, and the template's own keys. The own keys also decide
 * between a "fixed" and an "unlimited" version 1 id. The tables are function-local statics, built
 * on the first call and reused after that, so they must not hold anything taken from one
 * particular input file.
 */
#include "media_actions.h"

#include "key_template.h"
#include "recipients.h"

// Each converter holds its whole template: the recipient block that carries
// the destination, the common block that carries the images or the clip, the
// message printed when either fails, and then the template's own keys (all
// required, in reading order), its choice of version 1 id and its writes.

namespace {

// As long as the triggering condition is active, unless this says "0".
bool
as_long_as_active_is_off(const gchar *value)
{
  // The comparison is on exact text: "0" selects the fixed id, while "1", "00" and an empty value
  // select the unlimited one. The value must not be nullptr, as g_str_equal compares it as a
  // string.
  return g_str_equal(value, "0");
}

constexpr const char IMAGES_MESSAGE[] = "Failed to convert common send images parameters\n";
// The http and https image transfers have always said it with an underscore.
constexpr const char IMAGES_WEB_MESSAGE[] = "Failed to convert common send_images parameters\n";
// Shared by the three clip templates, whatever their transport.
constexpr const char VIDEOCLIP_MESSAGE[] = "Failed to convert common send videoclip parameters\n";

}  // namespace

// The context is unnamed because clip settings come from the file alone; the parameter stays so
// that the function fits the common block slot of media_template.
gboolean
convert_videoclip_common(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  // The first list names the keys to read, the second the keys to write, and the two have
  // different orders on purpose: one follows reading, the other writing. A key added to one list
  // needs its partner in the other. create_folder belongs to this shared block, so the clip
  // templates below do not list it again.
  static const key_block videoclip = {
      {"create_folder", "filename", "post_duration", "stream_options", "pre_duration",
       "max_file_size", "max_duration"},
      {carry("stream_options"), carry("pre_duration"), carry("post_duration"),
       carry("max_file_size"), carry("max_duration"), carry("create_folder"), carry("filename")},
  };
  return convert_key_block(input, output, videoclip);
}

// Takes an unused context for the same reason as convert_videoclip_common, and serves the five
// image templates.
gboolean
convert_images_common(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  // create_folder is absent here, unlike in the clip block, because the mail template has no use
  // for it; the other image templates list it among their own keys.
  static const key_block images = {
      {"filename", "post_duration", "max_sequence_number", "stream_options", "pre_duration",
       "max_images"},
      {carry("stream_options"), carry("pre_duration"), carry("post_duration"),
       carry("max_images"), carry("filename"), carry("max_sequence_number")},
  };
  return convert_key_block(input, output, images);
}

gboolean
convert_send_images_ftp_action(const conversion_context &context, GKeyFile *input, GKeyFile *output)
{
  // as_long_as_active is read but has no entry among the writes: its only effect is the choice of
  // id. With "0" the output gets the fixed ftp id, with "1" the unlimited one.
  static const media_template ftp = {
      convert_ftp_recipient, "Failed to convert ftp recipient\n",
      convert_images_common, IMAGES_MESSAGE,
      {{"as_long_as_active", "create_folder"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_images.ftp",
                  "com.trelvo.action.unlimited.send_images.ftp"),
       {carry("create_folder")}},
  };
  // The context is passed along because the recipient block takes it, even though the ftp block
  // does not use it.
  return convert_media_template(context, input, output, ftp);
}

gboolean
convert_send_images_smtp_action(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output)
{
  // Mail has no folders: create_folder is neither read nor written.
  static const media_template smtp = {
      convert_smtp_recipient, "Failed to convert smtp recipient\n",
      convert_images_common, IMAGES_MESSAGE,
      {{"as_long_as_active", "additional_info", "images_per_mail", "subject"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_images.smtp",
                  "com.trelvo.action.unlimited.send_images.smtp"),
       {carry("subject"), renamed("message", "additional_info"), carry("images_per_mail")}},
  };
  // Here the context matters: convert_smtp_recipient reads the mail server settings from the
  // device through it. The text of additional_info ends up under the key message, as renamed takes
  // the new name first and the old one second.
  return convert_media_template(context, input, output, smtp);
}

gboolean
convert_send_images_networkshare_action(const conversion_context &context,
                                        GKeyFile *input, GKeyFile *output)
{
  // Differs from the ftp template only in its recipient block, that block's message and the two
  // ids.
  static const media_template networkshare = {
      convert_networkshare_recipient, "Failed to convert networkshare recipient\n",
      convert_images_common, IMAGES_MESSAGE,
      {{"as_long_as_active", "create_folder"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_images.networkshare",
                  "com.trelvo.action.unlimited.send_images.networkshare"),
       {carry("create_folder")}},
  };
  return convert_media_template(context, input, output, networkshare);
}

gboolean
convert_send_images_http_action(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output)
{
  // Adds custom_params to the folder key that the ftp and networkshare templates also have, and
  // uses the underscore form of the common block's message.
  static const media_template http = {
      convert_http_recipient, "Failed to convert http recipient\n",
      convert_images_common, IMAGES_WEB_MESSAGE,
      {{"as_long_as_active", "custom_params", "create_folder"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_images.http",
                  "com.trelvo.action.unlimited.send_images.http"),
       {carry("custom_params"), carry("create_folder")}},
  };
  return convert_media_template(context, input, output, http);
}

gboolean
convert_send_images_https_action(const conversion_context &context,
                                 GKeyFile *input, GKeyFile *output)
{
  // Has the same own keys as the http template. The certificate setting is handled by
  // convert_https_recipient, so it does not appear here.
  static const media_template https = {
      convert_https_recipient, "Failed to convert https recipient\n",
      convert_images_common, IMAGES_WEB_MESSAGE,
      {{"as_long_as_active", "custom_params", "create_folder"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_images.https",
                  "com.trelvo.action.unlimited.send_images.https"),
       {carry("custom_params"), carry("create_folder")}},
  };
  return convert_media_template(context, input, output, https);
}

gboolean
convert_send_videoclip_http_action(const conversion_context &context,
                                   GKeyFile *input, GKeyFile *output)
{
  // Only custom_params is the template's own write; the folder and file name come from the common
  // clip block.
  static const media_template http = {
      convert_http_recipient, "Failed to convert http recipient\n",
      convert_videoclip_common, VIDEOCLIP_MESSAGE,
      {{"as_long_as_active", "custom_params"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_videoclip.http",
                  "com.trelvo.action.unlimited.send_videoclip.http"),
       {carry("custom_params")}},
  };
  return convert_media_template(context, input, output, http);
}

gboolean
convert_send_videoclip_https_action(const conversion_context &context,
                                    GKeyFile *input, GKeyFile *output)
{
  // Mirrors the http clip template, so a change to the keys of one usually has to be made in the
  // other as well. The recipient block and the ids are what set them apart.
  static const media_template https = {
      convert_https_recipient, "Failed to convert https recipient\n",
      convert_videoclip_common, VIDEOCLIP_MESSAGE,
      {{"as_long_as_active", "custom_params"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_videoclip.https",
                  "com.trelvo.action.unlimited.send_videoclip.https"),
       {carry("custom_params")}},
  };
  return convert_media_template(context, input, output, https);
}

gboolean
convert_send_videoclip_networkshare_action(const conversion_context &context,
                                           GKeyFile *input, GKeyFile *output)
{
  // The last list is empty because nothing is left to write once the recipient and clip blocks are
  // done; as_long_as_active still has to be read to choose the id.
  static const media_template networkshare = {
      convert_networkshare_recipient, "Failed to convert networkshare recipient\n",
      convert_videoclip_common, VIDEOCLIP_MESSAGE,
      {{"as_long_as_active"},
       fixed_when("as_long_as_active", as_long_as_active_is_off,
                  "com.trelvo.action.fixed.send_videoclip.networkshare",
                  "com.trelvo.action.unlimited.send_videoclip.networkshare"),
       {}},
  };
  return convert_media_template(context, input, output, networkshare);
}

// The two nullptr entries mean that there is no common block and so no message for one. A period
// of "30" gives the unlimited id and is written to the output. A period of "0" or an empty one
// gives the fixed id, and unlimited_only keeps the period out. The length test comes first so that
// an empty value is not taken for a period.
gboolean
convert_tcp_notification_action(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output)
{
  // A repeat period makes the notification unlimited; none, or "0", sends once.
  static const media_template tcp = {
      convert_tcp_recipient, "Failed to convert tcp recipient\n",
      nullptr, nullptr,
      {{"message", "period"},
       unlimited_when(
           "period",
           [](const gchar *value) { return value[0] != '\0' && !g_str_equal(value, "0"); },
           "com.trelvo.action.fixed.notification.tcp",
           "com.trelvo.action.unlimited.notification.tcp"),
       {unlimited_only(carry("period")), carry("message")}},
  };
  return convert_media_template(context, input, output, tcp);
}

// There is no condition or period to read, so always_fixed names a single id and no unlimited form
// exists in this table.
gboolean
convert_http_notification_action(const conversion_context &context,
                                 GKeyFile *input, GKeyFile *output)
{
  // `parameters` here is a key of its own inside the group of that name.
  static const media_template http = {
      convert_http_recipient, "Failed to convert http recipient\n",
      nullptr, nullptr,
      {{"message", "parameters"},
       always_fixed("com.trelvo.action.fixed.notification.http"),
       {carry("parameters"), carry("message")}},
  };
  return convert_media_template(context, input, output, http);
}

gboolean
convert_smtp_notification_action(const conversion_context &context,
                                 GKeyFile *input, GKeyFile *output)
{
  // Subject and message keep their names here, whereas the image mail template has to rename
  // additional_info to message.
  static const media_template smtp = {
      convert_smtp_recipient, "Failed to convert smtp recipient\n",
      nullptr, nullptr,
      {{"subject", "message"},
       always_fixed("com.trelvo.action.fixed.notification.smtp"),
       {carry("subject"), carry("message")}},
  };
  // Needs the device's mail settings through the context, so this conversion can fail even when
  // the file itself is complete.
  return convert_media_template(context, input, output, smtp);
}
