// The folder requests that list or make folders: each runs as a task of its
// own, its file-system work on a bounded worker (fs_bounded), and queues
// exactly one reply within 10 s whatever the folder does. The connection
// goes on with its next requests meanwhile, so a listing may answer after
// replies to later requests.
//
// The connection takes the folder's turn (`listing_turn`) and, for
// browse_dir, the session counts while it handles the request, so turns on
// one folder follow the order of the requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/browse/config.hpp"
#include "runner/fs_bounded.hpp"
#include "runner/session/sessions.hpp"
#include "runner/ws/sessions_reply.hpp"

namespace ombrel_runner::ws::conn {

inline constexpr std::chrono::seconds kFolderLimit{10};
inline constexpr std::string_view kTooManyFolders = "too many folders are not answering; try again later";

// Live sessions per working-folder key.
using SessionCounts = std::map<std::string, std::uint32_t, std::less<>>;

// Counts the sessions with a working folder by its folder key. Takes the
// sessions map's lock briefly.
boost::asio::awaitable<SessionCounts> session_counts(session::Sessions& sessions);

// The turn of a listing: the folder key of the path, or the empty key.
fs_bounded::FolderTurn listing_turn(const std::optional<std::string>& path);
// The turn of make_dir: the parent's key and the new folder's key.
fs_bounded::FolderTurn make_dir_turn(std::string_view parent, std::string_view name);

// "{what} did not answer within 10 s".
std::string timeout_text(std::string_view what);

// The one reply of each request, after its bounded call.
boost::asio::awaitable<Message> browse_dir_reply(std::uint64_t id, std::optional<std::string> path,
                                                 SessionCounts counts,
                                                 std::shared_ptr<const browse::BrowseConfig> config,
                                                 fs_bounded::FolderTurn turn,
                                                 std::chrono::steady_clock::duration limit = kFolderLimit);
boost::asio::awaitable<Message> browse_system_reply(std::uint64_t id, std::optional<std::string> path,
                                                    bool include_files, fs_bounded::FolderTurn turn,
                                                    std::chrono::steady_clock::duration limit = kFolderLimit);
boost::asio::awaitable<Message> make_dir_reply(std::uint64_t id, std::string parent, std::string name,
                                               std::shared_ptr<const browse::BrowseConfig> config,
                                               fs_bounded::FolderTurn turn,
                                               std::chrono::steady_clock::duration limit = kFolderLimit);

// Start the task that answers; return at once.
void browse_dir(boost::asio::any_io_executor executor, std::shared_ptr<Outbound> out, std::uint64_t id,
                std::optional<std::string> path, SessionCounts counts,
                std::shared_ptr<const browse::BrowseConfig> config, fs_bounded::FolderTurn turn);
void browse_system(boost::asio::any_io_executor executor, std::shared_ptr<Outbound> out, std::uint64_t id,
                   std::optional<std::string> path, bool include_files, fs_bounded::FolderTurn turn);
void make_dir(boost::asio::any_io_executor executor, std::shared_ptr<Outbound> out, std::uint64_t id,
              std::string parent, std::string name, std::shared_ptr<const browse::BrowseConfig> config,
              fs_bounded::FolderTurn turn);

}  // namespace ombrel_runner::ws::conn
