// Action configuration conversion from version 0 to version 1.
#pragma once

#include <glib.h>

gboolean convert_action_configuration(GKeyFile *input, GKeyFile *output);
