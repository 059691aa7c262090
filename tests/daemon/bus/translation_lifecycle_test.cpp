// What both translations do as their service comes, changes, misbehaves and
// goes. The ones that wait out a time-out are in slow/.
#include "translation_table.h"

#include <algorithm>
#include <dbus/dbus-glib-lowlevel.h>
#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

class Lifecycle : public TranslationTable {
 protected:
  // What the arrival of the service in STATE shows on the bus: it is read,
  // declared, and (for the live stream) asked to emit.
  std::vector<std::string> arrival(int state) const
  {
    std::vector<std::string> lines = {"call Get", "Declared " + kind().values(state)};
    if (kind().request != nullptr)
      lines.push_back(std::string("call ") + kind().request);
    return lines;
  }

  bool wait_for_story(size_t lines)
  {
    return harness::wait_until([&] { return story().size() >= lines; });
  }
};

}  // namespace

TEST_P(Lifecycle, ReturnThenSignal)
{
  TranslationPtr translation = create();
  EXPECT_EQ(translation->producer, nullptr);
  EXPECT_EQ(translation->declaration_id, 0);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_THAT(warnings()[0], read_warning(std::string("The name ") + kind().service +
                                          " was not provided by any .service files"));

  auto service = start_service(2);
  ASSERT_TRUE(wait_for_story(arrival(2).size()));
  emit(*service, 0);
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  auto expected = arrival(2);
  expected.push_back("Event " + kind().values(0));
  EXPECT_THAT(story(), ElementsAreArray(expected));
  int first = translation->declaration_id;
  EXPECT_EQ(int_at(*recorder.with_member("Event")[0], 0), first);

  service.reset();
  ASSERT_NE(recorder.wait_for("Undeclared"), nullptr);
  EXPECT_EQ(translation->declaration_id, -1);
  EXPECT_NE(translation->producer, nullptr);
  EXPECT_NE(translation->signal_proxy, nullptr);

  // Back, under a new id; the new owner's signal arrives once.
  recorder.clear();
  service = start_service(2);
  ASSERT_TRUE(wait_for_story(arrival(2).size()));
  emit(*service, 0);
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  settle(recorder);
  EXPECT_THAT(story(), ElementsAreArray(expected));
  EXPECT_GT(translation->declaration_id, first);
  EXPECT_EQ(int_at(*recorder.with_member("Event")[0], 0), translation->declaration_id);
  EXPECT_EQ(warnings().size(), 1u);
}

TEST_P(Lifecycle, BadGetReplyDeclaresNothing)
{
  struct Case {
    const char *parameters;
    const char *warning;
  } cases[] = {
      {R"("type": "u")", "has the type 'u', not an int32"},
      {R"("type": "s")", "has the type 's', not an int32"},
      {R"("get": "plain")", "came as 'i', not as a variant"},
      {R"("get": "extra")", "came as 'vi', not as a variant"},
      {R"("get": "error")", "Service is busy"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.parameters);
    logs.messages.clear();
    // At start-up, and when the service comes back.
    auto service = start_service(2, c.parameters);
    TranslationPtr translation = create();
    ASSERT_EQ(warnings().size(), 1u);
    service.reset();
    service = start_service(2, c.parameters);
    ASSERT_TRUE(harness::wait_until([&] { return warnings().size() == 2; }));
    for (const auto &warning : warnings())
      EXPECT_THAT(warning, read_warning(c.warning));
    if (std::string(c.warning).find("type") != std::string::npos) {
      EXPECT_THAT(warnings()[0], ::testing::HasSubstr(kind().property));
    }
    EXPECT_EQ(translation->producer, nullptr);
    EXPECT_EQ(get_state(), "error com.trelvo.Events.Error.UnknownDeclaration");
  }
  settle(recorder);
  EXPECT_THAT(recorder.with_member("Declared"), IsEmpty());
}

// A read that fails while the service keeps its name is tried again, at
// start-up and on the return, until it succeeds and declares.
TEST_P(Lifecycle, FailedReadIsRetriedUntilItDeclares)
{
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "at start-up" : "on the return");
    recorder.clear();
    logs.messages.clear();
    TranslationPtr translation;
    if (!at_start)
      translation = create();
    auto service = start_service(2, R"("get": "error")");
    if (at_start)
      translation = create();
    ASSERT_TRUE(harness::wait_until([&] { return warnings().size() >= (at_start ? 2u : 3u); }))
        << "read again a second later";
    EXPECT_THAT(warnings().back(), read_warning("Service is busy"));
    EXPECT_THAT(recorder.with_member("Declared"), IsEmpty());
    service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
    ASSERT_NE(recorder.wait_for("Declared"), nullptr);
    EXPECT_EQ(get_state(), kind().values(2));
    auto calls = service->calls();
    EXPECT_GE(std::count(calls.begin(), calls.end(), "Get"), 3);
  }
}

// The request after the return is not waited for: the declaration follows
// its service while the request hangs, and a failed one is reported.
TEST_P(Lifecycle, HungOrFailingRequestHoldsNothingUp)
{
  for (const char *mode : {"held", "error"}) {
    SCOPED_TRACE(mode);
    // The last round's service has left, and this process has seen it: a
    // new translation's read at start-up would end with its leaving,
    // unreported.
    ASSERT_TRUE(test_bus().wait_for_owner(kind().service, false));
    settle(recorder);
    logs.messages.clear();
    recorder.clear();
    TranslationPtr translation = create();
    auto service = start_service(2, std::string("\"set_emit\": \"") + mode + "\"");
    ASSERT_TRUE(wait_for_story(arrival(2).size()));
    emit(*service, 2);
    ASSERT_NE(recorder.wait_for("Event"), nullptr);
    EXPECT_EQ(get_state(), kind().values(2));
    if (kind().request != nullptr && std::string(mode) == "error") {
      ASSERT_TRUE(harness::wait_until([&] { return warnings().size() == 2; }));
      EXPECT_THAT(warnings()[1], ::testing::MatchesRegex(
                                     std::string(kind().file) +
                                     ":[0-9]+ \\[live_stream_translation_toggle_signal\\]  "
                                     "Error: Streamer is busy"));
    } else {
      settle(recorder);
      EXPECT_EQ(warnings().size(), 1u);
    }
  }
}

// The service changes its state right after answering the read: the change
// comes out as an event after the declaration of the state read, at start-up
// and on the return.
TEST_P(Lifecycle, ChangeRightAfterTheReadIsNotLost)
{
  auto service = start_service(2, R"("then": 0)");
  TranslationPtr translation = create();
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  EXPECT_THAT(story(), ElementsAre("call Get", "Declared " + kind().values(2),
                                   "Event " + kind().values(0)));

  service.reset();
  ASSERT_NE(recorder.wait_for("Undeclared"), nullptr);
  recorder.clear();
  service = start_service(2, R"("then": 0)");
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  auto told = story();
  auto declared = std::find(told.begin(), told.end(), "Declared " + kind().values(2));
  auto changed = std::find(told.begin(), told.end(), "Event " + kind().values(0));
  EXPECT_LT(declared, changed);
  EXPECT_EQ(get_state(), kind().values(0));
}

// A second instance of the service takes the name over: from then on the
// former owner, still on the bus, is not believed.
TEST_P(Lifecycle, FormerOwnerIsNotBelievedAfterAHandOver)
{
  auto former = start_service(2);
  TranslationPtr translation = create();
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  auto current = start_service(3);  // replaces the former owner
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr);

  // The bus routes the former owner's signal here too, so that dropping it
  // is dbus-glib's doing.
  DBusConnection *shared = dbus_g_connection_get_connection(translation->connection);
  std::string everything = std::string("type='signal',interface='") + kind().service + "'";
  dbus_bus_add_match(shared, everything.c_str(), nullptr);
  emit(*former, 0);
  emit(*current, 1);
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  settle(recorder);
  dbus_bus_remove_match(shared, everything.c_str(), nullptr);
  auto events = recorder.with_member("Event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(values_at(*events[0], 2), kind().values(1));
  EXPECT_EQ(get_state(), kind().values(1));
}

INSTANTIATE_TEST_SUITE_P(BothTranslations, Lifecycle, ::testing::Values(LIVE_STREAM_KIND, PTZ_KIND),
                         kind_name);
