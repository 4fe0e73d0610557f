// The endpoint's listening socket: where it lies, the sweep of sockets left
// by runners that are gone, and the bind.
//
// The socket is "ombrel-endpoint-<pid>-<16 hex>.sock" in the first place that
// can hold its address (fewer than 104 bytes): the given folder (the state
// root), the system's temporary folder, /tmp. It is private from the start:
// the descriptor is made 0600 before the bind, so the file never exists with
// a wider mode, and the file's mode is set again after it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "runner/endpoint/accept.hpp"

namespace ombrel_runner::endpoint {

// The candidate socket paths for a file name, in order, without repeats:
// the given folder, `temp`, "/tmp"; only valid UTF-8 absolute paths shorter
// than 104 bytes.
std::vector<std::filesystem::path> socket_candidates(const std::optional<std::filesystem::path>& folder,
                                                     const std::filesystem::path& temp, const std::string& file_name);

// Removes, from `folder`, the sockets named like an endpoint's whose runner
// (not `own_pid`) is gone. Regular files, folders and other names stay.
void sweep_stale_sockets(const std::filesystem::path& folder, pid_t own_pid);

class Listener {
 public:
  // Chooses the path, sweeps, binds and listens; the error's text when no
  // place takes the socket or the given folder cannot be made.
  static std::expected<std::shared_ptr<Listener>, std::string> open(
      const boost::asio::any_io_executor& ex, const std::optional<std::filesystem::path>& folder);

  const std::string& path() const { return path_; }

  // Starts the accept loop, the task "endpoint", with the listening socket.
  // Once only: the socket moves into the loop.
  void serve(Dispatch dispatch, ServeConnection serve_one);

  Listener(LocalAcceptor acceptor, std::string path) : acceptor_(std::move(acceptor)), path_(std::move(path)) {}

 private:
  LocalAcceptor acceptor_;
  std::string path_;
};

}  // namespace ombrel_runner::endpoint
