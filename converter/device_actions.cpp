/*
 * Turns the version 0 settings of device actions such as lights, tours and recordings into their
 * version 1 form. A converter supplies only a static table; convert_action_template reads the
 * listed keys, picks the fixed or the unlimited id and writes the rows that belong to that form.
 * Table slots left out are null, and reading and writing both stop at the first null. When a
 * listed key cannot be read the converter returns FALSE before output is touched.
 */
#include "device_actions.h"

#include "key_template.h"
#include "value_rules.h"

// Each converter holds its whole template: the keys it reads (all required,
// in this order), how it chooses the version 1 id, and the keys it writes.

gboolean
convert_ircutfilter_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  // No key is tested, so the id is the unlimited one whatever the two states say.
  static const action_template ircutfilter = {
      {"active_state", "inactive_state"},
      always_unlimited("com.trelvo.action.unlimited.ircutfilter"),
      {carry("active_state"), carry("inactive_state")},
  };
  return convert_action_template(input, output, ircutfilter);
}

// as_long_as_active only picks the id and is not written. "yes" gives the unlimited id with
// lightid and activate; other texts, "Yes" included since the comparison is exact, give the fixed
// id and add duration "0".
gboolean
convert_irlight_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  // deactivate is required although version 1 has no use for it.
  static const action_template irlight = {
      {"lightid", "as_long_as_active", "activate", "deactivate"},
      unlimited_when(
          "as_long_as_active", [](const gchar *value) { return g_str_equal(value, "yes"); },
          "com.trelvo.action.fixed.irlight", "com.trelvo.action.unlimited.irlight"),
      {fixed_only(constant("duration", "0")), carry("lightid"), carry("activate")},
  };
  return convert_action_template(input, output, irlight);
}

// Duration "-1" picks the unlimited id and the duration is left out; "5" picks the fixed id and is
// carried as "5". The port is rewritten by shift_port in both forms.
gboolean
convert_iotoggle_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template iotoggle = {
      {"port", "state", "duration"},
      unlimited_when(
          "duration", [](const gchar *value) { return g_str_equal(value, "-1"); },
          "com.trelvo.action.fixed.io.toggle", "com.trelvo.action.unlimited.io.toggle"),
      {fixed_only(carry("duration")), carry("state"), port_shift("port")},
  };
  return convert_action_template(input, output, iotoggle);
}

// The fixed id is taken without a test, and no duration is read or written.
gboolean
convert_audioclip_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template audioclip = {
      {"location"},
      always_fixed("com.trelvo.action.fixed.play.audioclip"),
      {carry("location")},
  };
  return convert_action_template(input, output, audioclip);
}

// "0" in as_long_as_active picks the fixed id and other texts the unlimited one, so the test runs
// the opposite way to irlight's. The flag itself is not written, while both durations are, in
// either form.
gboolean
convert_storage_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template storage = {
      {"stream_options", "post_duration", "pre_duration", "storage_id", "as_long_as_active"},
      fixed_when(
          "as_long_as_active", [](const gchar *value) { return g_str_equal(value, "0"); },
          "com.trelvo.action.fixed.recording.storage",
          "com.trelvo.action.unlimited.recording.storage"),
      {camera_parameter("stream_options"), carry("post_duration"),
       carry("pre_duration"), carry("storage_id")},
  };
  return convert_action_template(input, output, storage);
}

// "forever" has no counterpart in the output: it selects the unlimited id and the duration row is
// skipped. Another text, such as "500", selects the fixed id and is carried unchanged.
gboolean
convert_ledcontrol_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template ledcontrol = {
      {"duration", "interval", "led", "color"},
      unlimited_when(
          "duration", [](const gchar *value) { return g_str_equal(value, "forever"); },
          "com.trelvo.action.fixed.ledcontrol", "com.trelvo.action.unlimited.ledcontrol"),
      {fixed_only(carry("duration")), carry("interval"), carry("led"), carry("color")},
  };
  return convert_action_template(input, output, ledcontrol);
}

gboolean
convert_goto_preset_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template goto_preset = {
      {"home_timeout", "channel", "preset_name"},
      fixed_when(
          "home_timeout", [](const gchar *value) { return g_str_equal(value, "-1"); },
          "com.trelvo.action.fixed.goto.preset", "com.trelvo.action.unlimited.goto.preset"),
      {carry("home_timeout"), carry("channel"), carry("preset_name")},
  };
  return convert_action_template(input, output, goto_preset);
}

// goto_home is normalised to "1" or "0", while channel and tour_id keep their text.
gboolean
convert_guardtour_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template guardtour = {
      {"channel", "goto_home", "tour_id"},
      always_unlimited("com.trelvo.action.unlimited.guardtour"),
      {carry("channel"), truth("goto_home"), carry("tour_id")},
  };
  return convert_action_template(input, output, guardtour);
}

// Unlike guardtour this reads no channel, so an input without one still converts.
gboolean
convert_recordedtour_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template recordedtour = {
      {"goto_home", "tour_id"},
      always_unlimited("com.trelvo.action.unlimited.recordedtour"),
      {carry("tour_id"), truth("goto_home")},
  };
  return convert_action_template(input, output, recordedtour);
}

// A leading number above 0 picks the fixed id; 0 or below picks the unlimited one and drops the
// duration. The other five keys are written in both forms.
gboolean
convert_light_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  // The fixed form keeps the old duration text, units and all.
  static const action_template light = {
      {"duration", "source", "level", "fade_in", "fade_out", "frequency"},
      fixed_when(
          "duration", [](const gchar *value) { return leading_integer(value) > 0; },
          "com.trelvo.action.fixed.light", "com.trelvo.action.unlimited.light"),
      {fixed_only(carry("duration")), carry("source"), carry("level"), carry("fade_in"),
       carry("fade_out"), carry("frequency")},
  };
  return convert_action_template(input, output, light);
}

// goto_home_timeout is carried but not tested, so its value has no effect on the id.
gboolean
convert_motiontracking_action(const conversion_context &, GKeyFile *input, GKeyFile *output)
{
  static const action_template motiontracking = {
      {"channel", "goto_home_timeout", "preset_name"},
      always_fixed("com.trelvo.action.fixed.motiontracking"),
      {carry("channel"), carry("goto_home_timeout"), carry("preset_name")},
  };
  return convert_action_template(input, output, motiontracking);
}
