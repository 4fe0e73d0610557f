// The folder pickers' requests that check folders: `check_dirs` (do these
// folders exist?) and `list_dirs` (which folders to suggest). Each runs as a
// task of its own and queues exactly one reply; every check runs on a
// bounded worker (fs_bounded), so a folder on a drive that does not answer
// is reported unknown (check_dirs) or left out (list_dirs) within 10 s and
// never holds up the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "claude_state/home.hpp"
#include "common/async/blocking_pool.hpp"
#include "runner/browse/config.hpp"
#include "proto/reply.hpp"
#include "runner/ws/writer.hpp"

namespace ombrel_runner::ws::conn {

// check_dirs checks the first 256 folders of its list; the rest are dropped.
inline constexpr std::size_t kMostChecked = 256;
// list_dirs suggests at most 12 folders.
inline constexpr std::size_t kMostSuggested = 12;

// The limits of one folder check and of a whole request.
struct CheckLimits {
  std::chrono::steady_clock::duration per_folder = std::chrono::seconds(2);
  std::chrono::steady_clock::duration total = std::chrono::seconds(10);
};

// The `dirs` reply: the kept folders, the default folder (when it is UTF-8)
// and the allowed roots, `settings_api` true.
ombrel_proto::Reply dirs_reply(std::uint64_t id, std::vector<std::string> dirs, const browse::BrowseConfig& config);

// The `dirs_checked` reply for the folders (already cut to 256): 16 at a
// time, counted in CHECKS as well as ALL; network and device paths unknown.
boost::asio::awaitable<ombrel_proto::Reply> check_dirs_reply(std::uint64_t id, std::vector<std::string> dirs,
                                                 CheckLimits limits = {});

// The `dirs` reply: Claude Code's project folders, most relevant first
// (read on the pool), checked 12 at a time until 12 existing ones are found.
boost::asio::awaitable<ombrel_proto::Reply> list_dirs_reply(std::uint64_t id, ombrel_claude_state::ClaudeHome home,
                                                std::shared_ptr<const browse::BrowseConfig> config,
                                                ombrel_config_common::async::BlockingPool& pool,
                                                CheckLimits limits = {});

// Start the task that answers; return at once. check_dirs keeps the first
// 256 folders.
void check_dirs(boost::asio::any_io_executor executor, OutboundSender out, std::uint64_t id,
                std::vector<std::string> dirs);
void list_dirs(boost::asio::any_io_executor executor, OutboundSender out, std::uint64_t id,
               ombrel_claude_state::ClaudeHome home, std::shared_ptr<const browse::BrowseConfig> config,
               std::shared_ptr<ombrel_config_common::async::BlockingPool> pool);

}  // namespace ombrel_runner::ws::conn
