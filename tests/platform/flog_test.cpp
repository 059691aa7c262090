#include "harness.h"

#include <flog.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(FLog, StdoutHandlerWritesOneLineAMessage)
{
  std::string out = harness::capture_stdout([] {
    f_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_WARNING, "translation:1 [f]  %s", "first");
    g_log("dbus-glib", G_LOG_LEVEL_CRITICAL, "second");
    g_log(nullptr, G_LOG_LEVEL_DEBUG, "not asked for");
    // A service's error message, made to pass for a line of its own.
    g_log(nullptr, G_LOG_LEVEL_WARNING, "translation:2 [f]  %s", "busy\n<0>CRITICAL: forged\r");
    g_log_set_default_handler(g_log_default_handler, nullptr);
  });
  EXPECT_EQ(out, "WARNING: translation:1 [f]  first\ndbus-glib-CRITICAL: second\n"
                 "WARNING: translation:2 [f]  busy\\n<0>CRITICAL: forged\\r\n");
}

// Under systemd standard output is the journal's stream, named in
// JOURNAL_STREAM; only that stream gets the priority prefixes.
TEST(FLog, JournalStreamGetsPriorityPrefixes)
{
  auto log_three = [] {
    f_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_WARNING, "translation:1 [f]  warned");
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "quaylink:2 [main]  critical");
    g_log("dbus-glib", G_LOG_LEVEL_WARNING, "theirs");
    g_log_set_default_handler(g_log_default_handler, nullptr);
  };
  const std::string plain = "WARNING: translation:1 [f]  warned\n"
                            "CRITICAL: quaylink:2 [main]  critical\n"
                            "dbus-glib-WARNING: theirs\n";
  struct Case {
    const char *name;
    bool same_file;  // JOURNAL_STREAM names standard output
    const char *format;
    std::string out;
  } cases[] = {
      {"journal", true, "%llu:%llu",
       "<4>WARNING: translation:1 [f]  warned\n<2>CRITICAL: quaylink:2 [main]  critical\n"
       "<4>dbus-glib-WARNING: theirs\n"},
      {"another stream", false, "%llu:%llu", plain},
      {"not a stream name", true, "%llu:%llux", plain},
      {"unset", true, nullptr, plain},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = harness::capture_stdout([&] {
      struct stat stdout_file;
      ASSERT_EQ(fstat(STDOUT_FILENO, &stdout_file), 0);
      unsigned long long inode = stdout_file.st_ino + (c.same_file ? 0 : 1);
      g_autofree gchar *stream =
          c.format != nullptr ? g_strdup_printf(c.format, (unsigned long long) stdout_file.st_dev, inode)
                              : nullptr;
      if (stream != nullptr)
        g_setenv("JOURNAL_STREAM", stream, TRUE);
      else
        g_unsetenv("JOURNAL_STREAM");
      log_three();
      g_unsetenv("JOURNAL_STREAM");
    });
    EXPECT_EQ(out, c.out);
  }
}

// A peer's text in a message: cut at 512 bytes, marked, nothing raw.
TEST(FLog, PeerTextIsCutAndEscaped)
{
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"Service is busy", "Service is busy"},
      {"a\x1b[2Jb\tc\x7f\n<0>d", "a\\x1b[2Jb\\tc\\x7f\\n<0>d"},
      {std::string(512, 'x'), std::string(512, 'x')},
      {std::string(513, 'x'), std::string(512, 'x') + "..."},
      // Not in the middle of a character: "é" is two bytes.
      {std::string(510, 'x') + "\xc3\xa9", std::string(510, 'x') + "\xc3\xa9"},
      {std::string(511, 'x') + "\xc3\xa9", std::string(511, 'x') + "..."},
  };
  for (const auto &c : cases) {
    g_autofree gchar *shown = f_log_peer_text(c.text.c_str());
    EXPECT_EQ(shown, c.shown) << c.text.substr(0, 20);
  }
}

namespace {

// Standard output while FN logs through f_log_stdout.
std::string
logged_on_stdout(const std::function<void()> &fn)
{
  return harness::capture_stdout([&] {
    f_log_stdout();
    fn();
    g_log_set_default_handler(g_log_default_handler, nullptr);
  });
}

}  // namespace

// A warning that recurs on every call is written once; the next different
// message says how many followed. Only identical warnings count: other
// levels, another domain or another text are written.
TEST(FLogRepeats, IdenticalWarningsAreCountedUntilADifferentMessage)
{
  std::string out = logged_on_stdout([] {
    for (int i = 0; i < 3; i++)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "service: busy");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "service: gone");
    for (int i = 0; i < 2; i++)
      g_log(nullptr, G_LOG_LEVEL_CRITICAL, "critical");
    g_log("dbus-glib", G_LOG_LEVEL_WARNING, "x");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "x");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "x");
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "x");
    g_log("dbus-glib", G_LOG_LEVEL_WARNING, "y\n");
    g_log("dbus-glib", G_LOG_LEVEL_WARNING, "y\n");
    g_log(nullptr, G_LOG_LEVEL_WARNING, "y\n");
  });
  EXPECT_EQ(out, "WARNING: service: busy\n"
                 "WARNING: previous message repeated 2 times\n"
                 "WARNING: service: gone\n"
                 "CRITICAL: critical\n"
                 "CRITICAL: critical\n"
                 "dbus-glib-WARNING: x\n"
                 "WARNING: x\n"
                 "WARNING: previous message repeated 1 time\n"
                 "MESSAGE: x\n"
                 "dbus-glib-WARNING: y\\n\n"
                 "dbus-glib-WARNING: previous message repeated 1 time\n"
                 "WARNING: y\\n\n");
}

// Nothing else comes: the count is written once the 60 s are over, and the
// same warning after them is written again.
TEST(FLogRepeats, CountIsWrittenWhenTheWindowEnds)
{
  std::string out = logged_on_stdout([] {
    for (int i = 0; i < 3; i++)
      g_log(nullptr, G_LOG_LEVEL_WARNING, "service: busy");
    // Bounds a failure only: the window's end comes first.
    bool too_late = false;
    guint guard = g_timeout_add_seconds(
        90, [](gpointer data) { return *static_cast<bool *>(data) = true, G_SOURCE_REMOVE; },
        &too_late);
    auto written = [] {
      struct stat out;
      return fstat(STDOUT_FILENO, &out) == 0 ? out.st_size : -1;
    };
    for (off_t before = written(); !too_late && written() == before;)
      g_main_context_iteration(nullptr, TRUE);
    EXPECT_FALSE(too_late);
    if (!too_late)
      g_source_remove(guard);
    g_log(nullptr, G_LOG_LEVEL_WARNING, "service: busy");
  });
  EXPECT_EQ(out, "WARNING: service: busy\n"
                 "WARNING: previous message repeated 2 times\n"
                 "WARNING: service: busy\n");
}
