/*
 * Answers the requests that list a folder or make one. The turn is taken first, by listing_turn or
 * make_dir_turn; then browse_dir, browse_system or make_dir starts a detached task whose reply
 * coroutine runs the file-system work through fs_bounded::run and turns its outcome into one
 * message for the client's queue. The work owns its arguments, since a folder that does not answer
 * may keep it busy after the reply has gone. Turns and session counts both go by the folder keys
 * of canon_key.
 */
#include "runner/ws/requests/browse_handlers.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "claude_state/path.hpp"
#include "common/text.hpp"
#include "runner/browse/listing.hpp"
#include "runner/browse/make_dir.hpp"

namespace ombrel_runner::ws::conn {

namespace {

namespace asio = boost::asio;
using ombrel_proto::Reply;
using Listed = std::expected<browse::DirListing, browse::BrowseError>;
using Made = std::expected<std::string, browse::BrowseError>;

Message error_reply(std::uint64_t id, std::string text) {
  return reply_frame(Reply(Reply::Error{id, std::move(text)}));
}

Message listing_reply(std::uint64_t id, fs_bounded::Outcome<Listed>& outcome, std::string_view lost) {
  using fs_bounded::OutcomeKind;
  // An answer has two layers: `outcome.value` holds an expected, which in turn holds the listing
  // or the folder's error. Late and NotYet share one text, because a listing changes nothing and
  // it makes no difference whether it had begun.
  switch (outcome.kind) {
    case OutcomeKind::Answered:
      if (*outcome.value) return reply_frame(Reply(Reply::DirListing{id, std::move(**outcome.value)}));
      return error_reply(id, std::string(browse::message(outcome.value->error())));
    case OutcomeKind::Late:
    case OutcomeKind::NotYet:
      return error_reply(id, timeout_text("the folder"));
    case OutcomeKind::TooMany:
      return error_reply(id, std::string(kTooManyFolders));
    case OutcomeKind::Lost:
      break;
  }
  return error_reply(id, std::string(lost));
}

asio::awaitable<void> answer(std::shared_ptr<Outbound> out, asio::awaitable<Message> reply) {
  Message m = co_await std::move(reply);
  co_await out->push(std::move(m));
}

// An awaitable starts only when awaited, so the reply's arguments wait in its frame until this
// task runs; they are taken by value and must not point into the caller.
void spawn_answer(asio::any_io_executor executor, std::shared_ptr<Outbound> out, asio::awaitable<Message> reply) {
  auto task = answer(std::move(out), std::move(reply));
  asio::co_spawn(executor, std::move(task), asio::detached);
}

}  // namespace

std::string timeout_text(std::string_view what) {
  return fmt::format("{} did not answer within {} s", what, kFolderLimit.count());
}

asio::awaitable<SessionCounts> session_counts(session::Sessions& sessions) {
  SessionCounts counts;
  auto guard = co_await sessions.mutex.lock();
  for (const auto& [id, handle] : sessions.map) {
    // Sessions in folders with the same key share one entry: of three sessions, two in one folder
    // and one without a folder, the map gets a single entry of 2.
    if (handle.cwd) ++counts[ombrel_claude_state::canon_key(*handle.cwd)];
  }
  co_return counts;
}

fs_bounded::FolderTurn listing_turn(const std::optional<std::string>& path) {
  return fs_bounded::take_turn({path ? ombrel_claude_state::canon_key(*path) : std::string()});
}

fs_bounded::FolderTurn make_dir_turn(std::string_view parent, std::string_view name) {
  // Separators at the end of the parent are dropped so the join has exactly one: "/srv/work//" and
  // " demo " give "/srv/work/demo", and "/" gives "/demo". The turn covers both parent and new
  // folder, so it takes its place among the listings of either.
  std::string joined(parent);
  while (!joined.empty() && (joined.back() == '/' || joined.back() == '\\')) joined.pop_back();
  joined += '/';
  joined += ombrel_config_common::trim(name);
  return fs_bounded::take_turn({ombrel_claude_state::canon_key(parent), ombrel_claude_state::canon_key(joined)});
}

asio::awaitable<Message> browse_dir_reply(std::uint64_t id, std::optional<std::string> path, SessionCounts counts,
                                          std::shared_ptr<const browse::BrowseConfig> config,
                                          fs_bounded::FolderTurn turn, std::chrono::steady_clock::duration limit) {
  auto work = [path = std::move(path), counts = std::move(counts), config = std::move(config)]() -> Listed {
    fs_bounded::before_work(path.value_or(std::string()));
    auto listed = browse::browse(path, *config);
    if (listed) {
      for (auto& e : listed->entries) {
        // The lookup must use the same canon_key as session_counts, or a folder spelled another
        // way would show 0. The counts were copied beforehand, so the worker needs no sessions
        // lock.
        const auto it = counts.find(ombrel_claude_state::canon_key(e.path));
        const std::uint32_t n = it == counts.end() ? 0 : it->second;
        e.session_count = n;
        e.running_count = n;
      }
    }
    return listed;
  };
  auto outcome = co_await fs_bounded::run<Listed>(std::move(turn), limit, nullptr, std::move(work));
  co_return listing_reply(id, outcome, "browse task failed");
}

asio::awaitable<Message> browse_system_reply(std::uint64_t id, std::optional<std::string> path, bool include_files,
                                             fs_bounded::FolderTurn turn, std::chrono::steady_clock::duration limit) {
  auto work = [path = std::move(path), include_files]() -> Listed {
    fs_bounded::before_work(path.value_or(std::string()));
    return browse::browse_system(path, include_files);
  };
  auto outcome = co_await fs_bounded::run<Listed>(std::move(turn), limit, nullptr, std::move(work));
  co_return listing_reply(id, outcome, "system browse task failed");
}

asio::awaitable<Message> make_dir_reply(std::uint64_t id, std::string parent, std::string name,
                                        std::shared_ptr<const browse::BrowseConfig> config,
                                        fs_bounded::FolderTurn turn, std::chrono::steady_clock::duration limit) {
  auto work = [parent = std::move(parent), name = std::move(name), config = std::move(config)]() -> Made {
    fs_bounded::before_work(parent);
    return browse::make_dir(parent, name, *config);
  };
  auto outcome = co_await fs_bounded::run<Made>(std::move(turn), limit, nullptr, std::move(work));
  using fs_bounded::OutcomeKind;
  switch (outcome.kind) {
    case OutcomeKind::Answered:
      if (*outcome.value) co_return reply_frame(Reply(Reply::DirMade{id, std::move(**outcome.value)}));
      co_return error_reply(id, std::string(browse::message(outcome.value->error())));
    // NotYet and TooMany mean the work never began, so the reply can say the folder was not made;
    // Late means it had begun and may still finish, so that reply leaves the result open.
    case OutcomeKind::NotYet:
      co_return error_reply(id, fmt::format("{}; the folder was not made", timeout_text("the drive")));
    case OutcomeKind::TooMany:
      co_return error_reply(id, fmt::format("{}; the folder was not made", kTooManyFolders));
    case OutcomeKind::Late:
      co_return error_reply(id, fmt::format("{}; whether the folder was made is not known", timeout_text("the drive")));
    case OutcomeKind::Lost:
      break;
  }
  co_return error_reply(id, "mkdir task failed");
}

void browse_dir(asio::any_io_executor executor, std::shared_ptr<Outbound> out, std::uint64_t id,
                std::optional<std::string> path, SessionCounts counts,
                std::shared_ptr<const browse::BrowseConfig> config, fs_bounded::FolderTurn turn) {
  // The limit is left at its default, kFolderLimit, the number timeout_text prints.
  spawn_answer(executor, std::move(out),
               browse_dir_reply(id, std::move(path), std::move(counts), std::move(config), std::move(turn)));
}

void browse_system(asio::any_io_executor executor, std::shared_ptr<Outbound> out, std::uint64_t id,
                   std::optional<std::string> path, bool include_files, fs_bounded::FolderTurn turn) {
  spawn_answer(executor, std::move(out), browse_system_reply(id, std::move(path), include_files, std::move(turn)));
}

void make_dir(asio::any_io_executor executor, std::shared_ptr<Outbound> out, std::uint64_t id, std::string parent,
              std::string name, std::shared_ptr<const browse::BrowseConfig> config, fs_bounded::FolderTurn turn) {
  // `parent` and `name` must be those the turn was taken with: the folder is made from them, and
  // the turn only sets the order.
  spawn_answer(executor, std::move(out),
               make_dir_reply(id, std::move(parent), std::move(name), std::move(config), std::move(turn)));
}

}  // namespace ombrel_runner::ws::conn
