/*
 * Describes two translations as tables of names and small functions, and runs either of them
 * against a mocked service. A test starts the service in a given state and then makes the
 * translation, which is handed back after waiting for its start-up read. From there the test
 * either emits the change signal or alters the property silently, so that service and translation
 * can be made to disagree. What follows on the bus collects in the fixture's recorder, emptied
 * before each test, and is read back as short text lines in arrival order.
 */
#include "translation_table.h"

#include "live_stream_translation.h"
#include "ptz_translation.h"

#include <gmock/gmock.h>

namespace {

// TUPLE's members as the mock's EmitSignal takes them: each in a variant.
GVariant *
as_variants(GVariant *tuple)
{
  GVariantBuilder builder;
  // The builder hands back a floating "av" value, so the call that receives it takes it over and
  // nothing here has to release it.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
  for (gsize i = 0; i < g_variant_n_children(tuple); i++) {
    g_autoptr(GVariant) member = g_variant_get_child_value(tuple, i);
    g_variant_builder_add(&builder, "v", member);
  }
  return g_variant_builder_end(&builder);
}

// Emits ARGUMENTS (a tuple) as INTERFACE's signal MEMBER from SERVICE's main object.
void
emit_tuple(harness::MockService &service, const char *interface, const char *member,
           GVariant *arguments)
{
  // The arguments come in floating from g_variant_new(). Sinking them gives this function a
  // reference of its own, dropped at return, after the members have been repacked.
  g_autoptr(GVariant) tuple = g_variant_ref_sink(arguments);
  std::string type = g_variant_get_type_string(tuple);
  // The mock wants the signature without the tuple's parentheses: "(bt)" has four characters, so
  // two are taken from position 1, which leaves "bt".
  service.emit(interface, member, type.substr(1, type.size() - 2), as_variants(tuple));
}

}  // namespace

// A client count shrinks to a flag here: 3 gives "accessed=true" and a kept 1, while 0 and -1 both
// give "accessed=false" and a kept 0.
const TranslationKind LIVE_STREAM_KIND = {
    "LiveStream",
    "streamer",
    "com.trelvo.Streamer",
    "/com/trelvo/Streamer",
    "com.trelvo.Streamer",
    "ClientConnected",
    "com.trelvo.LiveStream.Accessed",
    "Live stream accessed events",
    live_stream_translation_producer_callback,
    "live_stream_translation",
    "live_stream_translation_set_initial_state",
    "com.trelvo.Streamer.CurrentNumClients",
    "clients",
    "SetEmitClientConnected",
    true,
    [] { return TRANSLATION(live_stream_translation_new()); },
    [](int clients) { return std::string("accessed=") + (clients > 0 ? "true" : "false"); },
    [](int clients) { return clients > 0 ? 1 : 0; },
    [](const Translation *translation) {
      // The cast relies on the GObject layout, in which an instance struct begins with that of its
      // parent.
      return reinterpret_cast<const LiveStreamTranslation *>(translation)->accessed;
    },
    // The 64-bit argument, whatever it is, never changes the event.
    [](int clients) { return g_variant_new("(bt)", clients > 0, G_MAXUINT64 - clients); },
    [](harness::MockService &service) {
      // Both signals bear the right name but the wrong types: one lacks the 64-bit argument, the
      // other has a string where the boolean belongs.
      emit_tuple(service, "com.trelvo.Streamer", "ClientConnected", g_variant_new("(b)", TRUE));
      emit_tuple(service, "com.trelvo.Streamer", "ClientConnected",
                 g_variant_new("(st)", "yes", (guint64) 1));
    },
};

// The state passes through unchanged, negative values included. The channel is 1 throughout, in
// the constructor, the object path, the values and the signal's arguments, and these have to
// agree.
const TranslationKind PTZ_KIND = {
    "PTZ",
    "ptz_coordinator",
    "com.trelvo.PTZ.Coordinator",
    "/com/trelvo/PTZ/Coordinator/1",
    "com.trelvo.PTZ.Coordinator",
    "DriverState",
    "com.trelvo.PTZ.DriverState",
    "PTZ driver state",
    nullptr,
    "ptz_translation",
    "ptz_translation_set_initial_state",
    "com.trelvo.PTZ.Coordinator.DriverState",
    "state",
    nullptr,
    false,
    [] { return TRANSLATION(ptz_translation_new(1)); },
    [](int state) { return "channel=1 state=" + std::to_string(state); },
    [](int state) { return state; },
    [](const Translation *translation) {
      return reinterpret_cast<const PTZTranslation *>(translation)->state;
    },
    [](int state) { return g_variant_new("(ii)", 1, state); },
    [](harness::MockService &service) {
      // Another channel's state; a signal of unsigned values.
      emit_tuple(service, "com.trelvo.PTZ.Coordinator", "DriverState", g_variant_new("(ii)", 2, 7));
      emit_tuple(service, "com.trelvo.PTZ.Coordinator", "DriverState", g_variant_new("(uu)", 1, 9));
    },
};

void
TranslationTable::SetUp()
{
  // A service of an earlier test has left, and this process has seen it
  // leave: a translation's read at start-up would end with that, unreported.
  ASSERT_TRUE(test_bus().wait_for_owner(kind().service, false));
  // Signals still under way from before are let in first, so that the clear removes them too and
  // they don't count in this test.
  settle(recorder);
  recorder.clear();
}

TranslationPtr
TranslationTable::create() const
{
  TranslationPtr translation(kind().create());
  // The wait runs until the start-up read is over, whether it succeeded or not. Its own result is
  // dropped, so a test has to check for "Declared" itself.
  harness::wait_until([&] { return translation_started(translation.get()); });
  return translation;
}

std::unique_ptr<harness::MockService>
TranslationTable::start_service(int state, const std::string &extra) const
{
  // Builds a JSON object by hand. For the PTZ kind, state 0 and the extra "channels" entry for 12
  // give {"state": 0, "channels": {"12": 5}}.
  std::string parameters =
      std::string("{\"") + kind().state_parameter + "\": " + std::to_string(state);
  if (!extra.empty())
    parameters += ", " + extra;
  return std::make_unique<harness::MockService>(test_bus(), kind().mock, parameters + "}");
}

void
TranslationTable::emit(harness::MockService &service, int state) const
{
  emit_tuple(service, kind().interface, kind().signal, kind().arguments(state));
}

void
TranslationTable::set_state(harness::MockService &service, int state) const
{
  std::string property = kind().property;
  // The mock takes the bare property name: "com.trelvo.PTZ.Coordinator.DriverState" is cut after
  // its last dot to "DriverState".
  property = property.substr(property.rfind('.') + 1);
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", property.c_str(), g_variant_new_int32(state));
  // Passing the builder's address for "a{sv}" ends and clears the builder, so it needs no cleanup.
  // The reply is kept just to be released.
  g_autoptr(GVariant) reply =
      service.mock_call("UpdateProperties", g_variant_new("(sa{sv})", kind().interface, &changed));
}

std::vector<std::string>
TranslationTable::story() const
{
  std::vector<std::string> lines;
  // The numbers pick the argument where the text starts: the method's name at 0, a declaration's
  // values at 3, an event's values at 2. Other members of the mock's own interface are left out,
  // and the remaining event signals appear by name alone.
  for (const auto &signal : recorder.signals()) {
    if (signal.member == "MethodCalled")
      lines.push_back("call " + string_at(signal, 0));
    else if (signal.member == "Declared")
      lines.push_back("Declared " + values_at(signal, 3));
    else if (signal.member == "Event")
      lines.push_back("Event " + values_at(signal, 2));
    else if (signal.interface == EVENT_INTERFACE)
      lines.push_back(signal.member);
  }
  return lines;
}

::testing::Matcher<std::string>
TranslationTable::read_warning(const std::string &text) const
{
  // The regular expression has to match the whole warning, with the source line left open. The
  // text is looked for separately as a plain substring, so special characters in it need no
  // escaping.
  return ::testing::AllOf(
      ::testing::MatchesRegex(std::string(kind().file) + ":[0-9]+ \\[" + kind().reader + "\\]  .*"),
      ::testing::HasSubstr(text));
}

std::string
TranslationTable::get_state() const
{
  return own_state(kind().declaration);
}

std::string
kind_name(const ::testing::TestParamInfo<TranslationKind> &info)
{
  return info.param.name;
}
