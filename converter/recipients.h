// Recipient conversion from version 0 to version 1, and the recipient blocks
// that the transfer and notification actions share.
#pragma once

#include <glib.h>

class conversion_context;

gboolean convert_recipient(const conversion_context &context, GKeyFile *input, GKeyFile *output);

// Each block reads group `parameters` of INPUT and writes group `parameters`
// of OUTPUT; it prints only the messages of its reads.
gboolean convert_tcp_recipient(const conversion_context &context,
                               GKeyFile *input, GKeyFile *output);
gboolean convert_ftp_recipient(const conversion_context &context,
                               GKeyFile *input, GKeyFile *output);
gboolean convert_http_recipient(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output);
gboolean convert_https_recipient(const conversion_context &context,
                                 GKeyFile *input, GKeyFile *output);
gboolean convert_smtp_recipient(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output);
gboolean convert_networkshare_recipient(const conversion_context &context,
                                        GKeyFile *input, GKeyFile *output);
