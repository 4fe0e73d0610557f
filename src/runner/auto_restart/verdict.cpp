#include "runner/auto_restart/verdict.hpp"

#include <exception>

#include "runner/plugins/plugins.hpp"

namespace ombrel_runner::auto_restart {

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;
using K = Hold::Kind;

// Rungs 1 to 10; none when all pass.
std::optional<Hold> cheap_hold(const RestartFacts& f) {
  if (!f.updater_on) return Hold::of(K::Off);
  if (f.older_plugins == 0) return Hold::of(K::NotOutdated);
  if (f.ended) return Hold::of(K::Ended);
  if (!f.conversation) return Hold::of(K::NoConversation);
  if (f.tried) return Hold::of(K::Tried);
  if (f.restart_put_off) return Hold::of(K::PutOff);
  if (!f.waited || !f.waiting) return Hold::of(K::NotWaiting);
  // Whole seconds: 299.9 s still holds.
  if (duration_cast<seconds>(*f.waited) < kLeastQuiet) return Hold::of(K::WaitedShort);
  if (duration_cast<seconds>(f.no_input) < kLeastQuiet) return Hold::of(K::InputLately);
  if (!f.proc_stamp) return Hold::of(K::NotFollowed);
  return std::nullopt;
}

}  // namespace

bool passes_cheap(const RestartFacts& facts) { return !cheap_hold(facts).has_value(); }

std::optional<Hold> decide(const RestartFacts& f) {
  if (auto hold = cheap_hold(f)) return hold;
  // Claude Code's record of this process must show it idle in this conversation.
  if (!f.claude_record) return Hold::no_record(f.claude_record.error());
  const auto& record = *f.claude_record;
  if (record.proc_start != *f.proc_stamp) return Hold::of(K::AnotherProcess);
  if (record.session_id != *f.conversation) return Hold::of(K::AnotherConversation);
  if (!record.idle) return Hold::of(K::NotIdle);
  if (record.bridged) return Hold::of(K::RemoteControl);
  // The updater plugin's note must be fresh, this conversation's, newer than
  // the first one seen, and say the session is free. Its age is exact: 150 s passes.
  if (!f.note) return Hold::no_word(f.note.error());
  const auto& note = *f.note;
  if (note.age > kOldestWord) return Hold::of(K::OldWord);
  if (note.session != *f.conversation) return Hold::of(K::AnothersWord);
  if (!f.first_note_n || note.n <= *f.first_note_n) return Hold::of(K::Unproven);
  if (!note.free) return Hold::taken(note.why);
  return std::nullopt;
}

boost::asio::awaitable<RestartFacts> facts_of(const WatchedSession& watched, const session::SessionHandle& handle) {
  // What the caller knows: the plugins, the put-off restart, the process stamp.
  CallerFacts caller;
  const auto on = watched.plugins ? watched.plugins->on() : std::vector<std::string>{};
  caller.updater_on = watched.plugins && watched.plugins->updater_on();
  caller.restart_put_off = handle.restart_put_off(on);
  if (handle.process_start_token && handle.pid && handle.process_start_token->second == *handle.pid)
    caller.proc_stamp = handle.process_start_token->first;
  // The cheap facts first, the files not read yet.
  auto facts = restart_inputs(handle, caller, watched.memory(), std::unexpected(RecordTrouble::Unread),
                              std::unexpected(NoteTrouble::Unread));
  // Files only for a session that passed every cheap rung.
  if (!passes_cheap(facts) || !watched.plugins) co_return facts;
  auto job = [home = watched.claude_home, path = watched.plugins->note_of(handle.session_id), pid = *handle.pid,
              wall = watched.clocks.wall] { return read_both(home, path, pid, wall); };
  auto read = co_await ombrel_config_common::async::BlockingPool::try_run(watched.pool.get(), std::move(job));
  if (read) {
    facts.claude_record = std::move(read->first);
    facts.note = std::move(read->second);
  } else {
    facts.claude_record = std::unexpected(RecordTrouble::Unreadable);
    facts.note = std::unexpected(NoteTrouble::Unreadable);
  }
  co_return facts;
}

boost::asio::awaitable<std::optional<Hold>> verdict_of(const WatchedSession& watched,
                                                       const session::SessionHandle& handle) {
  if (watched.runner_stops()) co_return Hold::of(K::Stopping);
  const auto facts = co_await facts_of(watched, handle);
  co_return decide(facts);
}

bool Seen::tried(const std::optional<std::string>& conversation, const std::vector<std::string>& on) const {
  if (!conversation) return false;
  if (failed.contains(*conversation)) return true;
  const auto it = restarted.find(*conversation);
  return it != restarted.end() && it->second == on;
}

bool Seen::held_anew(const session::SessionId& id, const RestartFacts& facts, const Hold& hold) {
  if (!passes_cheap(facts)) {
    holds.erase(id);
    return false;
  }
  const auto [it, fresh] = holds.try_emplace(id, hold);
  if (fresh) return true;
  if (it->second == hold) return false;
  it->second = hold;
  return true;
}

}  // namespace ombrel_runner::auto_restart
