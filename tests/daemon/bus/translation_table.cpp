#include "translation_table.h"

#include "live_stream_translation.h"
#include "ptz_translation.h"

#include <gmock/gmock.h>

namespace {

GVariant *
two_arguments(GVariant *first, GVariant *second)
{
  GVariant *items[] = {g_variant_new_variant(first), g_variant_new_variant(second)};
  return g_variant_new_array(G_VARIANT_TYPE_VARIANT, items, 2);
}

}  // namespace

const TranslationKind LIVE_STREAM_KIND = {
    "LiveStream",
    "streamer",
    "com.trelvo.Streamer",
    "com.trelvo.LiveStream.Accessed",
    "live_stream_translation",
    "live_stream_translation_set_initial_state",
    "com.trelvo.Streamer.CurrentNumClients",
    "clients",
    "SetEmitClientConnected",
    [] { return TRANSLATION(live_stream_translation_new()); },
    [](int clients) { return std::string("accessed=") + (clients > 0 ? "true" : "false"); },
    [](harness::MockService &service, int clients) {
      service.emit("com.trelvo.Streamer", "ClientConnected", "bt",
                   two_arguments(g_variant_new_boolean(clients > 0), g_variant_new_uint64(7)));
    },
};

const TranslationKind PTZ_KIND = {
    "PTZ",
    "ptz_coordinator",
    "com.trelvo.PTZ.Coordinator",
    "com.trelvo.PTZ.DriverState",
    "ptz_translation",
    "ptz_translation_set_initial_state",
    "com.trelvo.PTZ.Coordinator.DriverState",
    "state",
    nullptr,
    [] { return TRANSLATION(ptz_translation_new(1)); },
    [](int state) { return "channel=1 state=" + std::to_string(state); },
    [](harness::MockService &service, int state) {
      service.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                   two_arguments(g_variant_new_int32(1), g_variant_new_int32(state)));
    },
};

void
TranslationTable::SetUp()
{
  settle(recorder);
  recorder.clear();
}

std::unique_ptr<harness::MockService>
TranslationTable::start_service(int state, const std::string &extra) const
{
  std::string parameters =
      std::string("{\"") + kind().state_parameter + "\": " + std::to_string(state);
  if (!extra.empty())
    parameters += ", " + extra;
  return std::make_unique<harness::MockService>(test_bus(), kind().mock, parameters + "}");
}

std::vector<std::string>
TranslationTable::story() const
{
  std::vector<std::string> lines;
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
