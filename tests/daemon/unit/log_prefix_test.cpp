/*
 * Pins the prefix of a log message: the source path is cut to its bare name, then joined with the
 * line and the unqualified function name.
 */
#include "bus_harness.h"
#include "quaylink_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(LogPrefix, SourceBaseNameDropsDirectoryAndExtension)
{
  struct Case {
    const char *path;
    const char *base;
  } cases[] = {
      {"/work/daemon/translation.cpp", "translation"},
      {"daemon/live_stream_translation.cpp", "live_stream_translation"},
      {"quaylink.cpp", "quaylink"},
      {"ptz_translation", "ptz_translation"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(quaylink::source_base_name(c.path), c.base) << c.path;
}

TEST(LogPrefix, MessageCarriesFileLineAndBareFunctionWithoutDomain)
{
  harness::LogCapture logs;
  // The macro call must stay on the line directly after this one, because the expected text is
  // built from that number. TestBody is the method that TEST generates around this code.
  int line = __LINE__ + 1;
  QUAYLINK_WARNING("Failed to create EventProducer for: %s", "PTZ driver state");
  ASSERT_EQ(logs.messages.size(), 1u);
  EXPECT_EQ(logs.messages[0].domain, "");
  EXPECT_EQ(logs.messages[0].level, G_LOG_LEVEL_WARNING);
  EXPECT_EQ(logs.messages[0].text, "log_prefix_test:" + std::to_string(line) +
                                       " [TestBody]  Failed to create EventProducer for: PTZ driver state");
}
