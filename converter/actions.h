// Action configuration conversion from version 0 to version 1.
#pragma once

#include <glib.h>

class conversion_context;

gboolean convert_action_configuration(const conversion_context &context,
                                      GKeyFile *input, GKeyFile *output);
