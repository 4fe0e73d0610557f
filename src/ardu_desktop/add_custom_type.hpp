// The IPC command "ombrel_add_custom_type": the user picks a program in the
// shell's native file dialog, and the runner's settings get a custom
// session type that runs it. The dialog is reached through `FileDialog`, so
// the command's logic does not depend on the shell that shows it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runner/ws/requests/settings_handlers.hpp"

namespace ombrel_ardu_desktop {

// One answer of the dialog.
struct Cancelled {};
struct LocalFile {
  std::filesystem::path path;
};
struct NotLocal {
  std::string location;  // a URL
};
using DialogAnswer = std::variant<Cancelled, LocalFile, NotLocal>;

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Shows a dialog for choosing one existing file; none when it ended
  // without delivering an answer.
  virtual boost::asio::awaitable<std::optional<DialogAnswer>> pick_one_file(std::string title) = 0;
};

inline constexpr std::string_view kDialogTitle = "Pick the program for this session type";

// True when the type was stored and published, false when the user
// cancelled; otherwise the error text.
boost::asio::awaitable<std::expected<bool, std::string>> ombrel_add_custom_type(
    FileDialog& dialog, ombrel_runner::ws::conn::SettingsPlace place, std::string id,
    std::optional<std::string> label, std::vector<std::string> args);

}  // namespace ombrel_ardu_desktop
