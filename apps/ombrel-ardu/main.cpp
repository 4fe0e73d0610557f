// The desktop program: the shell context is built on a thread of its own
// with an 8 MiB stack, then start-up runs on the main thread.
#include <pthread.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "ardu_desktop/context.hpp"
#include "platform_gtk/app.hpp"

namespace {

constexpr std::size_t kContextStack = 8'388'608;

struct Building {
  std::optional<ombrel_ardu_desktop::ShellContext> context;
};

void* build(void* arg) {
  auto* building = static_cast<Building*>(arg);
  try {
    building->context = ombrel_ardu_desktop::build_context();
  } catch (const std::exception&) {
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  Building building;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build, &building) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  if (!building.context) {
    std::fputs("the generated shell context panicked during creation\n", stderr);
    return 101;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ombrel_platform::gtk::run_app(args, std::move(*building.context));
}
