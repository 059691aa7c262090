/*
 * Checks how version 0 device actions turn into version 1 actions: whether the fixed or the
 * unlimited form is chosen, which parameters are kept and how their values change. Most tests are
 * tables of FormCase rows handed to expect_forms, which wraps each row into a whole configuration,
 * converts it and compares the complete output text. The last test feeds input that must fail and
 * compares the printed messages instead, from the innermost cause outwards.
 */
#include "actions.h"
#include "conversion_helpers.h"

namespace {

// One conversion that must succeed. Both parameter texts are complete key file lines, and the
// expected text is compared exactly, so the order of its keys matters as much as their values.
struct FormCase {
  std::string template_id;  // version 0
  std::string parameters;   // version 0
  std::string new_id;
  std::string written;      // group parameters in version 1
};

// Requires success, no printed message and the exact version 1 text for each row. EXPECT lets the
// loop go on after a bad row, and the version 0 parameters are added to the message because rows
// often share a template id.
void
expect_forms(const std::vector<FormCase> &cases)
{
  for (const FormCase &c : cases) {
    Converted result = convert_text(convert_action_configuration, v0_action(c.template_id, c.parameters));
    EXPECT_TRUE(result.ok) << c.parameters;
    EXPECT_EQ(result.out, "") << c.parameters;
    EXPECT_EQ(result.written, v1_action(c.new_id, c.written)) << c.parameters;
  }
}

// Version 0 ids name no form. The converter adds it, so com.trelvo.action.light becomes
// com.trelvo.action.fixed.light or com.trelvo.action.unlimited.light.
const char IRLIGHT[] = "com.trelvo.action.irlight";
const char IOTOGGLE[] = "com.trelvo.action.io.toggle";
const char LIGHT[] = "com.trelvo.action.light";
const char LED[] = "com.trelvo.action.ledcontrol";
const char PRESET[] = "com.trelvo.action.goto.preset";

}  // namespace

// Of the three values tried, just the text yes gives the unlimited form; 1 and true give the fixed
// one. Version 0 has no duration here, so the fixed form gets duration=0 ahead of the carried
// keys. The deactivate key is dropped in both forms.
TEST(DeviceActions, IrLightIsUnlimitedOnlyForYes)
{
  const char *keys = "lightid=2\nactivate=on\ndeactivate=off\n";
  expect_forms({
      {IRLIGHT, std::string(keys) + "as_long_as_active=yes\n", "com.trelvo.action.unlimited.irlight",
       "lightid=2\nactivate=on\n"},
      {IRLIGHT, std::string(keys) + "as_long_as_active=1\n", "com.trelvo.action.fixed.irlight",
       "duration=0\nlightid=2\nactivate=on\n"},
      {IRLIGHT, std::string(keys) + "as_long_as_active=true\n", "com.trelvo.action.fixed.irlight",
       "duration=0\nlightid=2\nactivate=on\n"},
  });
}

// A positive port drops by one, so 1 becomes 0 and 2 becomes 1, while 0 and -1 stay as they are.
// The duration -1 gives the unlimited form and is dropped; 0, -1s and an empty value give the
// fixed form and are carried as written. State comes out before port, whatever the input order.
TEST(DeviceActions, OutputToggleShiftsThePortAndKeepsDurationInTheFixedForm)
{
  expect_forms({
      {IOTOGGLE, "port=1\nstate=a\nduration=-1\n", "com.trelvo.action.unlimited.io.toggle",
       "state=a\nport=0\n"},
      {IOTOGGLE, "port=2\nstate=a\nduration=0\n", "com.trelvo.action.fixed.io.toggle",
       "duration=0\nstate=a\nport=1\n"},
      {IOTOGGLE, "port=0\nstate=a\nduration=-1s\n", "com.trelvo.action.fixed.io.toggle",
       "duration=-1s\nstate=a\nport=0\n"},
      {IOTOGGLE, "port=-1\nstate=a\nduration=\n", "com.trelvo.action.fixed.io.toggle",
       "duration=\nstate=a\nport=-1\n"},
  });
}

// The duration is read as a leading integer: 15s counts as 15, and \s+1, the key file spelling of
// a space followed by +1, counts as 1. The fixed form still carries the original text, not the
// number read from it.
TEST(DeviceActions, LightIsFixedOnlyForAPositiveLeadingInteger)
{
  const std::string rest = "source=s\nlevel=l\nfade_in=i\nfade_out=o\nfrequency=f\n";
  const std::string fixed = "com.trelvo.action.fixed.light";
  const std::string unlimited = "com.trelvo.action.unlimited.light";
  std::vector<FormCase> cases = {
      {LIGHT, "duration=15\n" + rest, fixed, "duration=15\n" + rest},
      {LIGHT, "duration=15s\n" + rest, fixed, "duration=15s\n" + rest},
      {LIGHT, "duration=\\s+1\n" + rest, fixed, "duration=\\s+1\n" + rest},
  };
  // None of these starts with an integer above zero, so the duration is dropped and the remaining
  // five keys are all that is left: duration=-15s plus rest becomes rest.
  for (const char *duration : {"0", "-1", "abc", "", "-15s"})
    cases.push_back({LIGHT, std::string("duration=") + duration + "\n" + rest, unlimited, rest});
  expect_forms(cases);
}

// Letter case and blanks count: Forever is not forever, and a home_timeout of space and -1 is not
// -1. The preset runs the other way from the toggle, as -1 gives the fixed form, and home_timeout
// is kept in both. Recordings gain &camera=1 even when stream_options is empty or already holds
// Camera=2. The tour turns goto_home=yes into 1 and writes it after tour_id.
TEST(DeviceActions, ExactTextsChooseTheForm)
{
  expect_forms({
      {LED, "duration=forever\ninterval=1\nled=l\ncolor=c\n", "com.trelvo.action.unlimited.ledcontrol",
       "interval=1\nled=l\ncolor=c\n"},
      {LED, "duration=Forever\ninterval=1\nled=l\ncolor=c\n", "com.trelvo.action.fixed.ledcontrol",
       "duration=Forever\ninterval=1\nled=l\ncolor=c\n"},
      {PRESET, "home_timeout=-1\nchannel=1\npreset_name=p\n", "com.trelvo.action.fixed.goto.preset",
       "home_timeout=-1\nchannel=1\npreset_name=p\n"},
      {PRESET, "home_timeout=0\nchannel=1\npreset_name=p\n", "com.trelvo.action.unlimited.goto.preset",
       "home_timeout=0\nchannel=1\npreset_name=p\n"},
      {PRESET, "home_timeout=\\s-1\nchannel=x\npreset_name=p\n",
       "com.trelvo.action.unlimited.goto.preset", "home_timeout=\\s-1\nchannel=x\npreset_name=p\n"},
      {"com.trelvo.action.recording.local_storage",
       "stream_options=Camera=2\npost_duration=1\npre_duration=2\nstorage_id=s\nas_long_as_active=\n",
       "com.trelvo.action.unlimited.recording.storage",
       "stream_options=Camera=2&camera=1\npost_duration=1\npre_duration=2\nstorage_id=s\n"},
      {"com.trelvo.action.recording.continuous.local_storage",
       "stream_options=\npost_duration=1\npre_duration=2\nstorage_id=s\nas_long_as_active=0\n",
       "com.trelvo.action.fixed.recording.storage",
       "stream_options=&camera=1\npost_duration=1\npre_duration=2\nstorage_id=s\n"},
      {"com.trelvo.action.recordedtour", "goto_home=yes\ntour_id=\n",
       "com.trelvo.action.unlimited.recordedtour", "tour_id=\ngoto_home=1\n"},
  });
}

// An unknown template id prints one line and no conversion message, even with an empty parameters
// group. An unreadable template id also ends without the "common ac validation failed" line that a
// missing group or a bad nice_name brings.
TEST(DeviceActions, FailuresPrintTheirChainsInOrder)
{
  const struct {
    const char *name;
    // The whole version 0 text rather than just its parameters, so that rows can break the header
    // too.
    std::string v0;
    std::string out;
  } cases[] = {
      // deactivate is required although version 1 does not keep it, and an IR
      // light reports itself as an output port toggle.
      {"irlight without deactivate",
       v0_action(IRLIGHT, "lightid=1\nas_long_as_active=yes\nactivate=on\n"),
       missing_key("deactivate") + "Failed to convert iotoggle action from version 0 to 1\n"},
      {"first missing key only", v0_action(LIGHT, "duration=1\nlevel=2\n"),
       missing_key("source") + "Failed to convert light action from version 0 to 1\n"},
      {"ircutfilter", v0_action("com.trelvo.action.ircutfilter", ""),
       missing_key("active_state") + "Failed to convert ircut action from version 0 to 1\n"},
      {"audioclip", v0_action("com.trelvo.action.play.audioclip", ""),
       missing_key("location") + "Failed to convert audioclip action from version 0 to 1\n"},
      {"storage", v0_action("com.trelvo.action.recording.continuous.local_storage", "stream_options=\n"),
       missing_key("post_duration") + "Failed to convert storage action from version 0 to 1\n"},
      {"guardtour", v0_action("com.trelvo.action.guardtour", "channel=1\n"),
       missing_key("goto_home") + "Failed to convert guardtour action from version 0 to 1\n"},
      {"motiontracking", v0_action("com.trelvo.action.motiontracking", "channel=1\n"),
       missing_key("goto_home_timeout") + "Failed to convert motiontracking action from version 0 to 1\n"},
      {"unknown template", v0_action("com.trelvo.action.IRCUTFILTER", ""),
       "No matching template id for 'com.trelvo.action.IRCUTFILTER'\n"},
      {"already version 1", v0_action("com.trelvo.action.fixed.light", ""),
       "No matching template id for 'com.trelvo.action.fixed.light'\n"},
      {"no parameters group", "[action_configuration]\naction_template_id=a\nnice_name=n\n",
       "Configuration is missing group 'parameters'\ncommon ac validation failed\n"},
      {"template id not UTF-8",
       "[action_configuration]\naction_template_id=\xfe\nnice_name=n\n[parameters]\n",
       "Failed to find key 'action_template_id' in group 'action_configuration'\n"},
      {"invalid escape in the template id",
       "[action_configuration]\naction_template_id=\\q\nnice_name=n\n[parameters]\n",
       "Failed to find key 'action_template_id' in group 'action_configuration'\n"},
      {"trailing backslash in the template id",
       "[action_configuration]\naction_template_id=com.trelvo.action.light\\\nnice_name=n\n"
       "[parameters]\n",
       "Failed to find key 'action_template_id' in group 'action_configuration'\n"},
      {"invalid escape in a required key",
       v0_action(LIGHT, "duration=1\nsource=bad\\zvalue\nlevel=l\nfade_in=i\nfade_out=o\n"
                        "frequency=f\n"),
       harness::uninterpretable_key("source") + "Failed to convert light action from version 0 to 1\n"},
      {"trailing backslash in nice_name",
       "[action_configuration]\naction_template_id=com.trelvo.action.light\nnice_name=n\\\n"
       "[parameters]\n",
       harness::uninterpretable_key("nice_name", "action_configuration") +
           "Failed to get value for parameter 'nice_name' in group 'action_configuration'\n"
           "common ac validation failed\n"},
  };
  // The written text is not compared here, so these rows promise nothing about the output of a
  // failed conversion.
  for (const auto &c : cases) {
    Converted result = convert_text(convert_action_configuration, c.v0);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
  }
}
