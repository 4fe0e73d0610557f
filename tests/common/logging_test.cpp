/*
 * Covers logging from the filter text to the bytes in the file. The filter table needs no set-up;
 * the tests after it mostly go through init, by LogCapture or directly, send events and compare
 * the file's lines or the console's text. The last two drive the queue and the daily file by hand
 * with made-up messages, so that overflow and the change of day come out the same on every run.
 * The filter in force belongs to the process, which is why tests set logging up anew and the one
 * about missing set-up needs a fresh process.
 */
#include "common/logging.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <latch>

#include "common/log_capture.hpp"
#include "common/log_sinks.hpp"

namespace fs = std::filesystem;
namespace logging = ombrel_config_common::logging;
using logging::Level;
using ombrel_test::LogCapture;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;
using Lines = std::vector<std::string>;

TEST(LogFilter, Table) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool expected;
  };
  // The longest matching target decides, not the first or the loosest: with ombrel_runner=debug
  // and ombrel_runner::pty=error, an info line from pty is dropped while one from ws passes. A
  // target matches itself and what follows it after "::". Where no directive covers a target, even
  // errors are dropped.
  const Case cases[] = {
      {"warn", Level::warn, "anything", true},
      {"warn", Level::info, "anything", false},
      {"warn,ombrel_runner=info", Level::info, "ombrel_runner", true},
      {"warn,ombrel_runner=info", Level::info, "ombrel_runner::session", true},
      {"warn,ombrel_runner=info", Level::debug, "ombrel_runner::session", false},
      {"warn,ombrel_runner=info", Level::info, "ombrel_runnerx", false},  // whole module names
      {"warn,ombrel_runner=info", Level::info, "ombrel_hub_engine", false},
      {"ombrel_runner=debug", Level::error, "ombrel_hub_engine", false},  // nothing covers it
      {"ombrel_runner", Level::trace, "ombrel_runner::pty", true},        // a bare target: all
      {"info,ombrel_runner=off", Level::error, "ombrel_runner::pty", false},
      {"ombrel_runner=debug,ombrel_runner::pty=error", Level::info, "ombrel_runner::pty", false},
      {"ombrel_runner=debug,ombrel_runner::pty=error", Level::info, "ombrel_runner::ws", true},
      {"ombrel_runner=debug,ombrel_runner=warn", Level::info, "ombrel_runner", false},  // later wins
      {"WARN", Level::warn, "x", true},
      {" info , ,ombrel_runner=trace ", Level::info, "x", true},
      {"", Level::error, "x", false},
  };
  for (const auto& c : cases) {
    const auto filter = logging::LogFilter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.expected) << c.directives << " / " << c.target;
  }
  // One bad directive spoils the whole list, even after a good one, as in the last text.
  for (const char* bad : {"ombrel_runner=loud", "=info", "ombrel_runner=", "a b", "x[span]=info",
                          "a=b=c", "warn,ombrel_runner=verbose"}) {
    EXPECT_FALSE(logging::LogFilter::parse(bad)) << bad;
  }
}

TEST(Logging, InitWritesTheDailyFileAndExtraDirectivesReplaceEachOther) {
  // A valid SPDLOG_LEVEL in the caller's environment would replace the directives given to init,
  // so it is unset here.
  ScopedEnv env("SPDLOG_LEVEL", std::nullopt);
  // The date is taken before and after, since midnight may pass during the test; the file may bear
  // either one.
  const std::string day_before = ombrel_test::utc_date_today();
  LogCapture log(logging::kDefaultDirectives, "ardu");
  ASSERT_TRUE(log.has_file_output());

  logging::event(Level::info, "ombrel_runner::session", "r-info");
  logging::event(Level::debug, "ombrel_runner::session", "r-debug-before");
  logging::event(Level::info, "ombrel_config_common::paths", "c-info");
  logging::event(Level::warn, "ombrel_config_common::paths", "c-warn");
  logging::event(Level::info, "ombrel_ardu", "a-info");
  logging::event(Level::info, "ombrel_ardu_core::edition", "ac-info");

  // The extra directives are laid over the base list: runner debug lines now pass, while debug
  // lines of other modules and runner trace lines are still dropped.
  EXPECT_TRUE(logging::set_extra_directives({"ombrel_runner=debug"}));
  logging::event(Level::debug, "ombrel_runner::session", "r-debug-during");
  logging::event(Level::debug, "ombrel_hub_engine", "h-debug-during");
  logging::event(Level::trace, "ombrel_runner::session", "r-trace-during");

  // An empty list goes back to the base alone, so the earlier extra does not linger.
  EXPECT_TRUE(logging::set_extra_directives({}));
  logging::event(Level::debug, "ombrel_runner::session", "r-debug-after");
  logging::event(Level::info, "ombrel_runner::session", "r-info-after");

  const fs::path logs = log.dir().path() / ".ombrel/logs";
  // Reading the lines ends the file output, so this comes after the last event.
  const Lines lines = log.lines();
  EXPECT_EQ(lines, (Lines{" INFO ombrel_runner::session: r-info",
                          " WARN ombrel_config_common::paths: c-warn",
                          " INFO ombrel_ardu: a-info",
                          " INFO ombrel_ardu_core::edition: ac-info",
                          "DEBUG ombrel_runner::session: r-debug-during",
                          " INFO ombrel_runner::session: r-info-after"}));
  const std::string day_after = ombrel_test::utc_date_today();
  EXPECT_TRUE(fs::exists(logs / ("ardu.log." + day_before)) ||
              fs::exists(logs / ("ardu.log." + day_after)));
}

TEST(Logging, ExtraDirectivesThatDoNotParseOrAreBlank) {
  ScopedEnv env("SPDLOG_LEVEL", std::nullopt);
  LogCapture log("warn");
  // A list that does not parse is refused as a whole and the filter stays as it was, so the info
  // line below is dropped.
  EXPECT_FALSE(logging::set_extra_directives({"ombrel_runner=loud"}));
  logging::event(Level::info, "ombrel_runner", "still warn");
  // Blank entries are passed over and are no error; what remains is the base list.
  EXPECT_TRUE(logging::set_extra_directives({" ", ""}));
  logging::event(Level::info, "ombrel_runner", "base again");
  logging::event(Level::warn, "ombrel_runner", "warned");
  EXPECT_EQ(log.lines(), Lines{" WARN ombrel_runner: warned"});
}

TEST(LoggingDeathTest, ExtraDirectivesBeforeInitAnswerFalse) {
  // In this style the child runs the test program again from the start, so no init from an earlier
  // test is carried over by a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, never set up
  // The answer becomes the exit code: true would give 1, so the expected 0 stands for false.
  EXPECT_EXIT(std::_Exit(logging::set_extra_directives({"ombrel_runner=debug"}) ? 1 : 0),
              testing::ExitedWithCode(0), "");
}

TEST(Logging, FilterVariableOverridesTheDefaultWhenItParses) {
  struct Case {
    std::optional<std::string> variable;
    Lines expected;
  };
  // An empty or invalid variable leaves the given list in force. A valid one replaces it entirely:
  // "debug" lets the hub engine's debug line through, which "warn" would stop.
  const Case cases[] = {
      {std::nullopt, {" INFO ombrel_runner: i"}},
      {"ombrel_runner=loud", {" INFO ombrel_runner: i"}},  // invalid: default list
      {"", {" INFO ombrel_runner: i"}},
      {"debug", {"DEBUG ombrel_hub_engine: d", " INFO ombrel_runner: i"}},
  };
  for (const auto& c : cases) {
    // The variable has to be set before LogCapture is built, because init runs in its constructor.
    ScopedEnv env("SPDLOG_LEVEL", c.variable);
    LogCapture log("warn,ombrel_runner=info");
    logging::event(Level::debug, "ombrel_hub_engine", "d");
    logging::event(Level::info, "ombrel_runner", "i");
    EXPECT_EQ(log.lines(), c.expected) << c.variable.value_or("<unset>");
  }
}

TEST(Logging, FieldValuesAreEscapedAndCut) {
  LogCapture log;
  const std::string long_value(300, 'x');
  // The message is escaped like the text values but gets no quotes. A value of 300 characters is
  // cut to 256 and an ellipsis, and a byte that is not UTF-8 shows as \xff.
  logging::event(Level::warn, "ombrel_runner::ws", "two\nlines",
                 {{"text", "a\nb\x1b[31m\"q\"\\"},
                  {"long", long_value},
                  {"bytes", std::string_view("ok\xff", 3)},
                  {"pid", 4242},
                  {"file", std::filesystem::path("/a b/c")},
                  {"snow", "☃"}});
  const Lines lines = log.lines();
  // One entry proves that neither line break got through raw, and guards the access to the first
  // line below.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " WARN ombrel_runner::ws: two\\nlines text=\"a\\nb\\u{1b}[31m\\\"q\\\"\\\\\" long=\"" +
                          std::string(256, 'x') + "…\" bytes=\"ok\\xff\" pid=4242 file=\"/a b/c\" snow=\"☃\"");
}

TEST(Logging, MacroBuildsFieldsOnlyWhenEnabled) {
  LogCapture log("info");
  int built = 0;
  // The counter shows whether the arguments were evaluated at all. Had the skipped debug line
  // built its field, the kept line would say n=2.
  const auto value = [&] { return ++built; };
  OMBREL_LOG(Level::debug, "ombrel_runner", "skipped", {"n", value()});
  OMBREL_LOG(Level::info, "ombrel_runner", "kept", {"n", value()});
  OMBREL_LOG(Level::info, "ombrel_runner", "no fields");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(log.lines(), (Lines{" INFO ombrel_runner: kept n=1", " INFO ombrel_runner: no fields"}));
}

TEST(Logging, ConsoleAloneWhenTheStateRootCannotBeMade) {
  TempDir t;
  // A plain file stands where the state root needs a folder, so nothing can be created below it.
  std::ofstream(t / "file") << "x";
  ScopedEnv home("OMBREL_HOME", (t.path() / "file").native());
  ScopedEnv env("SPDLOG_LEVEL", std::nullopt);
  testing::internal::CaptureStdout();
  const auto guard = logging::init("ardu", "info");
  logging::event(Level::info, "ombrel_ardu", "console only", {{"n", 1}});
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(guard);
  // Only the end is compared, as the time stamp in front differs on each run.
  EXPECT_TRUE(out.ends_with(" INFO ombrel_ardu: console only n=1\n")) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);  // not a terminal: no colour
}

TEST(Logging, ConsoleAloneWhenTheDaysFileCannotBeOpened) {
  TempDir t;
  // A folder under the name of today's file lets the state root be made but keeps the file from
  // being opened.
  fs::create_directories(t / (".ombrel/logs/ardu.log." + ombrel_test::utc_date_today()));
  ScopedEnv home("OMBREL_HOME", t.path().native());
  testing::internal::CaptureStdout();
  const auto guard = logging::init("ardu", "info");
  logging::event(Level::info, "ombrel_ardu", "still here");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(guard);
  EXPECT_NE(out.find(" INFO ombrel_ardu: still here\n"), std::string::npos) << out;
}

TEST(Logging, ColourOnlyOnATerminalWithoutNoColor) {
  TempDir t;
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  };
  // An empty NO_COLOR counts as unset; only a value turns the colour off.
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    int master = -1;
    // The child gets a new terminal as its standard streams, and the parent reads what it prints
    // from the master side.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (c.no_color) ::setenv("NO_COLOR", c.no_color->c_str(), 1); else ::unsetenv("NO_COLOR");
      ::setenv("OMBREL_HOME", t.path().c_str(), 1);
      auto guard = logging::init("tty", "info");
      logging::event(Level::warn, "ombrel_ardu", "on a terminal");
      guard.reset();
      // Ends the child at once, so that it neither goes on with the parent's loop nor runs the
      // exit handlers it got from the fork.
      std::_Exit(0);
    }
    std::string out;
    char buf[4096];
    // On Linux the read fails once the child's side is closed, so an error ends the loop just as
    // zero bytes do.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(master);
    // The child is waited for after the reading. The other way round, it could block on a full
    // terminal buffer and never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The line must have arrived first; otherwise empty output would pass for output without
    // colour.
    ASSERT_NE(out.find("on a terminal"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << c.no_color.value_or("<unset>") << out;
  }
}

namespace {

// A sink that holds the writer inside its first line until released.
class StallingSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    if (seen.empty()) {
      started.count_down();
      release.wait();
    }
    // The message only points to its text, so the text is copied before the call returns.
    seen.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // The first latch tells the test that the writer has taken a line, and the second lets the
  // writer go on. The test reads the seen lines only after closing the queue.
  std::latch started{1};
  std::latch release{1};
  std::vector<std::string> seen;
};

// The result refers to both texts without owning them, so it may be used only while they live. A
// temporary string in the same statement lives long enough.
spdlog::details::log_msg message(std::string_view target, std::string_view text,
                                 spdlog::log_clock::time_point time = spdlog::log_clock::now()) {
  return spdlog::details::log_msg(time, spdlog::source_loc{},
                                  spdlog::string_view_t(target.data(), target.size()),
                                  spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace

TEST(FileQueue, AFullQueueDropsTheNewestLinesWithoutWaiting) {
  auto target = std::make_shared<StallingSink>();
  logging::FileQueueSink queue(target, 4);
  queue.log(message("t", "line 0"));
  target->started.wait();  // the writer holds line 0; the queue is empty
  for (int i = 1; i <= 6; ++i) queue.log(message("t", "line " + std::to_string(i)));
  EXPECT_EQ(queue.dropped(), 2u);
  // The writer is released before the close, which lets the four waiting lines be written.
  target->release.count_down();
  queue.close();
  EXPECT_EQ(target->seen, (Lines{"line 0", "line 1", "line 2", "line 3", "line 4"}));
  // A line that comes after the close is counted as dropped too, which makes 2 + 1 = 3.
  queue.log(message("t", "after close"));
  EXPECT_EQ(queue.dropped(), 3u);
}

TEST(DailyFile, NamedByTheUtcDateOfEachLineAndOldFilesStay) {
  TempDir t;
  std::ofstream(t / "ardu.log.2020-01-01") << "old\n";
  // At UTC+14 all three lines fall on 2 March local time, so a file named by the local date would
  // hold them together.
  ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14: local dates differ
  ::tzset();
  logging::DailyFileSink sink(t.path(), "ardu");
  using namespace std::chrono;
  // The first line is stamped 23:59:59.001234 and the next, two seconds later, 00:00:01.001234 on
  // 2 March. The change of file follows the lines' own times, not the clock.
  const auto evening = sys_days{2024y / March / 1} + 23h + 59min + 59s + 1234us;
  sink.log(message("ombrel_ardu", "late", evening));
  sink.log(message("ombrel_ardu", "early", evening + 2s));
  sink.log(message("ombrel_ardu", "later", evening + 3s));
  // The sink is still open, so its lines are flushed before the files are read.
  sink.flush();
  EXPECT_EQ(ombrel_test::slurp(t / "ardu.log.2024-03-01"),
            "2024-03-01T23:59:59.001234Z  INFO ombrel_ardu: late\n");
  EXPECT_EQ(ombrel_test::slurp(t / "ardu.log.2024-03-02"),
            "2024-03-02T00:00:01.001234Z  INFO ombrel_ardu: early\n"
            "2024-03-02T00:00:02.001234Z  INFO ombrel_ardu: later\n");
  EXPECT_EQ(ombrel_test::slurp(t / "ardu.log.2020-01-01"), "old\n");
}
