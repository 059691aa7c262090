/*
 * Converts one action configuration from version 0 to version 1. The common header is handled
 * first, then the template id read from the input selects a row of a constant table, and that
 * row's converter does the rest with the same input and output. Each step that fails prints its
 * own message on standard output and ends the conversion with FALSE.
 */
#include "actions.h"

#include "device_actions.h"
#include "key_template.h"
#include "keyfile_layout.h"
#include "media_actions.h"
#include "tree/tree.h"

#include <cstdio>

namespace {

// One row of the table: the template ids it answers to, the converter for them and the text to
// print when that converter fails.
struct action_kind {
  // A row that lists one id leaves the second slot null, so a reader of this array must check for
  // null.
  const char *old_ids[2];  // the second only where two old templates became one
  block_converter convert;
  // Printed as it stands, so it carries its own newline. Rows may share a text, as the irlight and
  // io.toggle rows do.
  const char *failure;
};

// In the order of comparison; every id is distinct.
constexpr action_kind ACTION_KINDS[] = {
    {{"com.trelvo.action.ircutfilter"}, convert_ircutfilter_action,
     "Failed to convert ircut action from version 0 to 1\n"},
    // An IR light has always reported itself as an output port toggle.
    {{"com.trelvo.action.irlight"}, convert_irlight_action,
     "Failed to convert iotoggle action from version 0 to 1\n"},
    {{"com.trelvo.action.io.toggle"}, convert_iotoggle_action,
     "Failed to convert iotoggle action from version 0 to 1\n"},
    {{"com.trelvo.action.play.audioclip"}, convert_audioclip_action,
     "Failed to convert audioclip action from version 0 to 1\n"},
    {{"com.trelvo.action.recording.local_storage",
      "com.trelvo.action.recording.continuous.local_storage"},
     convert_storage_action, "Failed to convert storage action from version 0 to 1\n"},
    {{"com.trelvo.action.send_images.ftp"}, convert_send_images_ftp_action,
     "Failed to convert send images ftp action from version 0 to 1\n"},
    {{"com.trelvo.action.send_images.smtp"}, convert_send_images_smtp_action,
     "Failed to convert send images smtp action from version 0 to 1\n"},
    {{"com.trelvo.action.send_images.networkshare"}, convert_send_images_networkshare_action,
     "Failed to convert send images networkshare action from version 0 to 1\n"},
    {{"com.trelvo.action.send_images.http"}, convert_send_images_http_action,
     "Failed to convert send images http action from version 0 to 1\n"},
    {{"com.trelvo.action.send_images.https"}, convert_send_images_https_action,
     "Failed to convert send images https action from version 0 to 1\n"},
    {{"com.trelvo.action.send_videoclip.http"}, convert_send_videoclip_http_action,
     "Failed to convert send videoclip http action from version 0 to 1\n"},
    {{"com.trelvo.action.send_videoclip.https"}, convert_send_videoclip_https_action,
     "Failed to convert send videoclip https action from version 0 to 1\n"},
    {{"com.trelvo.action.send_videoclip.networkshare"}, convert_send_videoclip_networkshare_action,
     "Failed to convert send videoclip networkshare action from version 0 to 1\n"},
    {{"com.trelvo.action.notification.tcp"}, convert_tcp_notification_action,
     "Failed to convert tcp notification action from version 0 to 1\n"},
    {{"com.trelvo.action.ledcontrol"}, convert_ledcontrol_action,
     "Failed to convert ledcontrol action from version 0 to 1\n"},
    {{"com.trelvo.action.goto.preset"}, convert_goto_preset_action,
     "Failed to convert goto preset action from version 0 to 1\n"},
    {{"com.trelvo.action.guardtour"}, convert_guardtour_action,
     "Failed to convert guardtour action from version 0 to 1\n"},
    {{"com.trelvo.action.recordedtour"}, convert_recordedtour_action,
     "Failed to convert recordedtour action from version 0 to 1\n"},
    {{"com.trelvo.action.light"}, convert_light_action,
     "Failed to convert light action from version 0 to 1\n"},
    {{"com.trelvo.action.motiontracking"}, convert_motiontracking_action,
     "Failed to convert motiontracking action from version 0 to 1\n"},
    {{"com.trelvo.action.notification.http"}, convert_http_notification_action,
     "Failed to convert http notification action from version 0 to 1\n"},
    {{"com.trelvo.action.notification.smtp"}, convert_smtp_notification_action,
     "Failed to convert smtp notification action from version 0 to 1\n"},
};

// Compares whole ids, case included, row by row, and returns a pointer into the constant table
// that the caller must not free. For example,
// "com.trelvo.action.recording.continuous.local_storage" equals no first id but matches the second
// slot of the storage row, so it gets convert_storage_action just as the shorter recording id
// does.
const action_kind *
find_action_kind(const gchar *template_id)
{
  for (const action_kind &kind : ACTION_KINDS)
    for (const char *id : kind.old_ids)
      if (id != nullptr && g_str_equal(id, template_id))
        return &kind;
  return nullptr;
}

}  // namespace

// The output is handed to the header step before the template id has been looked at, so a caller
// can't take FALSE to mean that the output is untouched.
gboolean
convert_action_configuration(const conversion_context &context, GKeyFile *input, GKeyFile *output)
{
  if (!convert_common_header(input, output, HEADER_KIND_ACTION_CONFIGURATION)) {
    printf("common ac validation failed\n");
    return FALSE;
  }
  // Owned here and freed on every return path; the table row found through it doesn't point into
  // it.
  g_autofree gchar *template_id =
      read_key_file_string(input, ACTION_CONFIGURATION_GROUP, ACTION_TEMPLATE_ID_KEY, nullptr);
  if (template_id == nullptr) {
    printf("Failed to find key '%s' in group '%s'\n", ACTION_TEMPLATE_ID_KEY,
           ACTION_CONFIGURATION_GROUP);
    return FALSE;
  }
  const action_kind *kind = find_action_kind(template_id);
  if (kind == nullptr) {
    // The id is text from the input file, so it is printed through shown_from_file, unlike the
    // constant group and key names above.
    printf("No matching template id for '%s'\n", shown_from_file(template_id).c_str());
    return FALSE;
  }
  if (kind->convert(context, input, output))
    return TRUE;
  // fputs writes the text without reading it as a format and adds no newline of its own.
  fputs(kind->failure, stdout);
  return FALSE;
}
