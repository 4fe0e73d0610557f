// One running instance per edition: a second start of the same edition
// hands its launch over to the first, which shows its main window.
//
// The hand-over travels over a local socket next to the data lock
// (`<state root>/locks/app.sock`, mode 0600). Only processes of the same
// user are heard: every peer is checked by its socket credentials.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

namespace ombrel_ardu_desktop::desktop {

// The socket's path; when `<root>/locks/app.sock` would not fit a socket
// address, `$XDG_RUNTIME_DIR/ombrel-<16 hex of the root's SHA-256>.sock`.
// None when neither fits.
std::optional<std::filesystem::path> hand_over_socket(const std::filesystem::path& root);

// The running instance's end. Call it only while holding the data lock: a
// socket file left by an earlier process is replaced.
class HandOverListener {
 public:
  // `on_show` runs on `executor` for every "show" a same-user peer sends.
  static std::expected<std::shared_ptr<HandOverListener>, std::error_code> listen(
      boost::asio::any_io_executor executor, const std::filesystem::path& root,
      std::function<void()> on_show);
  virtual ~HandOverListener() = default;
  // Stops listening and removes the socket file.
  virtual void close() = 0;
};

// The second start's end: tells the running instance to show itself. True
// when it took the message; false when nobody listens.
bool hand_over(const std::filesystem::path& root);

}  // namespace ombrel_ardu_desktop::desktop
