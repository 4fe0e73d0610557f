// The message bus engine: one shared handle per runner, built once at start
// and kept for the life of the process. It owns the registry behind one lock
// and everything around it: the handles the runner gives it (session table,
// settings and consent cells, plugin links, client signals), the caches that
// keep saving and publishing cheap, and the small tables of sessions.
//
// Aliases used elsewhere for the same operations: `reconcile` is also called
// "sync_mailboxes", `handle` "serve_call" and `act` "agent_call".
//
// Locks. The registry lock is held for one registry operation at a time and
// never across a file write, an event send, a link write or a wait. Nestings
// go one way only: the saved text, then the registry; the published view,
// then the registry; the session table, then the MCP-up table. Every other
// table is locked alone. Mutations are kept exception-safe, so no lock is
// ever refused because an earlier holder threw.
//
// Tasks the bus spawns hold a strong handle made from its weak handle to
// itself; a task that finds the bus gone does not start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/async/broadcast.hpp"
#include "common/async/oneshot.hpp"
#include "connector/answer.hpp"
#include "connector/bus_call.hpp"
#include "proto/bus_view.hpp"
#include "proto/event.hpp"
#include "runner/bus/codex.hpp"
#include "runner/bus/ids.hpp"
#include "runner/bus/mail_links.hpp"
#include "runner/bus/provider_handoff.hpp"
#include "runner/bus/providers.hpp"
#include "runner/bus/model/expiry.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/registry.hpp"
#include "runner/bus/view_fit.hpp"
#include "runner/launch/config.hpp"
#include "runner/launch/runner_settings.hpp"
#include "runner/session/changes.hpp"
#include "runner/session/sessions.hpp"
#include "runner/swap_cell.hpp"

namespace ombrel_runner::bus {

inline constexpr std::string_view kLogTarget = "ombrel_runner::bus";

using SessionId = ombrel_proto::SessionId;
using ombrel_proto::Chain;
using ombrel_proto::Sender;

// The waits of the bus. Tests shorten them instead of sleeping.
struct BusTimings {
  std::chrono::milliseconds debounce{300};          // after a burst of monitor notices
  std::chrono::milliseconds not_taken{10'000};      // a written mail must be taken within this
  std::chrono::milliseconds codex_limit{30'000};    // one Codex queue command at most
  std::chrono::milliseconds codex_pause{1'500};     // before a run again after the daemon's refusal
  std::chrono::milliseconds provider_wait{10'000};  // a connected provider's answer
  std::chrono::milliseconds withdrawal_wait{3'000}; // a plugin's answer to a withdrawal
  std::uint64_t denial_window_ms = 10'000;          // refusals reported per window
  std::uint32_t denials_per_window = 20;
  friend bool operator==(const BusTimings&, const BusTimings&) = default;
};

// What the runner's start hands the bus.
struct BusStart {
  std::shared_ptr<session::Sessions> sessions;
  std::filesystem::path claude_home;
  std::filesystem::path codex_home;
  // Client signals: every text sent here reaches every client connection.
  ombrel_config_common::async::BroadcastSender<std::string> signals;
  std::shared_ptr<SwapCell<runner_settings::BusRules>> settings;
  std::shared_ptr<SwapCell<runner_settings::ConnectedSet>> consent;
  std::shared_ptr<SwapCell<std::vector<config::SessionTypeDef>>> session_types;
  std::shared_ptr<MailLinks> links;  // none: the endpoint serves no links
  // Blocking file reads (the live Claude Code instances); none: they run on
  // the calling thread.
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool;
  std::optional<std::filesystem::path> bus_file;
  std::optional<std::filesystem::path> socket_path;
  std::chrono::milliseconds tick_period{10'000};
  // The agent monitor's change channel: with it, the start spawns the tick.
  std::optional<session::Changes> changes;
  BusTimings timings;
  // The clock; none: `now_ms`.
  std::function<std::uint64_t()> clock;
  // Programs handed the messages to their "pv-" address (none in the
  // desktop edition).
  std::vector<ProviderProgram> provider_programs;
};

// What the bus reads of one live agent session.
struct SessionFacts {
  std::optional<std::uint64_t> proc_start_us;
  std::string program;
  std::optional<std::string> cwd;
  std::optional<std::string> thread;
  std::optional<std::uint32_t> pid;
  // A Claude Code session's own process (from its start token, when known)
  // and the agent's conversation id: how its messaging peer is found.
  std::optional<std::int32_t> agent_pid;
  std::optional<std::string> conversation;
  bool codex = false;
  bool coming_up = false;
};
using LiveFacts = std::unordered_map<SessionId, SessionFacts>;

// One reading of the session table.
struct SessionsRead {
  std::vector<model::LiveSession> records;
  LiveFacts facts;
  // Every session in the runner's table, agent or not.
  std::unordered_set<SessionId> running;
};

// The answer of one plugin-link call, once it is known; read and written
// under the call-reference table's lock only.
using CallAnswer = std::optional<nlohmann::json>;

// Whether `caller` is the session's process or one of its descendants: at
// most 64 lookups up the table, each parent started no later than its child;
// a recorded start time that no longer matches means the pid was reused.
// With an empty table only the pids are compared.
bool under_session(const std::unordered_map<std::int32_t, std::int32_t>& parents,
                   const std::function<std::optional<std::uint64_t>(std::int32_t)>& start_of,
                   std::int32_t session_pid, std::optional<std::uint64_t> recorded_start, std::int32_t caller);

class Bus : public std::enable_shared_from_this<Bus> {
 public:
  // The registry under its lock; the guard releases it.
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> lock, model::Registry& r) : lock_(std::move(lock)), r_(&r) {}
    model::Registry& operator*() const { return *r_; }
    model::Registry* operator->() const { return r_; }
    void unlock() { lock_.unlock(); }

   private:
    std::unique_lock<std::mutex> lock_;
    model::Registry* r_;
  };

  // Loads the bus file (when there is one) and builds the bus; writes no
  // file itself: the first commit does.
  static std::shared_ptr<Bus> start(boost::asio::any_io_executor ex, BusStart options);

  Guard registry();
  // Saves and publishes what changed; call after every change of bus state,
  // with the registry released.
  void commit();
  void publish(const ombrel_proto::Event& event);
  // The bus view and a copy of the user's log, after a reconcile.
  boost::asio::awaitable<std::pair<ombrel_proto::BusState, std::vector<ombrel_proto::BusMessage>>> state_view();

  // Mailboxes and live sessions ("sync_mailboxes").
  boost::asio::awaitable<LiveFacts> reconcile();
  boost::asio::awaitable<SessionsRead> sessions();
  void restarting(const SessionId& id);
  bool connected(std::string_view kind) const;

  // A new credential for a session about to start: appends OMBREL_BUS (the
  // socket path, "#" and 32 hex digits) to `env` and gives the SHA-256 of
  // the credential as 64 lower-case hex digits; none without a socket.
  std::optional<std::string> issue_credential(std::vector<std::pair<std::string, std::string>>& env) const;

  // Receipts to a sender (only sessions get them).
  void tell_undelivered(const model::Undelivered& record);
  void tell_undelivered(const Sender& from, std::string_view msg_id, std::string_view to, const Chain& chain,
                        std::uint8_t kind, std::uint64_t number = 0);
  void tell_delivered(const Sender& from, std::string_view msg_id, std::string_view to, const Chain& chain);
  void send_receipt(const Sender& from, std::string text, Chain chain);

  // Sending: decides the message, delivers it by its recipient, answers the
  // sender, notes what concerns the user in the user's log, saves.
  // `connection`: a provider sender's link connection number, else 0.
  // `msg_id`: the id the message takes, made here when none is given (the
  // user's system message names its own, to find its log entry by it).
  boost::asio::awaitable<ombrel_connector::bus::Answer> send(Sender from, std::optional<Chain> chain,
                                                             std::string to, std::string text, const LiveFacts& facts,
                                                             std::optional<std::string> re,
                                                             std::uint64_t connection, bool asks_always,
                                                             ombrel_proto::BusLevel level,
                                                             std::optional<std::string> msg_id = std::nullopt);
  // A refused message: logged, and reported to clients as `bus_denied`, at
  // most `denials_per_window` per window and the rest merged with a count.
  void denied(const Sender& from, std::string_view to, std::string_view reason);
  // Publishes the merged refusals once their window has passed.
  void flush_denied();
  // (address, name) of a party, for answers, logs and mail texts.
  std::pair<std::string, std::string> party_id(std::string_view id);
  std::pair<std::string, std::string> party(const Sender& sender);

  // Delivery over plugin links.
  std::optional<std::string> mailbox_id(const SessionId& session);
  // Appends to the queue and, on success, flushes; does not save.
  std::optional<std::uint32_t> enqueue_and_flush(const std::string& mailbox, const SessionId& session,
                                                 model::Queued message);
  void flush_link(const std::string& mailbox, const SessionId& session);
  void mail_taken(const SessionId& session, std::string_view msg_id);
  void mail_brief(const SessionId& session, std::string_view msg_id);
  void mail_done(const SessionId& session, std::string_view msg_id, bool ok);
  void mail_withdrawn(const SessionId& session, std::string_view msg_id, bool withdrawn);
  void link_up(const SessionId& session, const std::string& owner);
  void link_down(const SessionId& session);
  void delivered_over_link(const std::string& mailbox, const SessionId& session, std::string_view msg_id,
                           std::string_view path);
  // The mailboxes whose session holds a link with mail open.
  std::set<std::string, std::less<>> linked_mailboxes();

  // Bus calls from sessions ("serve_call"): one version-3 line and the
  // connection's peer pid, to one answer.
  boost::asio::awaitable<ombrel_connector::bus::Answer> handle(std::string line, std::optional<pid_t> pid);
  // Agent operations ("agent_call") for the caller's mailbox. `chain` is
  // present (possibly empty) for plugin-link calls, absent for version-3
  // calls; the texts that point at the reference card follow it.
  boost::asio::awaitable<ombrel_connector::bus::Answer> act(std::optional<Chain> chain,
                                                            ombrel_connector::bus::Req req, std::string caller,
                                                            const LiveFacts& facts);
  // Call references of plugin-link calls. The link task records each call
  // of a session (at most 64 kept, the oldest dropped first), puts its
  // answer once known, and forgets the session when its link ends.
  std::shared_ptr<CallAnswer> record_call(const SessionId& session, std::string ref);
  void answer_call(const std::shared_ptr<CallAnswer>& cell, nlohmann::json answer);
  void forget_calls(const SessionId& session);
  // For a status request naming a recorded call that is still running: the
  // state "running"; otherwise none.
  std::optional<ombrel_connector::bus::Answer> call_status(const SessionId& session,
                                                           const ombrel_connector::bus::Req& req);
  // A status request naming a recorded call that sent a message becomes the
  // status of that message; any other request is returned as it is.
  ombrel_connector::bus::Req by_ref(const SessionId& session, ombrel_connector::bus::Req req);

  // The directory for a caller, name suggestions and the reference cards.
  std::vector<ombrel_connector::bus::BusListEntry> list(std::string_view caller, std::uint64_t now,
                                                        const std::map<std::string, std::string>& native);
  std::vector<ombrel_connector::bus::BusSuggestion> suggest(std::string_view wanted);
  std::optional<std::string> lang(std::string_view stone, bool tool);

  // Delivery to Codex sessions: runs `codex queue` (no lock held) and, on
  // success, marks the newest sent note of the message delivered.
  boost::asio::awaitable<std::expected<void, deliver::NotHanded>> queue_to_codex(const SessionFacts& facts,
                                                                                 std::string text,
                                                                                 deliver::CodexSender sender,
                                                                                 std::string msg_id);
  deliver::CodexSender codex_sender(const Sender& from);
  // Hands waiting mail and held lines to the sessions that can take them
  // now (the tick's second step).
  boost::asio::awaitable<void> flush(const LiveFacts& facts);
  // One pass of the tick task.
  boost::asio::awaitable<void> pass();
  // --- Questions to the user (asks.cpp) ---------------------------------
  // Takes the question with that id out of the list and saves; none when
  // there is none (answered already, or it lapsed).
  std::optional<model::Ask> take_ask(std::string_view id);
  // Puts a question back at the end of the list, keeping its time (so its
  // lapse does not move); saves.
  void put_back(model::Ask ask);
  // Tells the asker what became of its question (only a session hears it).
  void tell_ask(const model::Ask& ask, bool approved, std::string_view reason);
  // Whether every message of a provider to this mailbox must be put to the
  // user: false only for a Claude Code session's mailbox.
  bool asks_always(std::string_view mailbox);
  // Carries out the user's answer to a taken question about a message:
  // lets the message through (allow) or drops it, saves, sends the sender
  // its receipt; none, or a text for the user.
  boost::asio::awaitable<std::optional<std::string>> answer_message(model::Ask ask, bool allow);

  // --- Hand-off to providers (provider_handoff.cpp) ----------------------
  // Hands a message to a provider, a program or a connected one, and waits
  // for the outcome: none when handed (the sent note is marked delivered),
  // else the reason. Callers save.
  boost::asio::awaitable<std::optional<std::string>> to_provider(std::string address, Sender from,
                                                                 std::string text, std::string msg_id,
                                                                 std::optional<std::string> re);
  // Kept for callers that name the hand-off this way.
  boost::asio::awaitable<std::optional<std::string>> hand_to_provider(std::string address, Sender from,
                                                                      std::string text, std::string msg_id,
                                                                      std::optional<std::string> re) {
    return to_provider(std::move(address), std::move(from), std::move(text), std::move(msg_id), std::move(re));
  }
  // A connected provider's `mailDone`: ends the hand-off waiting on that
  // message, only when it was written to that provider's connection `conn`.
  void provider_mail_done(std::string_view address, std::uint64_t conn, std::string_view msg_id, bool ok);

  // --- Connected providers (providers.cpp) -------------------------------
  // The user's operations: a credential (shown once), or the refusal.
  std::expected<std::string, std::string> host_provider_add(const std::string& name, const std::string& description,
                                                            std::optional<std::uint32_t> max_per_hour);
  std::expected<std::string, std::string> host_provider_renew(const std::string& name);
  std::expected<void, std::string> host_provider_remove(const std::string& name);
  // Rebuilds the registry's provider parties from the programs and the store.
  void refresh_providers();
  // A provider's hello on the endpoint: its address, or the refusal. On
  // acceptance the `welcome` line is written to `conn` here.
  std::expected<std::string, std::string> provider_take(std::string_view name, std::string_view credential,
                                                        ProviderConn conn);
  // Writes `end` with the reason, stops the connection, ends its waiters.
  void drop_provider_conn(std::string_view address, const ProviderConn& conn, std::string_view reason);
  // The end of a provider's connection `conn`; nothing when a newer one
  // replaced it.
  void provider_down(std::string_view address, std::uint64_t conn);
  // Whether `conn` is the provider's current connection.
  bool provider_current(std::string_view address, std::uint64_t conn);
  // Whether one more call of the provider fits its minute (12).
  bool provider_call_counted(std::string_view address);
  // The provider link's call records (reference, answer once known), each
  // kept 10 minutes, at most 64 per provider; forgotten on renew and remove.
  std::shared_ptr<CallAnswer> record_provider_call(std::string_view address, std::string ref);
  std::shared_ptr<CallAnswer> provider_call(std::string_view address, std::string_view ref);
  // A copy of the connected store's list.
  std::vector<connected::Def> connected_providers();

  // The tick task: a pass at once, then one per period and one after each
  // burst of change notices. Runs for the life of the process.
  static boost::asio::awaitable<void> tick(std::shared_ptr<Bus> bus, session::ChangeReceiver changes);

  // The clock.
  std::uint64_t now() const { return clock_ ? clock_() : now_ms(); }
  const BusTimings& timings() const { return timings_; }
  const std::optional<std::filesystem::path>& bus_file() const { return bus_file_; }
  const std::optional<std::filesystem::path>& socket_path() const { return socket_path_; }
  const std::shared_ptr<MailLinks>& links() const { return links_; }
  boost::asio::any_io_executor executor() const { return ex_; }

  // Session id to the time of its latest "mcp_up" call.
  void note_mcp_up(const SessionId& id, std::uint64_t at);

  // --- the user's requests from the client connection (host.cpp,
  // system_message.cpp) ---------------------------------------------------
  // Takes an offline mailbox off the bus; its undelivered messages are
  // answered "the recipient left the bus". Nothing, or the registry's text.
  std::optional<std::string> host_remove(std::string_view mailbox);
  // Cancels the user's message while it waits in a queue; saves when it did.
  bool cancel_queued(std::string_view msg_id);
  // The user's cancel of a message: from its queue, or withdrawn from the
  // plugin that holds it (one withdrawal of a message at a time, answered
  // within the withdrawal wait). Nothing, or the refusal text.
  boost::asio::awaitable<std::optional<std::string>> host_cancel(std::string msg_id);
  // A named system message from the user to a mailbox: the user's log entry
  // of the sent message, or the refusal text.
  boost::asio::awaitable<std::expected<ombrel_proto::BusMessage, std::string>> system_message(
      std::string to, std::string template_name, ombrel_proto::BusLevel level);
  // The runner-wide mail default of the current settings.
  bool mail_default() const;

  Bus(boost::asio::any_io_executor ex, BusStart options, model::Registry registry);

 private:
  struct Denials {
    std::uint64_t window_start = 0;
    std::uint32_t sent_in_window = 0;
    std::map<std::tuple<std::string, std::string, std::string>, ombrel_proto::BusDenied> merged;
  };
  struct Withdrawal {
    std::string mailbox;
    std::shared_ptr<ombrel_config_common::async::OneshotSender<bool>> reply;
  };

  void watch_taken(std::string mailbox, std::string msg_id, std::uint64_t written_at);
  ombrel_connector::wire::Mail mail_line(const model::Queued& message, bool takes_whole);
  void fail_never_up(const std::string& mailbox);
  void fail_no_consent();
  // The Claude Code peer reference of each online mailbox whose session is
  // a live Claude Code session with one.
  boost::asio::awaitable<std::map<std::string, std::string>> native_refs(const LiveFacts& facts);
  boost::asio::awaitable<void> receipt_task(std::string mailbox, std::string text, Chain chain);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<session::Sessions> sessions_;
  std::filesystem::path claude_home_;
  std::filesystem::path codex_home_;
  ombrel_config_common::async::BroadcastSender<std::string> signals_;
  std::shared_ptr<SwapCell<runner_settings::BusRules>> settings_;
  std::shared_ptr<SwapCell<runner_settings::ConnectedSet>> consent_;
  std::shared_ptr<SwapCell<std::vector<config::SessionTypeDef>>> session_types_;
  std::shared_ptr<MailLinks> links_;
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool_;
  std::optional<std::filesystem::path> bus_file_;
  std::optional<std::filesystem::path> socket_path_;
  std::chrono::milliseconds tick_period_;
  BusTimings timings_;
  std::function<std::uint64_t()> clock_;

  std::mutex registry_mutex_;
  model::Registry registry_;
  std::mutex saved_mutex_;
  std::string saved_;
  std::mutex view_mutex_;
  std::string view_;
  LeftOut view_left_out_;  // what the published view had to leave out
  std::mutex mcp_mutex_;
  std::unordered_map<SessionId, std::uint64_t> mcp_up_;
  std::mutex coming_up_mutex_;
  std::map<std::string, SessionId> coming_up_;
  std::mutex restarting_mutex_;
  std::set<SessionId> restarting_;
  std::mutex denials_mutex_;
  Denials denials_;
  std::mutex withdrawals_mutex_;
  std::map<std::string, Withdrawal> withdrawals_;
  struct CallRef {
    std::string ref;
    std::shared_ptr<CallAnswer> answer;
  };
  std::mutex calls_mutex_;
  std::unordered_map<SessionId, std::deque<CallRef>> calls_;

  // --- Providers. Lock order: the store before the windows or the
  // connections; the registry before the connections (send path); the
  // connections before the waiters.
  struct ProviderWaiter {
    std::string address;
    std::uint64_t conn = 0;
    std::uint64_t serial = 0;  // which hand-off of the message waits
    std::shared_ptr<ombrel_config_common::async::OneshotSender<bool>> reply;
  };
  struct ProviderCall {
    std::string ref;
    std::chrono::steady_clock::time_point at;
    std::shared_ptr<CallAnswer> answer;
  };
  boost::asio::awaitable<std::optional<std::string>> to_connected(std::string address, std::string name,
                                                                  provider::From from, std::string text,
                                                                  std::string msg_id, std::optional<std::string> re,
                                                                  std::uint64_t at);
  // Renew and remove, after the store changed: ends the connection,
  // forgets the provider's waiting items and call records.
  void revoke_provider(const std::string& address, std::optional<ProviderConn> current);
  std::vector<ProviderProgram> provider_programs_;
  std::mutex store_mutex_;
  connected::Store store_;
  std::mutex windows_mutex_;
  std::map<std::string, ProviderWindows, std::less<>> windows_;
  std::mutex provider_conns_mutex_;
  std::map<std::string, ProviderConn, std::less<>> provider_conns_;
  std::mutex provider_waiters_mutex_;
  std::map<std::string, ProviderWaiter, std::less<>> provider_waiters_;
  std::uint64_t waiter_serial_ = 0;  // under the waiters' lock
  std::mutex provider_calls_mutex_;
  std::map<std::string, std::deque<ProviderCall>, std::less<>> provider_calls_;

  friend class BusTestAccess;
};

}  // namespace ombrel_runner::bus
