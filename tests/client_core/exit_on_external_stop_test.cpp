// SIGTERM and SIGINT end the app the ordinary way: one line on standard
// error, the app asked to exit once, and a later signal only logged.
#include "client_core/exit_on_external_stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/temp_env.hpp"

namespace ombrel_client_core {
namespace {

class ExitRecorder final : public AppHandle {
 public:
  bool run_on_main(std::function<void()>) override { return false; }
  bool run_on_main_after(std::chrono::milliseconds, std::function<void()>) override { return false; }
  bool is_main_thread() const override { return true; }
  bool emit(std::string_view, std::string_view) override { return false; }
  MainWindow* main_window() override { return nullptr; }
  bool exit_app() override {
    ++exits;
    return true;
  }
  int exits = 0;
};

// The stop marks the whole process as quitting (no update installs after
// it), so each signal is raised in a child process of its own.
TEST(ExternalStop, SignalWritesItsLineAndExitsOnceThenIgnoresMore) {
  for (auto [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    const std::string out = ombrel_test::in_child([sig = sig]() -> std::string {
      boost::asio::io_context io;
      auto app = std::make_shared<ExitRecorder>();
      boost::asio::co_spawn(io, exit_on_external_stop(app), boost::asio::detached);
      io.poll();  // the handling is installed now
      testing::internal::CaptureStderr();
      ::raise(sig);
      io.run_one();
      io.poll();
      const std::string err = testing::internal::GetCapturedStderr();
      const int first = app->exits;
      // A second signal during the reap neither kills the process nor exits again.
      ::raise(SIGTERM);
      io.run_one();
      io.stop();
      return err + "|" + std::to_string(first) + "|" + std::to_string(app->exits);
    });
    EXPECT_EQ(out, std::string("ombrel: external stop (") + name + ") \xe2\x80\x94 exiting gracefully\n|1|1");
  }
}

}  // namespace
}  // namespace ombrel_client_core
