// Converters of the media transfer and notification action templates,
// version 0 to version 1, and the settings that image and clip transfers share.
#pragma once

#include <glib.h>

// Declares converters that share one signature, so that they can be stored in tables and called
// through one function pointer type. The context is passed by reference, which is why this forward
// declaration is enough. Each converter reads INPUT, fills OUTPUT and reports success as a
// gboolean.
class conversion_context;

// Common block of the clip converters below, not a template of its own; it writes create_folder
// too.
gboolean convert_videoclip_common(const conversion_context &context,
                                  GKeyFile *input, GKeyFile *output);
// Common block of the image converters; create_folder is left to the single templates.
gboolean convert_images_common(const conversion_context &context,
                               GKeyFile *input, GKeyFile *output);

gboolean convert_send_images_ftp_action(const conversion_context &context,
                                        GKeyFile *input, GKeyFile *output);
// Reads the device's mail settings through CONTEXT, as does the smtp notification.
gboolean convert_send_images_smtp_action(const conversion_context &context,
                                         GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_networkshare_action(const conversion_context &context,
                                                 GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_http_action(const conversion_context &context,
                                         GKeyFile *input, GKeyFile *output);
gboolean convert_send_images_https_action(const conversion_context &context,
                                          GKeyFile *input, GKeyFile *output);
gboolean convert_send_videoclip_http_action(const conversion_context &context,
                                            GKeyFile *input, GKeyFile *output);
gboolean convert_send_videoclip_https_action(const conversion_context &context,
                                             GKeyFile *input, GKeyFile *output);
gboolean convert_send_videoclip_networkshare_action(const conversion_context &context,
                                                    GKeyFile *input, GKeyFile *output);
// The notifications have no common block: a recipient and their own keys make up the whole
// conversion.
gboolean convert_tcp_notification_action(const conversion_context &context,
                                         GKeyFile *input, GKeyFile *output);
gboolean convert_http_notification_action(const conversion_context &context,
                                          GKeyFile *input, GKeyFile *output);
gboolean convert_smtp_notification_action(const conversion_context &context,
                                          GKeyFile *input, GKeyFile *output);
