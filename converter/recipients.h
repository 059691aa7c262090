// Recipient conversion from version 0 to version 1.
#pragma once

#include <glib.h>

gboolean convert_recipient(GKeyFile *input, GKeyFile *output);
