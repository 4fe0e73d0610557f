/*
 * Turns the two folder requests into replies in three layers. The outer functions take over the
 * request's values and spawn a detached task, the task awaits a reply builder, and the builder
 * hands its folders to fs_bounded before filling in the reply. Only the task touches the outbound
 * queue, so the builders can be awaited on their own with other limits.
 */
#include "runner/ws/requests/folders.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "claude_state/history.hpp"
#include "common/text.hpp"
#include "runner/fs_bounded.hpp"
#include "runner/ws/dispatch.hpp"

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
using ombrel_proto::Reply;

namespace {

// A full request of 256 folders makes 16 chunks. At 2 s for a chunk that would come to 32 s, so
// the 10 s total is the limit that counts for long lists.
constexpr std::size_t kCheckChunk = 16;

}  // namespace

Reply dirs_reply(std::uint64_t id, std::vector<std::string> dirs, const browse::BrowseConfig& config) {
  Reply::Dirs reply;
  reply.id = id;
  reply.dirs = std::move(dirs);
  // A default folder that is not UTF-8 is left unset, because converted text would name another
  // folder. The roots below are converted instead, so their number stays the same.
  if (config.default_cwd && ombrel_config_common::is_utf8(config.default_cwd->native()))
    reply.default_cwd = config.default_cwd->native();
  for (const auto& root : config.roots) reply.roots.push_back(ombrel_config_common::lossy_utf8(root.native()));
  reply.settings_api = true;
  return Reply(std::move(reply));
}

asio::awaitable<Reply> check_dirs_reply(std::uint64_t id, std::vector<std::string> dirs, CheckLimits limits) {
  // SIZE_MAX stands where list_dirs_reply passes its 12: the checks do not stop early at a number
  // of folders found, since each folder asked about needs an answer.
  const auto answers = co_await fs_bounded::check_all(limits.per_folder, limits.total, dirs, kCheckChunk,
                                                      SIZE_MAX, &fs_bounded::CHECKS, false);
  Reply::DirsChecked reply;
  reply.id = id;
  reply.exists.reserve(dirs.size());
  // Answers belong to folders by index, so the reply keeps the request's order and its duplicates.
  // An answer that is neither kFolder nor kUnknown leaves both flags false.
  for (std::size_t i = 0; i < dirs.size(); ++i)
    reply.exists.push_back({std::move(dirs[i]), answers[i] == fs_bounded::kFolder, answers[i] == fs_bounded::kUnknown});
  co_return Reply(std::move(reply));
}

asio::awaitable<Reply> list_dirs_reply(std::uint64_t id, ombrel_claude_state::ClaudeHome home,
                                         std::shared_ptr<const browse::BrowseConfig> config,
                                         ombrel_config_common::async::BlockingPool& pool, CheckLimits limits) {
  auto job = [home] { return ombrel_claude_state::ranked_projects(home); };
  // A failed read counts as no history.
  auto ranked = co_await pool.try_run(std::move(job));
  auto candidates = std::move(ranked).value_or(std::vector<std::string>{});
  // May stop once 12 folders are found.
  const auto answers = co_await fs_bounded::check_all(limits.per_folder, limits.total, candidates, kMostSuggested,
                                                      kMostSuggested, nullptr, true);
  std::vector<std::string> kept;
  // The cap is needed here too: 5 found in the first chunk and 12 in the second make 17, of which
  // the 12 best ranked are kept.
  for (std::size_t i = 0; i < candidates.size() && kept.size() < kMostSuggested; ++i)
    if (answers[i] == fs_bounded::kFolder) kept.push_back(std::move(candidates[i]));
  co_return dirs_reply(id, std::move(kept), *config);
}

namespace {

asio::awaitable<void> answer_check_dirs(OutboundSender out, std::uint64_t id,
                                        std::vector<std::string> dirs) {
  const Reply reply = co_await check_dirs_reply(id, std::move(dirs));
  co_await queue_reply(out, reply);
}

// The parameters are held by value because the task outlives its caller. The shared pool pointer
// keeps the pool alive while list_dirs_reply uses it by reference.
asio::awaitable<void> answer_list_dirs(OutboundSender out, std::uint64_t id,
                                       ombrel_claude_state::ClaudeHome home,
                                       std::shared_ptr<const browse::BrowseConfig> config,
                                       std::shared_ptr<ombrel_config_common::async::BlockingPool> pool) {
  const Reply reply = co_await list_dirs_reply(id, std::move(home), std::move(config), *pool);
  co_await queue_reply(out, reply);
}

}  // namespace

void check_dirs(asio::any_io_executor executor, OutboundSender out, std::uint64_t id,
                std::vector<std::string> dirs) {
  if (dirs.size() > kMostChecked) dirs.resize(kMostChecked);
  auto task = answer_check_dirs(std::move(out), id, std::move(dirs));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

void list_dirs(asio::any_io_executor executor, OutboundSender out, std::uint64_t id,
               ombrel_claude_state::ClaudeHome home, std::shared_ptr<const browse::BrowseConfig> config,
               std::shared_ptr<ombrel_config_common::async::BlockingPool> pool) {
  auto task = answer_list_dirs(std::move(out), id, std::move(home), std::move(config), std::move(pool));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace ombrel_runner::ws::conn
