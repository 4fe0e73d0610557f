// The desktop program: the shell context is built on a thread of its own
// with an 8 MiB stack, then start-up runs on the main thread.
#include <cstdio>
#include <string>
#include <vector>

#include "ardu_desktop/context.hpp"
#include "platform_gtk/app.hpp"

int main(int argc, char** argv) {
  auto context = ombrel_ardu_desktop::build_on_own_thread(ombrel_ardu_desktop::build_context);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return 101;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ombrel_ardu_desktop::run_start_up(
      [&] { return ombrel_platform::gtk::run_app(args, std::move(*context)); });
}
