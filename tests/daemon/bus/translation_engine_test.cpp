// TranslationEngine: its two translations, and their release.
#include "bus_environment.h"
#include "live_stream_translation.h"
#include "ptz_translation.h"
#include "translation_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::MockService;
using harness::SignalRecorder;

TEST(TranslationEngine, HoldsPTZThenLiveStreamEvenWithoutServices)
{
  TranslationEngine *engine = translation_engine_new();
  ASSERT_EQ(g_list_length(engine->translations), 2u);
  auto *first = static_cast<GObject *>(g_list_nth_data(engine->translations, 0));
  auto *second = static_cast<GObject *>(g_list_nth_data(engine->translations, 1));
  ASSERT_TRUE(IS_PTZ_TRANSLATION(first));
  EXPECT_EQ(PTZ_TRANSLATION(first)->channel, 1);
  EXPECT_TRUE(IS_LIVE_STREAM_TRANSLATION(second));

  // Dispose releases each translation once, in list order.
  std::vector<std::string> released;
  auto note = [](gpointer data, GObject *gone) {
    static_cast<std::vector<std::string> *>(data)->push_back(G_OBJECT_TYPE_NAME(gone));
  };
  g_object_weak_ref(first, note, &released);
  g_object_weak_ref(second, note, &released);
  g_object_run_dispose(G_OBJECT(engine));
  EXPECT_EQ(engine->translations, nullptr);
  EXPECT_EQ(released, (std::vector<std::string>{"PTZTranslation", "LiveStreamTranslation"}));
  g_object_run_dispose(G_OBJECT(engine));
  g_object_unref(engine);
}

// Both reads go out at once; services that answer see PTZ declared first,
// as when the reads were made one after the other, and the engine is ready
// once both reads have ended.
TEST(TranslationEngine, DeclaresPTZThenLiveStreamThenItIsReady)
{
  SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  settle(recorder);
  recorder.clear();
  MockService coordinator(test_bus(), "ptz_coordinator");
  MockService streamer(test_bus(), "streamer");
  static int readied;
  readied = 0;
  TranslationEngine *engine = translation_engine_new();
  translation_engine_when_ready(engine, [] { readied++; });
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr);
  std::vector<std::string> declared;
  for (const auto *signal : recorder.with_member("Declared"))
    declared.push_back(string_at(*signal, 1));
  EXPECT_THAT(declared, ::testing::ElementsAre("com.trelvo.PTZ.DriverState",
                                                "com.trelvo.LiveStream.Accessed"));
  ASSERT_TRUE(harness::wait_until([] { return readied > 0; }));
  settle(recorder);
  EXPECT_EQ(readied, 1);
  g_object_unref(engine);
  ASSERT_NE(recorder.wait_for("Undeclared", 2), nullptr);
}

namespace {

// Calls of 1 MB whose answers are never read, from a connection of its
// own, without waiting.
void
flood_with_large_calls(int calls)
{
  g_autoptr(GDBusConnection) client = test_bus().new_connection();
  const std::string large(1 << 20, 'x');
  for (int i = 0; i < calls; i++) {
    g_autoptr(GDBusMessage) call = g_dbus_message_new_method_call(
        own_unique_name().c_str(), EVENT_OBJECT_PATH, EVENT_INTERFACE, "GetState");
    g_dbus_message_set_body(call, g_variant_new("(s)", large.c_str()));
    g_dbus_connection_send_message(client, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  }
  g_dbus_connection_flush_sync(client, nullptr, nullptr);
}

// A new engine that sets ENGINE_READY once it is ready.
bool engine_ready;
TranslationEngine *
engine_noting_readiness()
{
  engine_ready = false;
  TranslationEngine *engine = translation_engine_new();
  translation_engine_when_ready(engine, [] { engine_ready = true; });
  return engine;
}

// SERVICE answers the read it held: DECLARATION comes second, the engine
// is ready, and its release withdraws what it declared.
void
answer_held_read_then_release(MockService &service, TranslationEngine *engine,
                              SignalRecorder &recorder, const char *declaration)
{
  service.call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr);
  EXPECT_EQ(string_at(*recorder.with_member("Declared")[1], 1), declaration);
  ASSERT_TRUE(harness::wait_until([] { return engine_ready; }));
  g_object_unref(engine);
  ASSERT_NE(recorder.wait_for("Undeclared", 2), nullptr);
}

}  // namespace

// A service that holds its answer at start-up holds only its own
// declaration, and readiness: the other service's events go on meanwhile,
// under a flood of calls too.
TEST(TranslationEngine, HungServiceAtStartHoldsOnlyItsOwnDeclaration)
{
  SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  settle(recorder);
  recorder.clear();
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 2})");
  MockService streamer(test_bus(), "streamer", R"({"clients": 1, "get": "held"})");
  TranslationEngine *engine = engine_noting_readiness();
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(string_at(*declared, 1), "com.trelvo.PTZ.DriverState");
  flood_with_large_calls(60);
  coordinator.emit("com.trelvo.PTZ.Coordinator", "DriverState", "ii",
                   g_variant_new_parsed("[<1>, <3>]"));
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  settle(recorder);
  EXPECT_FALSE(engine_ready) << "the streaming service's read is still in flight";
  EXPECT_EQ(recorder.with_member("Declared").size(), 1u);

  answer_held_read_then_release(streamer, engine, recorder, "com.trelvo.LiveStream.Accessed");
}

// A PTZ coordinator that holds its answer holds the streaming service's
// declaration only a moment, and readiness until it answers.
TEST(TranslationEngine, HungPTZServiceHoldsTheOtherDeclarationOnlyAMoment)
{
  SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  settle(recorder);
  recorder.clear();
  MockService coordinator(test_bus(), "ptz_coordinator", R"({"state": 2, "get": "held"})");
  MockService streamer(test_bus(), "streamer", R"({"clients": 1})");
  TranslationEngine *engine = engine_noting_readiness();
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(string_at(*declared, 1), "com.trelvo.LiveStream.Accessed");
  settle(recorder);
  EXPECT_FALSE(engine_ready) << "the coordinator's read is still in flight";

  answer_held_read_then_release(coordinator, engine, recorder, "com.trelvo.PTZ.DriverState");
}
