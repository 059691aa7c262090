// Converters of the media transfer and notification action templates,
// version 0 to version 1, and the settings that image and clip transfers share.
#pragma once

#include <glib.h>

gboolean convert_videoclip_common(GKeyFile *input, GKeyFile *output);
gboolean convert_images_common(GKeyFile *input, GKeyFile *output);

gboolean convert_send_images_ftp_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_smtp_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_networkshare_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_http_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_https_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_videoclip_http_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_videoclip_https_action(GKeyFile *input, GKeyFile *output);
gboolean convert_send_videoclip_networkshare_action(GKeyFile *input, GKeyFile *output);
gboolean convert_tcp_notification_action(GKeyFile *input, GKeyFile *output);
gboolean convert_http_notification_action(GKeyFile *input, GKeyFile *output);
gboolean convert_smtp_notification_action(GKeyFile *input, GKeyFile *output);
