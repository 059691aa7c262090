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

// The parent instance has to come first, as GObject casts between the two types by address alone.
typedef struct {
  Translation parent_instance;
  int value;
} TestTranslation;

typedef struct {
  TranslationClass parent_class;
} TestTranslationClass;

GType test_translation_get_type(void);
// The macro expects test_translation_init() and test_translation_class_init() under exactly these
// names, and makes the get_type function declared above.
G_DEFINE_TYPE(TestTranslation, test_translation, TYPE_TRANSLATION)

void on_solo(DBusGProxy *, int value, gpointer user_data);

// The streaming service's client count as "value", and a one-int signal.
const TranslationDescription SOLO = {
    .service = "com.trelvo.Streamer",
    .interface = "com.trelvo.Streamer",
    .signal_name = "Solo",
    .signal_types = {G_TYPE_INT, G_TYPE_INVALID},
    .marshaller = nullptr,
    .signal_handler = G_CALLBACK(on_solo),
    .state_property = "CurrentNumClients",
    .state_key = 0,
    .producer_name = "Solo events",
    .producer_callback = nullptr,
    .declaration = "com.trelvo.Test.Solo",
    .keys = {{"value", offsetof(TestTranslation, value), EVENT_VALUE_INT}, {nullptr, 0, 0}},
    .request_after_return = nullptr,
    .reader = TRANSLATION_SITE(solo_read),
    .hook_up = {},
    .requester = {},
};

void
test_translation_init(TestTranslation *)
{
}

void
test_translation_class_init(TestTranslationClass *klass)
{
  // The description belongs to the class, so each instance of this type shares it.
  translation_class_describe(TRANSLATION_CLASS(klass), &SOLO);
}

void
on_solo(DBusGProxy *, int value, gpointer user_data)
{
  // The user data has to be the translation itself, since the cast from a plain pointer checks
  // nothing.
  auto *translation = static_cast<TestTranslation *>(user_data);
  // The value is stored before the event is sent, because the event takes it through a pointer to
  // the field.
  translation->value = value;
  _translation_send_event(TRANSLATION(translation), "value", &translation->value);
}

// Gives the producer a callback where a test wants one set, without any effect of its own.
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
    // Its arrival on the bus is over before the translation is made.
    streamer = std::make_unique<MockService>(test_bus(), "streamer", R"({"clients": 4})");
    settle(recorder);
    recorder.clear();
    // The path is a heap copy because the translation owns it and releases it with g_free(); a
    // literal must not be passed. Making the translation reads and declares nothing yet.
    base = translation_new(test_translation_get_type(), g_strdup("/com/trelvo/Streamer"));
    // The smart pointer holds the reference, and base is a second, borrowed view of the same
    // instance.
    object.reset(reinterpret_cast<TestTranslation *>(base));
  }

  // Declares "com.trelvo.Test.Solo" with the key "value".
  void declare(TranslationProducerCallback callback = nullptr)
  {
    // The order matters: registering needs the producer, and events need the id that registering
    // returns. A failed ASSERT leaves just this helper, not the calling test.
    ASSERT_TRUE(_translation_create_producer(base, "Solo events", callback));
    // The key, the address of its value and its type form one group, and the null pointer ends the
    // list.
    base->declaration_id = event_producer_register(base->producer, "com.trelvo.Test.Solo", "value",
                                                   &object->value, EVENT_VALUE_INT, nullptr);
    ASSERT_TRUE(_translation_setup_dbus_signal(base, G_CALLBACK(on_solo)));
  }

  void emit_solo(MockService &service, int value)
  {
    GVariant *arguments[] = {g_variant_new_variant(g_variant_new_int32(value))};
    service.emit("com.trelvo.Streamer", "Solo", "i",
                 g_variant_new_array(G_VARIANT_TYPE_VARIANT, arguments, 1));
  }

  // Members are destroyed in reverse order: the translation first, then the service, the recorder
  // last.
  SignalRecorder recorder{test_bus().connection(), {EVENT_INTERFACE}};
  std::unique_ptr<MockService> streamer;
  std::unique_ptr<TestTranslation, Unref> object;
  Translation *base = nullptr;
};

}  // namespace

// The service's return reads and declares; its leaving withdraws. Other
// names change nothing.
TEST_F(BaseTranslation, NameOwnerChangedFollowsOnlyTheService)
{
  // The handler is called directly with the name, its old owner and its new one. An empty old
  // owner means that the name appeared, an empty new one that it went; ":1.7" stands for some
  // owner and need not exist.
  _translation_name_owner_changed(nullptr, "com.trelvo.Other", "", ":1.7", base);
  settle(recorder);
  EXPECT_EQ(streamer->calls(), std::vector<std::string>{});
  _translation_name_owner_changed(nullptr, "com.trelvo.Streamer", "", ":1.7", base);
  ASSERT_NE(recorder.wait_for("Declared"), nullptr);
  // The 4 comes from the service's property, so the declaration was made from a read and not from
  // the field's initial value.
  EXPECT_EQ(values_at(recorder.signals()[0], 3), "value=4");
  _translation_name_owner_changed(nullptr, "com.trelvo.Other", ":1.7", "", base);
  _translation_name_owner_changed(nullptr, "com.trelvo.Streamer", ":1.7", "", base);
  ASSERT_NE(recorder.wait_for("Undeclared"), nullptr);
  settle(recorder);
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
  // One read for the service's return, none for its leaving or for the other name.
  EXPECT_EQ(streamer->calls(), std::vector<std::string>{"Get"});
}

TEST_F(BaseTranslation, DeclaringAnewKeepsOneProducerAndOneSignalProxy)
{
  declare();
  int first = base->declaration_id;
  // Declaring again without withdrawing first is the point here: the new producer has to replace
  // the old one, which takes its declaration along.
  declare();
  int second = base->declaration_id;

  // If the first hook-up were still connected beside the second, this one signal would give two
  // events.
  emit_solo(*streamer, 8);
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
  object->value = 1;
  _translation_send_event(base, "value", &object->value);  // never declared: id 0
  // Declared and withdrawn again, the translation has the id -1 but keeps its signal hooked up, so
  // the handler may still run and sending has to check the id.
  declare();
  translation_undeclare(base);
  EXPECT_EQ(base->declaration_id, -1);
  _translation_send_event(base, "value", &object->value);  // withdrawn: id -1
  emit_solo(*streamer, 5);                                  // hooked up, but withdrawn

  settle(recorder);
  // None of the three attempts leaves an "Event" here.
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

TEST_F(BaseTranslation, DisposeTwiceReleasesOnce)
{
  declare(ignore_argument);
  // g_object_run_dispose() drops no reference of the fixture's, so the fields can still be read,
  // and the fixture's own release later disposes once more.
  g_object_run_dispose(G_OBJECT(base));
  g_object_run_dispose(G_OBJECT(base));
  EXPECT_EQ(base->producer, nullptr);
  EXPECT_EQ(base->declaration_id, -1);
  EXPECT_EQ(base->path, nullptr);
  EXPECT_EQ(base->connection, nullptr);
  settle(recorder);
  EXPECT_EQ(recorder.members(), (std::vector<std::string>{"Declared", "Undeclared"}));
}

TEST_F(BaseTranslation, HookUpWithoutAPathReportsTheProxyFailure)
{
  LogCapture logs;
  // Without an object path no proxy can be made, which forces the failure. Clearing the field as
  // well as freeing it keeps the later dispose from freeing it twice.
  g_clear_pointer(&base->path, g_free);
  EXPECT_FALSE(_translation_setup_dbus_signal(base, G_CALLBACK(on_solo)));
  EXPECT_EQ(base->signal_proxy, nullptr);
  auto warnings = logs.texts(G_LOG_LEVEL_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  // The pattern has to match the whole warning; the source line is left open.
  EXPECT_THAT(warnings[0], ::testing::MatchesRegex("translation:[0-9]+ "
                                                   "\\[_translation_setup_dbus_signal\\]  "
                                                   "dbus_g_proxy_new_for_name\\(\\) failed"));
}
