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

TEST(TranslationEngine, ReadsPTZFirstWhenBothServicesAreThere)
{
  SignalRecorder recorder(test_bus().connection(), {EVENT_INTERFACE});
  settle(recorder);
  recorder.clear();
  MockService coordinator(test_bus(), "ptz_coordinator");
  MockService streamer(test_bus(), "streamer");
  TranslationEngine *engine = translation_engine_new();
  ASSERT_NE(recorder.wait_for("Declared", 2), nullptr);
  EXPECT_EQ(string_at(*recorder.with_member("Declared")[0], 1), "com.trelvo.PTZ.DriverState");
  EXPECT_EQ(string_at(*recorder.with_member("Declared")[1], 1), "com.trelvo.LiveStream.Accessed");
  g_object_unref(engine);
  ASSERT_NE(recorder.wait_for("Undeclared", 2), nullptr);
}
