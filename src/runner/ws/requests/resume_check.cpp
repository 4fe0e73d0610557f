/*
 * Decides whether a conversation may be continued and builds the launch that continues it.
 * `resume_refusal` gathers the conversations held by this runner and by other processes, gets a
 * verdict, then looks at its own holders once more and claims the conversation under the sessions
 * lock. Slow reads run on the blocking pool with no lock held, which is why that second look is
 * needed. Where both locks are taken, the sessions mutex comes before the one of the starting set.
 * The launch side first finds out whether a transcript is known to be missing, and otherwise
 * resumes with the same id.
 */
#include "runner/ws/requests/resume_check.hpp"

#include <algorithm>

#include "claude_state/instances.hpp"
#include "claude_state/path.hpp"
#include "claude_state/transcript.hpp"
#include "codex_state/instances.hpp"
#include "codex_state/sessions.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "common/debug_form.hpp"
#include "runner/browse/config.hpp"
#include "runner/log.hpp"
#include "runner/launch/resume_guard.hpp"
#include "runner/monitor/codex_live.hpp"
#include "runner/monitor/list_scans.hpp"
#include "runner/ws/conn.hpp"

namespace debug = ombrel_config_common::debug;

namespace ombrel_runner::ws::conn {

namespace asio = boost::asio;
namespace cs = ombrel_claude_state;

void ConversationClaim::release() {
  // A default-made, moved-from or already released claim has no set, so releasing twice is
  // harmless and the destructor may follow an explicit release.
  if (!set_) return;
  {
    std::lock_guard lock(set_->mutex);
    set_->ids.erase(id_);
  }
  // Dropped after the guard's scope has ended: this may be the last reference, and the mutex must
  // not be destroyed while the guard still holds it.
  set_.reset();
}

std::vector<std::string> held_conversations(const session::Sessions& sessions,
                                            const std::optional<session::SessionId>& left_out) {
  std::vector<std::string> held;
  for (const auto& [id, h] : sessions.map) {
    if (!h.conversation) continue;
    if (h.cells->ended.load()) {
      if (!h.cells->restarting.load()) continue;
      // Leaving out applies to ended sessions only. If S has ended and is restarting, a check with
      // S left out does not count S's conversation, so S does not block itself; if S still runs,
      // it counts even when left out.
      if (left_out && *left_out == id) continue;
    }
    held.push_back(*h.conversation);
  }
  return held;
}

void log_resume_refused(std::string_view prior, const ResumeBlock& block) {
  log::warn(kConnTarget, "resume refused: that session is already running",
            {{"prior", prior}, {"block", debug::shown(block)}});
}

asio::awaitable<std::expected<ConversationClaim, ResumeBlock>> resume_refusal(
    const state::RunnerState& state, std::string prior, bool codex, bool anyway,
    std::optional<session::SessionId> left_out) {
  if (prior.empty()) co_return ConversationClaim{};
  const auto& starting = state.starting_conversations;

  // Call with the sessions lock held; the starting set's own mutex is taken inside. An id may
  // appear twice in the result, which does not matter to a search.
  auto held_now = [&] {
    std::vector<std::string> held = held_conversations(*state.sessions, left_out);
    std::lock_guard lock(starting->mutex);
    held.insert(held.end(), starting->ids.begin(), starting->ids.end());
    return held;
  };
  std::vector<std::string> held;
  {
    auto lock = co_await state.sessions->mutex.lock();
    // This first snapshot feeds the verdict. The lock is dropped right after it, so other work on
    // the sessions does not wait for the file reads below.
    held = held_now();
  }

  list_scans::ClaudeInstanceLists claude;
  {
    auto job = [home = ombrel_claude_state::ClaudeHome{state.claude_home}, prior] {
      return list_scans::claude_instance_lists(home, prior);
    };
    auto read = co_await state.pool->try_run(std::move(job));
    // A job that gave no result leaves the lists empty, and the check goes on with what the runner
    // itself knows.
    if (read) claude = std::move(*read);
  }
  std::optional<std::uint32_t> holder;
  if (codex) {
    auto job = [home = ombrel_codex_state::CodexHome{state.codex_home}, prior] {
      return codex_live::codex_holder(home, prior);
    };
    auto found = co_await state.pool->try_run(std::move(job));
    // The lookup may also run and find nobody; then `holder` stays empty, just as when it did not
    // run.
    if (found) holder = *found;
  }

  auto block = resume_guard::resume_block(prior, held, claude.live, holder, claude.foreign);
  // All the conditions are needed: the block is of kind Elsewhere, the foreign record was not
  // found alive, and the user asked for it. An Owned block is thus never lifted by `anyway`.
  if (block && block->kind == ResumeBlock::Kind::Elsewhere && !claude.foreign_alive && anyway) {
    log::warn(kConnTarget, "resumed ANYWAY, on the user's decision: the runner could not check that refusal",
              {{"prior", prior}, {"block", debug::shown(*block)}});
    block.reset();
  }
  if (block) co_return std::unexpected(std::move(*block));

  // Passed: claim the conversation under the map's lock, where a start that
  // passed meanwhile (or a session that entered the map) is seen.
  auto lock = co_await state.sessions->mutex.lock();
  const auto again = held_now();
  // Suppose two requests for conversation c1 both pass the verdict above. The first to get the
  // lock inserts c1; the second then finds c1 in `again` and is refused as owned. The sessions
  // lock stays held from this search to the insert, so no other check can slip between them.
  if (std::ranges::find(again, prior) != again.end()) co_return std::unexpected(ResumeBlock::owned());
  {
    std::lock_guard set_lock(starting->mutex);
    starting->ids.insert(prior);
  }
  co_return ConversationClaim(starting, prior);
}

std::expected<Relaunch, spawn_resolve::SpawnDenied> resolve_same_again(
    const std::vector<config::SessionTypeDef>& catalog, std::string_view type_id, std::string_view prior,
    const std::string& cwd, const spawn_resolve::Params& params, const std::optional<std::string>& default_cwd) {
  const std::optional<std::string> folder = cwd.empty() ? std::nullopt : std::optional(cwd);
  const auto type = std::ranges::find_if(catalog, [&](const config::SessionTypeDef& t) { return t.id == type_id; });
  // Types that declare parameters go through the parameter resolver, which also yields the label
  // and the parameters actually used; the resume path below has neither and returns them empty.
  if (type != catalog.end() && !type->params.empty()) {
    auto r = spawn_resolve::resolve_spawn_with_params(catalog, type_id, folder, default_cwd, prior, params);
    if (!r) return std::unexpected(std::move(r.error()));
    return Relaunch{std::move(r->launch), true, std::move(r->label), std::move(r->params), std::string(prior)};
  }
  // The resolver takes a folder text and refuses an empty one; a session
  // that had no folder resumes without one, so it is resolved at "/" and
  // the folder taken off again.
  auto r = spawn_resolve::resolve_resume(catalog, type_id, prior, folder.value_or("/"));
  if (!r) return std::unexpected(std::move(r.error()));
  if (!folder) {
    r->cwd.reset();
    // The arguments were resolved with "/" as the folder and may contain it, so they are built
    // again from the type's templates with an empty folder. The resume arguments are preferred,
    // the plain ones used when there are none.
    r->args = config::substitute(type->resume_args ? *type->resume_args : type->args, prior, prior, "");
  }
  return Relaunch{std::move(*r), true, {}, {}, std::string(prior)};
}

asio::awaitable<std::expected<Relaunch, spawn_resolve::SpawnDenied>> resolve_again(
    const state::RunnerState& state, std::vector<config::SessionTypeDef> catalog, std::string type_id,
    std::string prior, std::string cwd, spawn_resolve::Params params, std::optional<std::string> default_cwd) {
  // Only a transcript known to be missing starts a fresh conversation: a
  // listing that failed somewhere (or a lookup that did not run) may have
  // missed it, and the conversation is kept.
  bool missing = false;
  if (type_id == "claude") {
    auto job = [home = state.claude_home, prior] {
      // Both parts must hold: an incomplete index without the transcript proves nothing, so it
      // yields false and the conversation is resumed.
      const auto index = cs::TranscriptIndex::build(cs::ClaudeHome{home});
      return index.complete && index.by_stem(prior) == nullptr;
    };
    const auto known_missing = co_await state.pool->try_run(std::move(job));
    missing = known_missing.value_or(false);
  }
  if (missing) {
    log::info(kConnTarget, "no transcript for this session id: starting a fresh conversation instead of resuming",
              {{"session_type", type_id}, {"prior", prior}});
    const std::string fresh = ombrel_config_common::Uuid::v7().to_string();
    // The return type is written out because the body returns both an unexpected value and a
    // Relaunch, from which none could be deduced.
    auto job = [catalog = std::move(catalog), type_id, cwd, default_cwd, fresh]()
        -> std::expected<Relaunch, spawn_resolve::SpawnDenied> {
      const std::optional<std::string> folder = cwd.empty() ? std::nullopt : std::optional(cwd);
      auto r = spawn_resolve::resolve_spawn(catalog, type_id, folder, default_cwd, fresh);
      if (!r) return std::unexpected(std::move(r.error()));
      // `resumed` is false here, and the session carries the resolver's resume key as its
      // conversation instead of the old `prior`.
      return Relaunch{std::move(r->launch), false, {}, {}, std::move(r->resume_key)};
    };
    co_return co_await state.pool->run(std::move(job));
  }
  auto job = [catalog = std::move(catalog), type_id, prior, cwd, params = std::move(params), default_cwd] {
    return resolve_same_again(catalog, type_id, prior, cwd, params, default_cwd);
  };
  co_return co_await state.pool->run(std::move(job));
}

bool codex_type(const std::vector<config::SessionTypeDef>& types, std::string_view type_id) {
  const auto agent = config::agent_of(types, type_id);
  return agent && *agent == "codex";
}

std::vector<LiveConversation> live_conversations(const session::Sessions& sessions) {
  std::vector<LiveConversation> out;
  for (const auto& [id, h] : sessions.map) {
    // Stricter than `held_conversations`: a session that ended is skipped even while it restarts.
    // Sessions without a conversation id are kept, since a Codex one is compared by its folder.
    if (h.cells->ended.load()) continue;
    out.push_back(LiveConversation{h.cwd, h.agent, h.conversation});
  }
  return out;
}

bool owned_here(const std::vector<LiveConversation>& live, const std::optional<std::string>& agent,
                std::string_view prior, const std::optional<std::string>& cwd) {
  if (live.empty()) return false;
  if (agent && *agent == "codex") {
    // For Codex, `prior` plays no part: without a folder nothing can match, and with one, any live
    // Codex session in the same folder counts as having the conversation.
    if (!cwd) return false;
    return std::ranges::any_of(live, [&](const LiveConversation& c) {
      return c.agent == "codex" && c.cwd && cs::same_cwd(*c.cwd, *cwd);
    });
  }
  if (prior.empty()) return false;
  return std::ranges::any_of(live, [&](const LiveConversation& c) {
    // The agents must agree as well. A live "claude" session with conversation p matches agent
    // "claude" and prior p, but not a query without an agent, which matches only sessions that
    // have none.
    if (agent) return c.agent == *agent && c.conversation && *c.conversation == prior;
    return !c.agent && c.conversation && *c.conversation == prior;
  });
}

std::optional<std::string> default_cwd_text(const state::RunnerState& state) {
  const auto browse = state.browse->load();
  if (!browse->default_cwd) return std::nullopt;
  std::string text = browse->default_cwd->string();
  if (!ombrel_config_common::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace ombrel_runner::ws::conn
