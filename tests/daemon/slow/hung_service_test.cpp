// Services that take a read and never answer it: each test waits out the
// read's time-out.
#include "live_stream_translation.h"
#include "translation_table.h"

#include <algorithm>
#include <gmock/gmock.h>

using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

const char NO_REPLY[] = "Did not receive a reply";

using HungRead = TranslationTable;

}  // namespace

// The read at the service's return is not waited for: this process goes
// on meanwhile, and the read ends with its time-out. The late answer to it
// declares nothing; the read tried again a second later does.
TEST_P(HungRead, ReadAtTheReturnEndsWithItsTimeOut)
{
  TranslationPtr translation = create();
  auto service = start_service(2, R"("get": "held")");
  ASSERT_NE(recorder.wait_for("MethodCalled"), nullptr);
  settle(recorder);  // GetState answered, events sent
  EXPECT_EQ(warnings().size(), 1u) << "the read is still in flight";

  ASSERT_TRUE(harness::wait_until([&] { return warnings().size() == 2; }, 30000));
  EXPECT_THAT(warnings()[1], read_warning(NO_REPLY));
  EXPECT_EQ(translation->producer, nullptr);
  service->call("com.trelvo.Test.Answers", "SetGet", g_variant_new("(s)", "variant"));
  const auto *declared = recorder.wait_for("Declared");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(values_at(*declared, 3), kind().values(2));
  settle(recorder);
  EXPECT_EQ(recorder.with_member("Declared").size(), 1u);
  auto calls = service->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Get"), 2) << "the read and one retry";
}

INSTANTIATE_TEST_SUITE_P(BothTranslations, HungRead, ::testing::Values(LIVE_STREAM_KIND, PTZ_KIND),
                         kind_name);

// The read at start-up is not waited for either: it ends with its time-out,
// and only then has the translation started.
TEST(HungReadAtStart, EndsWithItsTimeOutWithoutHoldingUpThisProcess)
{
  harness::LogCapture logs;
  harness::MockService streamer(test_bus(), "streamer", R"({"clients": 1, "get": "held"})");
  TranslationPtr translation(TRANSLATION(live_stream_translation_new()));
  EXPECT_FALSE(translation_started(translation.get())) << "made without waiting for the read";
  ASSERT_TRUE(harness::wait_until([&] { return translation_started(translation.get()); }, 30000));
  EXPECT_EQ(translation->producer, nullptr);
  auto warnings = logs.texts(G_LOG_LEVEL_WARNING);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("[live_stream_translation_set_initial_state]  "));
  EXPECT_THAT(warnings[0], HasSubstr(NO_REPLY));
}
