// Converters of the device-side action templates, version 0 to version 1.
#pragma once

#include <glib.h>

class conversion_context;

// As with the converters below, FALSE means a required key could not be read and output is
// unchanged; on TRUE output holds the template id and its parameters.
gboolean convert_ircutfilter_action(const conversion_context &context,
                                    GKeyFile *input, GKeyFile *output);
// Fails without deactivate, although that key is not written.
gboolean convert_irlight_action(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output);
// An input without duration fails, since that key decides between the two ids.
gboolean convert_iotoggle_action(const conversion_context &context,
                                 GKeyFile *input, GKeyFile *output);
gboolean convert_audioclip_action(const conversion_context &context,
                                  GKeyFile *input, GKeyFile *output);
// as_long_as_active must be present to choose the id.
gboolean convert_storage_action(const conversion_context &context,
                                GKeyFile *input, GKeyFile *output);
gboolean convert_ledcontrol_action(const conversion_context &context,
                                   GKeyFile *input, GKeyFile *output);
gboolean convert_goto_preset_action(const conversion_context &context,
                                    GKeyFile *input, GKeyFile *output);
gboolean convert_guardtour_action(const conversion_context &context,
                                  GKeyFile *input, GKeyFile *output);
// Needs goto_home and tour_id, but no channel.
gboolean convert_recordedtour_action(const conversion_context &context,
                                     GKeyFile *input, GKeyFile *output);
gboolean convert_light_action(const conversion_context &context, GKeyFile *input, GKeyFile *output);
gboolean convert_motiontracking_action(const conversion_context &context,
                                       GKeyFile *input, GKeyFile *output);
