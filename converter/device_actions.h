// Converters of the device-side action templates, version 0 to version 1.
#pragma once

#include <glib.h>

gboolean convert_ircutfilter_action(GKeyFile *input, GKeyFile *output);
gboolean convert_irlight_action(GKeyFile *input, GKeyFile *output);
gboolean convert_iotoggle_action(GKeyFile *input, GKeyFile *output);
gboolean convert_audioclip_action(GKeyFile *input, GKeyFile *output);
gboolean convert_storage_action(GKeyFile *input, GKeyFile *output);
gboolean convert_ledcontrol_action(GKeyFile *input, GKeyFile *output);
gboolean convert_goto_preset_action(GKeyFile *input, GKeyFile *output);
gboolean convert_guardtour_action(GKeyFile *input, GKeyFile *output);
gboolean convert_recordedtour_action(GKeyFile *input, GKeyFile *output);
gboolean convert_light_action(GKeyFile *input, GKeyFile *output);
gboolean convert_motiontracking_action(GKeyFile *input, GKeyFile *output);
