// The two commands that change the installation: `update_set_channel`
// (store the channel, then check it at once) and `update_install`
// (download, verify, unpack, swap in, and start the new copy).
//
// No downloaded byte is unpacked or run before its signature is verified:
// the package is streamed to a new 0600 file in the state root, verified
// there, and only then handed to libarchive; only <root>/bin/ombrel-ardu of
// the verified tree is ever started.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client_core/update/state.hpp"

namespace ombrel_client_core::update {

inline constexpr std::string_view kNotOwner =
    "updates are handled by the first Ombrel Vask window opened on this machine — use that one";
inline constexpr std::string_view kQuitting = "the update was stopped because the app is quitting";

// Null, or the refusal "unknown channel: {}". Checks after a change.
boost::asio::awaitable<std::expected<void, std::string>> update_set_channel(App app, std::shared_ptr<Updates> u,
                                                                            std::string channel);

// Runs the install on the calling thread. On success the new copy is in
// place and the relaunch was asked for (`Config::relaunch`); the command
// then never answers.
std::expected<void, std::string> install(const App& app, Updates& u, const std::string& version);

boost::asio::awaitable<std::expected<void, std::string>> update_install(App app, std::shared_ptr<Updates> u,
                                                                        std::string version);

// The app is quitting: a running download ends at once, and from now on no
// install starts, swaps a tree in or asks for the relaunch; each fails with
// its download file and unpacked tree removed. An install that had already
// swapped its tree in keeps it. Does not wait.
void abandon_installs();
// Waits until no install runs (their leftovers removed); false when `limit`
// ran out first.
bool wait_for_installs(std::chrono::milliseconds limit);

}  // namespace ombrel_client_core::update
