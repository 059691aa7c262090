/*
 * Checks that after f_log_stdout a warning and a critical each reach standard output as one line
 * while a debug message does not, then reinstates GLib's default handler.
 */
#include "bus_harness.h"

#include <flog.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

TEST(FLog, StdoutHandlerWritesOneLineAMessage)
{
  std::string out = harness::capture_stdout([] {
    f_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_WARNING, "translation:1 [f]  %s", "first");
    g_log("dbus-glib", G_LOG_LEVEL_CRITICAL, "second");
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "not asked for");
    g_log_set_default_handler(g_log_default_handler, nullptr);
  });
  EXPECT_EQ(out, "WARNING: translation:1 [f]  first\ndbus-glib-CRITICAL: second\n");
}
