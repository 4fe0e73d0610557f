/*
 * Admits plugin connections to agent sessions and routes lines to them through byte-limited writer
 * queues. An introduction first settles which session and agent the peer belongs to, then
 * registers the link, queues the welcome line, and only after that turns on settings and mail.
 * Later operations compare the connection number with the registered entry, so a connection that
 * was replaced can no longer store reports or end its successor's link. The sessions lock is taken
 * before the links mutex, and the bus is called with neither held. Separate tables let repeated
 * calls of one reference share a single answer slot.
 */
#include "runner/endpoint/link/links.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "connector/line_debug.hpp"
#include "connector/lines.hpp"
#include "platform/proc_linux.hpp"
#include "platform/proc_start.hpp"
#include "runner/bus/bus.hpp"
#include "runner/endpoint/link/verify.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint::link {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
namespace wire = ombrel_connector::wire;

namespace {

constexpr std::chrono::seconds kIntroductionWait{3};
// With a 3 second wait and 250 ms steps, an undecided introduction pauses about 12 times at most,
// fewer when the checks themselves take long.
constexpr std::chrono::milliseconds kIntroductionStep{250};
constexpr std::size_t kRecentCalls = 64;
constexpr std::uint64_t kRecentCallAgeMs = 600'000;

bool has(const std::vector<std::string>& caps, std::string_view word) {
  return std::find(caps.begin(), caps.end(), word) != caps.end();
}

}  // namespace

// --- writer queue -------------------------------------------------------------

bool LineSender::push(const wire::Line& line) const { return push_text(wire::to_line(line)); }

bool LineSender::push_text(std::string text) const {
  // A default-built or reset sender has neither queue nor box and refuses lines just as one past
  // its limit does.
  if (!queue_ || !box_ || box_->over.load()) return false;
  const std::size_t size = text.size();
  // The bytes are reserved before queueing, so senders on several threads cannot each pass the
  // check on the same free space. The limit itself is allowed: with 8,388,600 bytes queued, a line
  // of 8 bytes brings the count to 8,388,608 and passes, while one of 9 is refused and its
  // reservation taken back.
  if (box_->bytes.fetch_add(size) + size > kWriterBytesMax) {
    box_->bytes.fetch_sub(size);
    // The exchange lets just the first sender to pass the limit close the queue and send the kick;
    // later pushes already stop at the flag.
    if (!box_->over.exchange(true)) {
      queue_.close();
      box_->kick.try_send('k');
    }
    return false;
  }
  // A closed queue takes nothing, so the reservation must be undone. The size was saved earlier
  // because the text has been moved from by now.
  if (queue_.try_send(std::move(text)) != async::TrySend::sent) {
    box_->bytes.fetch_sub(size);
    return false;
  }
  return true;
}

WriterQueue make_writer_queue() {
  // The line queue has no practical limit on the number of lines; the byte count in the outbox
  // bounds it instead. The kick queue needs one place, since one item is enough to end the link.
  auto [tx, rx] = async::make_queue<std::string>(static_cast<std::size_t>(-1));
  auto [ktx, krx] = async::make_queue<char>(1);
  auto box = std::make_shared<Outbox>();
  box->kick = std::move(ktx);
  return WriterQueue{LineSender(std::move(tx), std::move(box)), std::move(rx), std::move(krx)};
}

// The size must be the line's length as push_text counted it. A larger figure would wrap the
// unsigned count and make later pushes look over the limit.
void written(Outbox& box, std::size_t size) { box.bytes.fetch_sub(size); }

// --- small pieces ---------------------------------------------------------------

std::string owner_of(std::int32_t pid, std::optional<std::uint64_t> start) {
  // For example, pid 4321 with start 1700000000000000 gives "4321:1700000000000000". A reused pid
  // gets another start and so another key.
  return start ? fmt::format("{}:{}", pid, *start) : fmt::format("{}:-", pid);
}

wire::Welcome closing_line(std::string reason) { return wire::Welcome::refusal(std::move(reason)); }

std::string settings_line(std::optional<std::uint8_t> percent) {
  return wire::to_line(wire::Line(std::in_place_index<wire::kSettings>, wire::Settings{percent}));
}

// Uses the boot clock, which also counts time spent suspended, so the result compares with process
// start ticks. At 100 ticks a second one tick is 10,000,000 ns: 12.345 s gives 1200 + 34 = 1234,
// the rest being cut off.
std::optional<std::uint64_t> boot_ticks_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
         static_cast<std::uint64_t>(ts.tv_nsec) / (1'000'000'000ULL / static_cast<std::uint64_t>(hz));
}

CallSlot::CallSlot() {
  auto [tx, rx] = async::make_watch<std::optional<Filled>>(std::nullopt);
  fill = std::move(tx);
  filled = std::move(rx);
}

// --- the registry -----------------------------------------------------------------

Links::Links(std::shared_ptr<session::Sessions> sessions_map, session::Changes change_signal,
             std::filesystem::path claude, std::optional<std::filesystem::path> connector_path)
    : connector(std::move(connector_path)),
      claude_home(std::move(claude)),
      sessions(std::move(sessions_map)),
      changes(std::move(change_signal)) {}

Links::Links() : Links(session::new_sessions(), session::new_changes(), {}, std::nullopt) {}

void Links::set_bus_once(std::weak_ptr<bus::Bus> bus) {
  std::lock_guard lock(bus_mutex_);
  if (bus_set_) return;
  bus_ = std::move(bus);
  bus_set_ = true;
}

std::shared_ptr<bus::Bus> Links::bus() const {
  std::lock_guard lock(bus_mutex_);
  // Gives null both before a bus is set and after it is destroyed, so callers must test the
  // result. The returned pointer keeps the bus alive while they use it.
  return bus_.lock();
}

std::optional<std::string> Links::mail_owner(const session::SessionId& session) const {
  std::lock_guard lock(mutex);
  auto it = links.find(session);
  if (it == links.end() || !it->second.mail) return std::nullopt;
  return owner_of(it->second.pid, it->second.start);
}

bool Links::takes_whole(const session::SessionId& session) const {
  std::lock_guard lock(mutex);
  auto it = links.find(session);
  return it != links.end() && it->second.mail && it->second.whole;
}

bool Links::send_mail(const session::SessionId& session, const wire::Mail& mail) {
  std::lock_guard lock(mutex);
  auto it = links.find(session);
  if (it == links.end() || !it->second.mail) return false;
  // True means the line was queued, not that the plugin has read it. Pushing under the mutex keeps
  // the entry from being replaced between the check and the push.
  return it->second.writer.push(wire::Line(std::in_place_index<wire::kMail>, mail));
}

bool Links::withdraw(const session::SessionId& session, std::string_view id) {
  std::lock_guard lock(mutex);
  auto it = links.find(session);
  // A withdrawal goes out only to a link that was granted whole messages as well as mail.
  if (it == links.end() || !it->second.mail || !it->second.whole) return false;
  return it->second.writer.push(wire::Line(std::in_place_index<wire::kMailWithdraw>, wire::MailId{std::string(id)}));
}

std::optional<session::SessionId> Links::mail_session(std::uint64_t conn,
                                                      const std::optional<Introduced>& introduced) const {
  if (!introduced) return std::nullopt;
  std::lock_guard lock(mutex);
  auto it = links.find(introduced->session);
  // After a takeover the old connection still carries its introduction, but the entry has the new
  // number, so it no longer answers for the mail.
  if (it == links.end() || it->second.conn != conn || !it->second.mail) return std::nullopt;
  return introduced->session;
}

// New entries start with mail off, and welcome calls this after queueing the welcome line, so no
// mail can come before that line.
bool Links::open_mail(const session::SessionId& session, std::uint64_t conn, bool whole) {
  std::lock_guard lock(mutex);
  auto it = links.find(session);
  if (it == links.end() || it->second.conn != conn) return false;
  it->second.mail = true;
  it->second.whole = whole;
  return true;
}

asio::awaitable<void> Links::release_session(std::uint64_t conn, std::optional<Introduced>& introduced) {
  if (!introduced) co_return;
  const session::SessionId id = introduced->session;
  // The id is copied before the reset destroys it. Forgetting the introduction ahead of the first
  // wait makes a repeated call return at once.
  introduced.reset();
  bool released = false;
  bool had_mail = false;
  {
    auto guard = co_await sessions->mutex.lock();
    std::lock_guard lock(mutex);
    auto it = links.find(id);
    // When another connection has taken the session over, its entry and agent report must stay, so
    // nothing is removed or signalled.
    if (it != links.end() && it->second.conn == conn) {
      had_mail = it->second.mail;
      links.erase(it);
      released = true;
      if (auto s = sessions->map.find(id); s != sessions->map.end()) s->second.set_agent_report(std::nullopt);
    }
  }
  if (!released) co_return;
  // The bus is told only after both locks are released, as it may ask this registry back and the
  // mutex is not recursive.
  if (had_mail) {
    if (auto b = bus()) b->link_down(id);
  }
  changes.send(0);
}

// The report is dropped, with false returned, when the connection lost its entry or the session
// has left the map.
asio::awaitable<bool> Links::store_report(std::uint64_t conn, const Introduced& introduced, wire::State state) {
  bool stored = false;
  {
    auto guard = co_await sessions->mutex.lock();
    std::lock_guard lock(mutex);
    auto it = links.find(introduced.session);
    if (it != links.end() && it->second.conn == conn) {
      if (auto s = sessions->map.find(introduced.session); s != sessions->map.end()) {
        s->second.set_agent_report(std::move(state), introduced.session_id);
        stored = true;
      }
    }
  }
  if (stored) changes.send(0);
  co_return stored;
}

asio::awaitable<std::expected<void, std::string>> Links::send_compact_at(session::Sessions& map, session::SessionId id,
                                                                          std::optional<std::uint8_t> percent) {
  auto guard = co_await map.mutex.lock();
  auto it = map.map.find(id);
  if (it == map.map.end()) co_return std::unexpected(std::string("unknown session"));
  it->second.set_compact_at(percent.has_value(), percent.value_or(0));
  const auto stored = it->second.compact_at();
  {
    std::lock_guard lock(mutex);
    auto link = links.find(id);
    // The settings flag stays off until the introduction has queued its welcome line. A change
    // made before that is not lost: the introduction reads the stored threshold itself.
    if (link != links.end() && link->second.settings) link->second.writer.push_text(settings_line(stored));
  }
  {
    // Remembers a cleared threshold, so a plugin introduced later gets an explicit null line.
    // Setting a threshold again removes the mark.
    std::lock_guard lock(settings_off_mutex);
    if (stored)
      settings_off.erase(id);
    else
      settings_off.insert(id);
  }
  co_return std::expected<void, std::string>{};
}

namespace {

// Forgets the calls 10 minutes old or older.
template <class Recent>
void forget_old(std::deque<Recent>& kept, std::uint64_t now_ms) {
  // A call stamped later than now counts as age 0, which avoids unsigned wraparound. A call at
  // 1,000,000 is kept at 1,599,999 and dropped at 1,600,000.
  std::erase_if(kept, [&](const Recent& c) { return (now_ms > c.at_ms ? now_ms - c.at_ms : 0) >= kRecentCallAgeMs; });
}

// A new slot for `ref` at the end, the oldest dropped to keep at most 64.
template <class Recent>
std::shared_ptr<CallSlot> append_slot(std::deque<Recent>& kept, const std::string& ref, std::uint64_t now_ms) {
  while (kept.size() >= kRecentCalls) kept.pop_front();
  // The slot is shared, so callers already waiting on it keep it even after its entry is dropped
  // from the deque.
  auto slot = std::make_shared<CallSlot>();
  kept.push_back(Recent{ref, slot, now_ms});
  return slot;
}

}  // namespace

std::pair<std::shared_ptr<CallSlot>, bool> Links::call_slot(const session::SessionId& session, const std::string& ref,
                                                           std::uint64_t now_ms) {
  // Search and insertion happen under one lock, so of two simultaneous calls with the same
  // reference just one is told to compute. A hit does not refresh the time: age counts from the
  // first call.
  std::lock_guard lock(calls_mutex_);
  auto& kept = calls_[session];
  forget_old(kept, now_ms);
  for (const auto& c : kept)
    if (c.ref == ref) return {c.slot, false};
  return {append_slot(kept, ref, now_ms), true};
}

void Links::sessions_ended(const std::unordered_set<session::SessionId>& running) {
  std::lock_guard lock(calls_mutex_);
  std::erase_if(calls_, [&](const auto& entry) { return !running.contains(entry.first); });
}

std::pair<std::shared_ptr<CallSlot>, bool> Links::provider_call_slot(const std::string& provider,
                                                                    const std::string& ref, std::uint64_t now_ms,
                                                                    bool known) {
  std::lock_guard lock(calls_mutex_);
  auto& kept = provider_calls_[provider];
  forget_old(kept, now_ms);
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->ref != ref) continue;
    // A call still being worked out is shared even before the bus records
    // it; an answered one only while the bus still knows it.
    if (known || !it->slot->filled.get()) return {it->slot, false};
    // Erasing invalidates the iterator, so the loop must end here; a fresh slot is then appended
    // and reported as new.
    kept.erase(it);
    break;
  }
  return {append_slot(kept, ref, now_ms), true};
}

std::optional<std::string> Links::provider_call_msg(const std::string& provider, const std::string& ref,
                                                    std::uint64_t now_ms) {
  std::lock_guard lock(calls_mutex_);
  // Looks up with find, as the index operator would add an empty deque for an unknown provider.
  auto it = provider_calls_.find(provider);
  if (it == provider_calls_.end()) return std::nullopt;
  forget_old(it->second, now_ms);
  for (const auto& c : it->second) {
    if (c.ref != ref) continue;
    const auto filled = c.slot->filled.get();
    if (!filled || !filled->value.is_object()) return std::nullopt;
    const auto id = filled->value.find("msg_id");
    if (id == filled->value.end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
  }
  return std::nullopt;
}

// --- the introduction ----------------------------------------------------------------

asio::awaitable<std::expected<Introduced, Links::Refusal>> Links::welcome(const wire::Hello& hello,
                                                                           std::optional<pid_t> pid,
                                                                           std::uint64_t conn, LineSender writer,
                                                                           std::optional<std::uint64_t> accepted_ticks) {
  using Out = std::expected<Introduced, Refusal>;
  constexpr std::string_view kWhoConnected = "cannot tell which process connected";
  if (!pid || *pid <= 0) co_return Out(std::unexpect, Refusal{std::string(kWhoConnected)});
  // Without a pidfd the peer's pid may already name another process: the
  // process must have started no later than the connection was accepted.
  if (accepted_ticks) {
    // A start one tick after the accept still passes: with 5000 accepted, 5001 is taken and 5002
    // refused. A process whose stat cannot be read is refused too.
    const auto stat = ombrel_platform::proc::read_stat(*pid);
    if (!stat || stat->start_ticks > *accepted_ticks + 1)
      co_return Out(std::unexpect, Refusal{std::string(kWhoConnected)});
  }

  const auto deadline = std::chrono::steady_clock::now() + kIntroductionWait;
  auto ex = co_await asio::this_coro::executor;
  verify::Verified verified;
  for (;;) {
    // The list is rebuilt each round, so a session that starts or gets its pid during the wait can
    // still match. Pids above INT32_MAX are left out because the cast would change them.
    std::vector<std::pair<session::SessionId, std::int32_t>> live;
    {
      auto guard = co_await sessions->mutex.lock();
      for (const auto& [id, h] : sessions->map) {
        if (h.cells && h.cells->ended.load()) continue;
        if (!h.pid || *h.pid > static_cast<std::uint32_t>(INT32_MAX)) continue;
        live.emplace_back(id, static_cast<std::int32_t>(*h.pid));
      }
    }
    const std::int32_t peer = *pid;
    // The job owns copies of its inputs, so it can run on another thread without the sessions
    // lock.
    auto job = [peer, home = claude_home, live = std::move(live), connector_path = connector,
                claimed = hello.session_id]() mutable {
      auto facts = verify::gather(peer, home, std::move(live), connector_path);
      return verify::judge(facts, peer, claimed);
    };
    auto verdict = co_await async::BlockingPool::try_run(pool.get(), std::move(job));
    if (!verdict) co_return Out(std::unexpect, Refusal{verdict.error().message});
    if (auto* v = std::get_if<verify::Verified>(&*verdict)) {
      verified = *v;
      break;
    }
    if (auto* r = std::get_if<verify::Refused>(&*verdict)) co_return Out(std::unexpect, Refusal{r->reason});
    const auto& not_yet = std::get<verify::NotYet>(*verdict);
    // The deadline is tested after the verdict, so at least one check is made. This refusal alone
    // is marked for retry.
    if (std::chrono::steady_clock::now() >= deadline) co_return Out(std::unexpect, Refusal{not_yet.reason, true});
    asio::steady_timer pause(ex, kIntroductionStep);
    co_await pause.async_wait(asio::use_awaitable);
  }

  const session::SessionId id = verified.session;
  const std::int32_t agent = verified.agent_pid;
  const auto start = ombrel_platform::process_start_us(agent);
  const bool checked = verified.start_checked;

  // Mail: a bus with Claude Code connected, a session still in the map, a
  // verified agent and a plugin that asks for it.
  auto the_bus = bus();
  // The checks may have taken seconds, so the session is looked up again; without it the link gets
  // no mail.
  bool in_map = false;
  {
    auto guard = co_await sessions->mutex.lock();
    in_map = sessions->map.contains(id);
  }
  const bool mail = the_bus && the_bus->connected("claude") && in_map && checked && has(hello.caps, "mail");
  const bool whole = mail && has(hello.caps, "urgWhole");

  // Register; a link held by another connection is taken over only when
  // its agent is this one, or when it is gone (its recorded start no
  // longer matches).
  bool took_over = false;
  {
    auto guard = co_await sessions->mutex.lock();
    std::lock_guard lock(mutex);
    auto it = links.find(id);
    if (it != links.end() && it->second.conn != conn) {
      const LinkEntry& old = it->second;
      const bool same = old.pid == agent && old.start == start;
      bool gone = false;
      // A recorded start that differs from the current one means the old agent ended, even if its
      // pid now belongs to another process.
      if (old.start) gone = ombrel_platform::process_start_us(old.pid) != old.start;
      if (!same && !gone) co_return Out(std::unexpect, Refusal{"the session has another connection"});
      // The old plugin must be told before insert_or_assign below overwrites the entry that `old`
      // refers to, and its writer with it.
      old.writer.push(wire::Line(std::in_place_index<wire::kEnd>, wire::End{"replaced"}));
      if (auto s = sessions->map.find(id); s != sessions->map.end()) s->second.set_agent_report(std::nullopt);
      took_over = true;
    }
    links.insert_or_assign(id, LinkEntry{start, writer, conn, agent, false, false, false});
  }
  if (took_over) changes.send(0);

  // Answers with the granted words only. A hello with "mail", "state", "urgWhole" and an unknown
  // word gets "state", "mail", "urgWhole" when mail is allowed, and just "state" when it is not.
  std::vector<std::string> caps;
  for (const auto& c : hello.caps)
    if (c == "settings" || c == "state") caps.push_back(c);
  if (mail) {
    caps.emplace_back("mail");
    if (whole) caps.emplace_back("urgWhole");
  }
  const bool settings = has(caps, "settings");
  const wire::Identity identity = checked ? wire::Identity::Verified : wire::Identity::Claimed;
  log::info(kLinkTarget, "link: session connected",
            {{"conn", conn},
             {"session", id.to_string()},
             {"session_id", hello.session_id},
             {"identity", ombrel_config_common::debug::shown(identity)},
             {"mail", mail},
             {"whole", whole},
             {"settings", settings},
             {"version", hello.version}});
  wire::Welcome welcomed;
  welcomed.accepted = true;
  welcomed.identity = identity;
  welcomed.caps = std::move(caps);
  writer.push(wire::Line(std::in_place_index<wire::kWelcome>, std::move(welcomed)));

  if (settings) {
    // The sessions lock orders this step against send_compact_at: a change made earlier is read
    // here, and a later one finds the settings flag on and pushes its own line.
    auto guard = co_await sessions->mutex.lock();
    std::lock_guard lock(mutex);
    auto it = links.find(id);
    auto s = sessions->map.find(id);
    if (it != links.end() && it->second.conn == conn) {
      it->second.settings = true;
      const auto threshold = s != sessions->map.end() ? s->second.compact_at() : std::nullopt;
      if (threshold) {
        it->second.writer.push_text(settings_line(threshold));
      } else {
        std::lock_guard off(settings_off_mutex);
        // Erasing both tests and uses up the mark, so the null line is sent once. A session with
        // neither threshold nor mark gets no settings line.
        if (settings_off.erase(id) > 0) it->second.writer.push_text(settings_line(std::nullopt));
      }
    }
  }

  // If another connection took the session over meanwhile, open_mail fails and the bus hears
  // nothing of this link.
  if (mail && the_bus && open_mail(id, conn, whole)) the_bus->link_up(id, owner_of(agent, start));
  co_return Introduced{hello.session_id, id};
}

}  // namespace ombrel_runner::endpoint::link
