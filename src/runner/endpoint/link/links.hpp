// The runner's registry of live plugin links.
//
// For every agent session whose plugin is connected over the local endpoint
// it keeps the link's writer, who holds the link (the agent's pid and start
// time) and what the link takes: the session's mail, whole messages, the
// compact-at setting. The message bus reaches a session's plugin only
// through it (the `MailLinks` it implements); the link connection numbers
// its connections here, asks whether a connection answers for a session's
// mail, and releases the session when its link ends; the introduction
// inserts the entries and opens the mail.
//
// Locks, always in this order and never across a wait: the sessions map,
// then `mutex` (the links), then a session handle's own cells. Nothing here
// calls into the bus while it holds `mutex`.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/blocking_pool.hpp"
#include "common/async/queue.hpp"
#include "common/async/watch.hpp"
#include "connector/line.hpp"
#include "runner/bus/mail_links.hpp"
#include "runner/session/changes.hpp"
#include "runner/session/sessions.hpp"
#include "runner/session/types.hpp"

namespace ombrel_runner::bus {
class Bus;
}

namespace ombrel_runner::endpoint::link {

inline constexpr std::string_view kLinkTarget = "ombrel_runner::endpoint::link";

// A link's writer holds at most this many bytes of lines not yet written;
// a peer that lets more pile up counts as gone: its link is kicked and
// further lines are refused as by a closed writer.
inline constexpr std::size_t kWriterBytesMax = 8 * 1024 * 1024;

// What the senders of one link's writer share: the bytes queued and the
// kick that ends the link.
struct Outbox {
  std::atomic<std::size_t> bytes{0};
  std::atomic<bool> over{false};
  // Fired (an item sent) to end the link; the connection waits on it.
  ombrel_config_common::async::QueueSender<char> kick;
};

// A sending side of a link's writer queue. Copies are further senders; the
// queue ends once every sender is gone and the writer has written what was
// queued before. Pushing never waits.
class LineSender {
 public:
  LineSender() = default;
  LineSender(ombrel_config_common::async::QueueSender<std::string> queue, std::shared_ptr<Outbox> box)
      : queue_(std::move(queue)), box_(std::move(box)) {}

  // Queues the line; false when the writer is gone or the link went over
  // its bytes (the link is then kicked).
  bool push(const ombrel_connector::wire::Line& line) const;
  bool push_text(std::string text) const;
  explicit operator bool() const { return static_cast<bool>(queue_); }
  void reset() {
    queue_.reset();
    box_.reset();
  }
  const std::shared_ptr<Outbox>& box() const { return box_; }

 private:
  mutable ombrel_config_common::async::QueueSender<std::string> queue_;
  std::shared_ptr<Outbox> box_;
};

// A new writer queue: its first sender (with a fresh outbox) and the
// writer's receiving side, which gives each line's text; the writer calls
// `written` for every line it took off.
struct WriterQueue {
  LineSender sender;
  ombrel_config_common::async::QueueReceiver<std::string> receiver;
  ombrel_config_common::async::QueueReceiver<char> kicked;
};
WriterQueue make_writer_queue();
// The writer took a line of `size` bytes off the queue.
void written(Outbox& box, std::size_t size);

// One session's link.
struct LinkEntry {
  std::optional<std::uint64_t> start;  // the agent's start, epoch µs
  LineSender writer;
  std::uint64_t conn = 0;
  std::int32_t pid = 0;  // the agent's pid
  bool mail = false;
  bool whole = false;
  bool settings = false;
};

// A connection's introduced session: the agent's own session id as the
// hello gave it, and the runner's session.
struct Introduced {
  std::string session_id;
  session::SessionId session;
};

// "pid:start", with "-" for an unknown start: the key that names which
// process holds a session's mail.
std::string owner_of(std::int32_t pid, std::optional<std::uint64_t> start);

// The body of a refusing welcome: not accepted, the text as the reason.
ombrel_connector::wire::Welcome closing_line(std::string reason);

// The `settings` line telling a plugin its session's threshold.
std::string settings_line(std::optional<std::uint8_t> percent);

// The answer a session's recent call shares with the calls of the same
// reference: empty until computed, then its value and text line.
struct CallSlot {
  struct Filled {
    nlohmann::json value;
    std::string line;
  };
  CallSlot();
  ombrel_config_common::async::WatchSender<std::optional<Filled>> fill;
  ombrel_config_common::async::WatchReceiver<std::optional<Filled>> filled;
};

class Links final : public bus::MailLinks, public std::enable_shared_from_this<Links> {
 public:
  Links(std::shared_ptr<session::Sessions> sessions, session::Changes changes, std::filesystem::path claude_home,
        std::optional<std::filesystem::path> connector);
  // Links of no runner's sessions: an empty sessions map of their own, no
  // Claude home and no connector (every introduction is refused).
  Links();

  // Read by the introduction only.
  const std::optional<std::filesystem::path> connector;
  const std::filesystem::path claude_home;
  const std::shared_ptr<session::Sessions> sessions;
  session::Changes changes;
  // Where the introduction's process checks run; none: on the caller's
  // thread.
  std::shared_ptr<ombrel_config_common::async::BlockingPool> pool;

  // The next connection number (1, 2, …; never reused).
  std::uint64_t next_conn() { return next_conn_.fetch_add(1); }

  // The bus the links report to, given once when the endpoint is joined to
  // it; a second call keeps the first bus.
  void set_bus_once(std::weak_ptr<bus::Bus> bus);
  std::shared_ptr<bus::Bus> bus() const;

  // What the bus asks.
  std::optional<std::string> mail_owner(const session::SessionId& session) const override;
  bool takes_whole(const session::SessionId& session) const override;
  bool send_mail(const session::SessionId& session, const ombrel_connector::wire::Mail& mail) override;
  bool withdraw(const session::SessionId& session, std::string_view id) override;
  // Drops the recent calls of every session not in `running`.
  void sessions_ended(const std::unordered_set<session::SessionId>& running) override;

  // The session whose mail this connection answers for: its introduced
  // session while that session's entry is the connection's and has mail.
  std::optional<session::SessionId> mail_session(std::uint64_t conn, const std::optional<Introduced>& introduced) const;
  // Turns the mail on for the connection's entry; false when the entry is
  // missing or another connection's.
  bool open_mail(const session::SessionId& session, std::uint64_t conn, bool whole);

  // The introduction of a session's plugin: the accepted session, or the
  // refusal to write before the link ends. `accepted_ticks`: when the
  // connection was accepted, in clock ticks since boot (none: unknown).
  struct Refusal {
    std::string reason;
    bool retry = false;
  };
  boost::asio::awaitable<std::expected<Introduced, Refusal>> welcome(const ombrel_connector::wire::Hello& hello,
                                                                     std::optional<pid_t> pid, std::uint64_t conn,
                                                                     LineSender writer,
                                                                     std::optional<std::uint64_t> accepted_ticks);

  // Ends the connection's hold on its introduced session (and forgets it):
  // removes the entry when it is still the connection's, clears the
  // session's agent report, tells the bus when the mail was open, and
  // sends the change signal.
  boost::asio::awaitable<void> release_session(std::uint64_t conn, std::optional<Introduced>& introduced);

  // A `state` line of the connection: stored as the session's agent report,
  // with the agent session id of the hello, when the entry is still the
  // connection's (then true, and the change signal is sent).
  boost::asio::awaitable<bool> store_report(std::uint64_t conn, const Introduced& introduced,
                                            ombrel_connector::wire::State state);

  // Stores the session's threshold and tells its link when it takes
  // settings; "unknown session" when the session is not in the map.
  boost::asio::awaitable<std::expected<void, std::string>> send_compact_at(session::Sessions& sessions,
                                                                            session::SessionId id,
                                                                            std::optional<std::uint8_t> percent);

  // The recent calls of a session: the slot a call of reference `ref` at
  // `now_ms` shares (an entry of the same reference younger than 10
  // minutes), and whether it is new (the caller then computes it).
  std::pair<std::shared_ptr<CallSlot>, bool> call_slot(const session::SessionId& session, const std::string& ref,
                                                       std::uint64_t now_ms);
  // The same for a provider's calls, keyed by the provider's id. `known`:
  // whether the bus still records the reference; an answered call the bus
  // forgot (its credential was renewed or removed since) is computed anew.
  std::pair<std::shared_ptr<CallSlot>, bool> provider_call_slot(const std::string& provider, const std::string& ref,
                                                                std::uint64_t now_ms, bool known);
  // The message id that the provider's answered call `ref` (younger than 10
  // minutes at `now_ms`) gave in its answer.
  std::optional<std::string> provider_call_msg(const std::string& provider, const std::string& ref,
                                               std::uint64_t now_ms);

  mutable std::mutex mutex;
  std::unordered_map<session::SessionId, LinkEntry> links;
  std::mutex settings_off_mutex;
  std::unordered_set<session::SessionId> settings_off;

 private:
  struct RecentCall {
    std::string ref;
    std::shared_ptr<CallSlot> slot;
    std::uint64_t at_ms = 0;
  };

  std::atomic<std::uint64_t> next_conn_{1};
  mutable std::mutex bus_mutex_;
  std::weak_ptr<bus::Bus> bus_;
  bool bus_set_ = false;
  std::mutex calls_mutex_;
  std::unordered_map<session::SessionId, std::deque<RecentCall>> calls_;
  std::unordered_map<std::string, std::deque<RecentCall>> provider_calls_;
};

// Clock ticks since boot now (the clock of a process's start in /proc).
std::optional<std::uint64_t> boot_ticks_now();

}  // namespace ombrel_runner::endpoint::link
