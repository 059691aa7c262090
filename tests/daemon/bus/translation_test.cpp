// The base class's own operations, through a minimal subclass that uses
// them unchanged: one int signal "Solo" of the mocked streaming service.
#include "bus_environment.h"
#include "translation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using harness::LogCapture;
using harness::MockService;
using harness::SignalRecorder;

namespace {

typedef struct {
  Translation parent_instance;
  int value;
  std::vector<bool> *toggles;
} TestTranslation;

typedef struct {
  TranslationClass parent_class;
} TestTranslationClass;

GType test_translation_get_type(void);
G_DEFINE_TYPE(TestTranslation, test_translation, TYPE_TRANSLATION)

void
test_translation_toggle_signal(Translation *translation, gboolean has_owner)
{
  reinterpret_cast<TestTranslation *>(translation)->toggles->push_back(has_owner);
}

void
test_translation_init(TestTranslation *)
{
}

void
test_translation_class_init(TestTranslationClass *klass)
{
  TRANSLATION_CLASS(klass)->toggle_signal = test_translation_toggle_signal;
}

void
on_solo(DBusGProxy *, int value, gpointer user_data)
{
  auto *translation = static_cast<TestTranslation *>(user_data);
  translation->value = value;
  translation_send_event(TRANSLATION(translation), "value", &translation->value);
}

void
ignore_argument(Translation *, gpointer)
{
}

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

class BaseTranslation : public ::testing::Test {
 protected:
  void SetUp() override
  {
    settle(recorder);
    recorder.clear();
    object.reset(static_cast<TestTranslation *>(g_object_new(test_translation_get_type(), nullptr)));
    object->toggles = &toggles;
    base = TRANSLATION(object.get());
    base->service = g_strdup("com.trelvo.Streamer");
    base->path = g_strdup("/com/trelvo/Streamer");
    base->interface = g_strdup("com.trelvo.Streamer");
    base->signal_name = g_strdup("Solo");
    base->signal_type = G_TYPE_INT;
  }

  // Declares "com.trelvo.Test.Solo" with the key "value".
  void declare(TranslationProducerCallback callback = nullptr)
  {
    ASSERT_TRUE(translation_create_producer(base, "Solo events", callback));
    base->declaration_id = event_producer_register(base->producer, "com.trelvo.Test.Solo", "value",
                                                   &object->value, EVENT_VALUE_INT, nullptr);
    ASSERT_TRUE(translation_setup_dbus_signal(base, G_CALLBACK(on_solo)));
  }

  void emit_solo(MockService &service, int value)
  {
    GVariant *arguments[] = {g_variant_new_variant(g_variant_new_int32(value))};
    service.emit("com.trelvo.Streamer", "Solo", "i",
                 g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments, 1));
  }

  SignalRecorder recorder{test_bus().connection(), {EVENT_INTERFACE}};
  std::vector<bool> toggles;
  std::unique_ptr<TestTranslation, Unref> object;
  Translation *base = nullptr;
};

}  // namespace

TEST_F(BaseTranslation, NameOwnerChangedTogglesOnlyForTheService)
{
  _translation_name_owner_changed(nullptr, "com.trelvo.Other", "", ":1.7", base);
  _translation_name_owner_changed(nullptr, "com.trelvo.Streamer", "", ":1.7", base);
  _translation_name_owner_changed(nullptr, "com.trelvo.Streamer", ":1.7", ":1.8", base);
  _translation_name_owner_changed(nullptr, "com.trelvo.Streamer", ":1.8", "", base);
  EXPECT_EQ(toggles, (std::vector<bool>{true, true, false}));

  // And from the bus itself.
  toggles.clear();
  {
    MockService streamer(test_bus(), "streamer");
    ASSERT_TRUE(harness::wait_until([&] { return toggles.size() == 1; }));
  }
  ASSERT_TRUE(harness::wait_until([&] { return toggles.size() == 2; }));
  EXPECT_EQ(toggles, (std::vector<bool>{true, false}));
}

TEST_F(BaseTranslation, DeclaringAnewKeepsOneProducerAndOneSignalProxy)
{
  MockService streamer(test_bus(), "streamer");
  declare();
  int first = base->declaration_id;
  declare();
  int second = base->declaration_id;

  emit_solo(streamer, 8);
  ASSERT_NE(recorder.wait_for("Event"), nullptr);
  // The old declaration went with its producer; the signal reaches one proxy.
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Undeclared", "Declared",
                                                         "Event"}));
  EXPECT_EQ(int_at(recorder.signals()[1], 0), first);
  EXPECT_EQ(int_at(recorder.signals()[3], 0), second);
  EXPECT_EQ(values_at(recorder.signals()[3], 2), "value=8");
}

TEST_F(BaseTranslation, SendEventNeedsARegisteredDeclaration)
{
  MockService streamer(test_bus(), "streamer");
  object->value = 1;
  translation_send_event(base, "value", &object->value);  // never declared: id 0
  declare();
  translation_undeclare(base);
  EXPECT_EQ(base->declaration_id, -1);
  translation_send_event(base, "value", &object->value);  // withdrawn: id -1
  emit_solo(streamer, 5);                                  // hooked up, but withdrawn

  settle(recorder);
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

TEST_F(BaseTranslation, DisposeTwiceReleasesOnce)
{
  MockService streamer(test_bus(), "streamer");
  declare(ignore_argument);
  g_object_run_dispose(G_OBJECT(base));
  g_object_run_dispose(G_OBJECT(base));
  EXPECT_EQ(base->producer, nullptr);
  EXPECT_EQ(base->declaration_id, -1);
  EXPECT_EQ(base->path, nullptr);
  EXPECT_EQ(base->interface, nullptr);
  EXPECT_EQ(base->connection, nullptr);
  settle(recorder);
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

TEST_F(BaseTranslation, HookUpWithoutNamesReportsTheProxyFailure)
{
  LogCapture logs;
  g_clear_pointer(&base->service, g_free);
  EXPECT_FALSE(translation_setup_dbus_signal(base, G_CALLBACK(on_solo)));
  EXPECT_EQ(base->signal_proxy, nullptr);
  auto warnings = logs.texts(G_LOG_LEVEL_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::MatchesRegex("translation:[0-9]+ "
                                                   "\\[_translation_setup_dbus_signal\\]  "
                                                   "dbus_g_proxy_new_for_name\\(\\) failed"));
}
