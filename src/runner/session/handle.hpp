// A live session as the rest of the runner reaches it: its fixed identity,
// the cells it shares with its task and the other tasks that watch it, and
// the numbered commands of its queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/async/oneshot.hpp"
#include "common/async/queue.hpp"
#include "common/async/watch.hpp"
#include "connector/wire.hpp"
#include "runner/session/context.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/pty/launch_record.hpp"
#include "runner/session/types.hpp"
#include "runner/session/view_queue.hpp"

namespace ombrel_runner::session {

namespace async = ombrel_config_common::async;
using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// Wall-clock milliseconds since the epoch, never below 1.
std::uint64_t epoch_ms_now();

// --- commands ---------------------------------------------------------------

namespace cmd {
struct Attach {  // 0 without a since-sequence, 1 with one
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> client_load;
  std::string label;
  std::optional<std::string> client_tab;
  ws::conn::ViewQueue queue;
  async::OneshotSender<AttachAnswer> reply;
  Size size;
  ViewKind kind = ViewKind::Cli;
  ViewAccess access = ViewAccess::Rw;
  std::uint8_t mode = 0;
};
struct Detach {  // 2
  ViewId view_id;
};
struct Input {  // 3
  std::string bytes;
};
struct Resize {  // 4
  ViewId view_id;
  std::uint16_t cols = 0, rows = 0;
  std::uint8_t mode = 0;
};
struct TurnReport {  // 5
  std::chrono::nanoseconds period{};
  std::uint8_t flag = 0;
  std::uint8_t verdict = 0;
};
struct ClaimSize {  // 6
  ViewId view_id;
};
struct Seen {};  // 7
struct GetSize {  // 8
  async::OneshotSender<Size> reply;
};
struct Mute {  // 9
  bool on = false;
};
struct Redraw {};  // 10
struct Rename {    // 11
  std::string name;
};
struct End {  // 14
  async::OneshotSender<bool> reply;
};
struct CancelEnd {};  // 15
struct Stop {};       // 16
struct Quit {};       // 17
}  // namespace cmd

using SessionCommand = std::variant<cmd::Attach, cmd::Detach, cmd::Input, cmd::Resize, cmd::TurnReport, cmd::ClaimSize,
                                    cmd::Seen, cmd::GetSize, cmd::Mute, cmd::Redraw, cmd::Rename, cmd::End,
                                    cmd::CancelEnd, cmd::Stop, cmd::Quit>;

// The command's number (0 to 17; 12 and 13 unused).
std::uint8_t command_number(const SessionCommand& command);
// What the task receives for a closed queue.
inline constexpr std::uint8_t kClosedCommand = 18;

inline constexpr std::size_t kCommandSlots = 256;

// The sending end of a session's command queue, shared by every clone of its
// handle. When the last one goes the queue closes and the task is woken to
// notice.
class CommandLine {
 public:
  CommandLine(async::QueueSender<SessionCommand> tx, std::shared_ptr<Doorbell> bell)
      : tx_(std::move(tx)), bell_(std::move(bell)) {}
  ~CommandLine() {
    tx_.reset();
    if (bell_) bell_->ring();
  }
  // Waits for a slot; false when the queue is closed (the command is dropped).
  boost::asio::awaitable<bool> send(SessionCommand command);

 private:
  async::QueueSender<SessionCommand> tx_;
  std::shared_ptr<Doorbell> bell_;
};

// --- shared cells -----------------------------------------------------------

struct RestartPlan {
  MonoTime planned_at;
  std::string why;
  std::chrono::nanoseconds delay{};
};

struct RestartState {
  MonoTime last_input;
  std::optional<MonoTime> waiting_since;
  std::optional<RestartPlan> plan;
  std::optional<std::vector<std::string>> put_off;
  std::optional<std::pair<std::uint64_t, std::string>> restarted;
};

// A session link's report: its last `state` line and the agent session id
// the link introduced itself with. The counts in it belong to that agent
// session only: after a /clear they say nothing of the new one.
struct LinkReport {
  ombrel_connector::wire::State state;
  std::string agent_session_id;
};

struct AgentReport {
  ombrel_connector::wire::State state;
  std::string agent_session_id;
  MonoTime stored_at;
};

struct KeptAlert {
  std::uint64_t since = 0;
  bool quiet = false;
  friend bool operator==(const KeptAlert&, const KeptAlert&) = default;
};

// The cells a session shares; every holder sees a write at once.
struct SessionCells {
  std::mutex agent_name_mutex;
  std::string agent_name;
  std::mutex agent_report_mutex;
  std::optional<AgentReport> agent_report;
  std::mutex compact_at_mutex;
  std::optional<std::uint8_t> compact_at;
  std::mutex mail_mutex;
  std::uint8_t mail = 2;
  std::mutex restart_mutex;
  RestartState restart;
  std::mutex kept_alert_mutex;
  KeptAlert kept_alert;
  std::atomic<std::uint64_t> alert_since{0};
  std::atomic<bool> alert_quiet{false};
  async::WatchReceiver<std::string> user_name;
  async::WatchReceiver<std::string> title;
  async::WatchReceiver<Activity> activity;
  std::atomic<bool> ended{false};
  std::atomic<bool> starting{false};
  std::atomic<bool> restarting{false};
  std::atomic<bool> muted{false};
  std::atomic<std::uint64_t> last_interrupt{0};
  std::atomic<bool> monitor_hold{false};
  std::atomic<std::uint64_t> last_bus_delivery{0};
  // Set by the agent monitor: the agent waits for the user, and when its
  // conversation was last compacted (ms since the epoch, 0 never).
  std::atomic<bool> waiting{false};
  std::atomic<std::uint64_t> compacted_at_ms{0};
};

// --- the handle -------------------------------------------------------------

class SessionHandle {
 public:
  // Identity and launch: fixed once the handle is published.
  SessionId session_id;
  std::string session_type;
  std::optional<std::string> agent;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> params;
  LaunchRecord launch;
  context::Launch context;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> proc_start_us;
  std::uint64_t started_at_ms = 1;
  // The SHA-256 of the session's bus credential (64 lower-case hex digits);
  // the credential itself is never kept.
  std::optional<std::string> bus_credential;
  // The session counts as a Claude Code agent session for the bus.
  bool claude_mark = false;
  // The bus is withheld from the session (its agent was not connected).
  bool bus_withheld = false;
  // A Codex session started with the bus's MCP server in its arguments.
  bool mcp_at_start = false;
  bool own_history = false;
  bool bus_args_added = false;
  bool start_mark = false;
  std::uint8_t older_plugins = 0;
  std::uint8_t list_mark = 0;
  std::optional<std::string> conversation;
  std::optional<std::pair<std::string, std::uint32_t>> process_start_token;
  std::string further_text;

  std::shared_ptr<SessionCells> cells;
  std::shared_ptr<CommandLine> commands;

  // Accessors: none waits for more than its cell's lock.
  std::string agent_name() const;
  void set_agent_name(std::string_view name) const;
  std::optional<ombrel_connector::wire::State> agent_report() const;
  std::optional<LinkReport> link_report() const;
  void set_agent_report(std::optional<ombrel_connector::wire::State> report,
                        std::string agent_session_id = {}) const;
  bool is_compacting() const;
  std::optional<std::uint8_t> compact_at() const;
  void set_compact_at(bool present, std::uint8_t percent) const;
  std::uint8_t mail() const;
  void set_mail(std::uint8_t value) const;
  std::string user_name() const;
  std::string title() const;
  Activity activity() const;
  KeptAlert kept_alert() const;
  bool plan_restart(std::string why, std::chrono::nanoseconds delay, std::chrono::nanoseconds min_quiet) const;
  bool unplan_restart() const;
  std::optional<std::pair<std::string, std::chrono::nanoseconds>> restart_planned() const;
  void put_restart_off(std::vector<std::string> plugins) const;
  bool restart_put_off(const std::vector<std::string>& plugins) const;
  void restarted_by_runner(std::string why) const;
  std::optional<std::pair<std::uint64_t, std::string>> restarted_by_itself() const;
  std::optional<std::chrono::nanoseconds> waited() const;
  std::chrono::nanoseconds no_input() const;

  // Command senders: each waits for a slot in the queue.
  boost::asio::awaitable<std::optional<AttachAnswer>> attach(cmd::Attach command) const;
  boost::asio::awaitable<void> detach(ViewId view) const;
  boost::asio::awaitable<void> input(std::string bytes) const;
  boost::asio::awaitable<void> resize(ViewId view, std::uint16_t cols, std::uint16_t rows, std::uint8_t mode) const;
  boost::asio::awaitable<void> turn_report(std::chrono::nanoseconds period, std::uint8_t flag,
                                           std::uint8_t verdict) const;
  boost::asio::awaitable<void> claim_size(ViewId view) const;
  boost::asio::awaitable<void> seen() const;
  boost::asio::awaitable<std::optional<Size>> size() const;
  boost::asio::awaitable<void> mute(bool on) const;
  boost::asio::awaitable<void> redraw() const;
  boost::asio::awaitable<void> rename(std::string name) const;
  boost::asio::awaitable<bool> end_and_wait() const;
  boost::asio::awaitable<void> cancel_end() const;
  boost::asio::awaitable<void> stop() const;
  boost::asio::awaitable<bool> quit() const;
};

// The ends of a new handle's cells that its task keeps: the receiving end of
// the command queue and the writing ends of the three broadcast cells.
struct TaskEnds {
  async::QueueReceiver<SessionCommand> commands;
  async::WatchSender<std::string> user_name;
  async::WatchSender<std::string> title;
  async::WatchSender<Activity> activity;
};

// A handle with fresh cells and a fresh command queue whose sends ring
// `bell`.
std::pair<SessionHandle, TaskEnds> new_handle(SessionId id, std::shared_ptr<Doorbell> bell, Activity initial);

// The restart state operations of the session task.
// Notes input now; true when a plan or a restart mark was cleared.
bool note_input(SessionCells& cells);
void set_waiting(SessionCells& cells, bool waiting);

}  // namespace ombrel_runner::session
