// runner-remove-agent-files [FOLDER]: takes back the agent files earlier
// versions wrote, as the desktop program's --remove-agent-files does. FOLDER
// holds .ombrel/runner.toml when given.
#include <filesystem>
#include <optional>

#include "runner/agent_message/removal.hpp"

int main(int argc, char** argv) {
  std::optional<std::filesystem::path> folder;
  if (argc > 1) folder = argv[1];
  ombrel_runner::agent_message::remove_agent_files(folder);
  return 0;
}
