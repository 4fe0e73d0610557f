// The IPC command table: the whole vocabulary between the page and the
// shell. The page calls a command by name with one JSON object of named
// arguments and gets one JSON value back (null for nothing) or a failure
// text, which it receives unchanged.
//
// "main" commands run at once on the thread that delivers the call (the
// shell's main thread) and answer before `call` returns; "task" commands
// move the whole call onto the async runtime and answer from there.
// Arguments are read in table order; the first one missing or of the wrong
// JSON type fails the call before anything else happens.
//
// The table knows nothing of GTK: the shell behind it is `Shell`, and the
// managed state it works on is `State`. Names not in the table are not
// handled; the shell answers them with `not_found`.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "ardu/diag.hpp"
#include "ardu_desktop/add_custom_type.hpp"
#include "ardu_desktop/hub_links.hpp"
#include "client_core/app_handle.hpp"
#include "client_core/attention_master.hpp"
#include "client_core/attention_style.hpp"
#include "client_core/update/state.hpp"
#include "client_core/webstore.hpp"

namespace ombrel_ardu_desktop::commands {

// Results keep their members in the order they were written.
using Result = std::expected<nlohmann::ordered_json, std::string>;
// Called exactly once per handled call, on the calling thread for a "main"
// command, on the runtime for a "task" command; never for an
// `update_install` that succeeded (the application restarts).
using Reply = std::function<void(Result)>;

enum class Runs { main, task };

// What the table needs of the shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // The page's message channel for its reference text; null when the text
  // names no channel of the shell. May be called on the runtime.
  virtual std::shared_ptr<hub_links::Channel> channel(std::string_view ref) = 0;
  // The application's resource folder, or the reason it cannot be told.
  virtual std::expected<std::filesystem::path, std::string> resource_dir() = 0;
  // Opens a file with the system's default application for it.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual FileDialog& file_dialog() = 0;
  // The in-process runner's settings, once hub and runner are joined.
  virtual std::optional<ombrel_runner::ws::conn::SettingsPlace> settings_place() = 0;
};

// The managed state; a missing piece fails the commands that need it.
struct State {
  hub_links::HubLinks* links = nullptr;
  const ombrel_ardu_core::diag::Diag* diag = nullptr;
  // None when the app runs without a state root.
  const ombrel_client_core::webstore::WebStore* webstore = nullptr;
  // The application handle: its main loop, its events and the window "main".
  ombrel_client_core::App app;
  const ombrel_client_core::attention_style::AttentionStyleStore* attention_style = nullptr;
  ombrel_client_core::attention_master::AttentionMaster* attention_master = nullptr;
  // The update state; its events go through `app`.
  std::shared_ptr<ombrel_client_core::update::Updates> updates;
};

// Where a command runs; none for a name the table does not hold.
std::optional<Runs> runs(std::string_view name);

// The shell's failure for a name that is not a command.
std::string not_found(std::string_view name);

class Dispatcher {
 public:
  // `shell` must outlive the dispatcher and the tasks it starts.
  Dispatcher(Shell& shell, State state, boost::asio::any_io_executor runtime);

  // Runs one call. False, with `reply` untouched, when `name` is not in the
  // table.
  bool call(std::string_view name, nlohmann::json args, Reply reply);

 private:
  Shell& shell_;
  State state_;
  boost::asio::any_io_executor runtime_;
};

}  // namespace ombrel_ardu_desktop::commands
