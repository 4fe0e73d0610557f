// The state of one session task and the steps its branches and commands
// run. Internal to the session: the task (task.cpp) owns one Session, the
// output path (output.cpp) and the views (attach.cpp) are its methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/frame.hpp"
#include "runner/diag.hpp"
#include "runner/session/ring.hpp"
#include "runner/session/attention.hpp"
#include "runner/session/graphics_seam.hpp"
#include "runner/session/query.hpp"
#include "runner/session/task.hpp"
#include "runner/session/sync_frame.hpp"
#include "runner/session/vt.hpp"

namespace ombrel_runner::session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::size_t kReplyWriteMax = 4096;
inline constexpr auto kEchoWindow = std::chrono::milliseconds(250);
inline constexpr auto kCursorSettle = std::chrono::milliseconds(500);
inline constexpr auto kRedrawSettle = std::chrono::milliseconds(200);
// Input waiting for a program that does not read it, beyond which more
// input is dropped: a large paste fits whole, a stuck program cannot make
// the runner hold without bound.
inline constexpr std::size_t kInputBacklog = 4 * 1024 * 1024;

// Bells, notifications and titles in the output, across chunk borders.
class OscScanner {
 public:
  struct Signal {
    enum class Kind : std::uint8_t { Bell, Title, Notify };
    Kind kind;
    std::string text;
    std::uint32_t osc = 0;
  };
  void scan(std::string_view chunk, std::vector<Signal>& out);

 private:
  enum class Phase : std::uint8_t { Ground, Escape, Number, Payload, PayloadEscape };
  void end_sequence(std::vector<Signal>& out);
  Phase phase_ = Phase::Ground;
  std::uint32_t number_ = 0;
  bool interesting_ = false;
  std::string payload_;
};

inline constexpr std::size_t kOscPayloadMax = 512;

// The OSC probe's lines for one chunk: (osc, term, payload) of every
// terminated sequence, stopping at the first one without a terminator.
struct ProbedOsc {
  std::string osc;
  std::string term;
  std::string payload;
};
std::vector<ProbedOsc> probe_osc(std::string_view chunk);

// Cuts reply pieces into writes of at most 4,096 bytes.
std::vector<std::string> gather_replies(const std::vector<std::string_view>& replies);

struct View {
  ViewId id;
  std::optional<std::uint64_t> client_load;
  std::string label;
  std::optional<std::string> client_tab;
  ws::conn::ViewQueue queue;
  Size size;
  ViewKind kind = ViewKind::Cli;
  ViewAccess access = ViewAccess::Rw;
};

// Clamped to 1..1000 each way.
Size clamp_size(Size s);

class Session final : public attention::Outlet {
 public:
  explicit Session(TaskInputs inputs);
  ~Session() override;
  boost::asio::awaitable<void> run();

  // --- output path ---
  boost::asio::awaitable<void> on_chunk(Chunk chunk);
  void show(const Chunk& piece);  // Vt::feed, then publish_output
  void publish_output(Chunk bytes);
  boost::asio::awaitable<void> write_replies(const std::vector<std::string_view>& replies);
  void on_output_end();
  void on_exit(std::optional<pty::ExitStatus> status);
  void check_cursor();

  // --- events ---
  void publish_event(const std::string& text) override;
  void send_to(View& view, const std::string& text);
  void signal() override;
  void runner_event(std::string text);
  void set_activity(Activity a) override;
  Activity activity() const override;

  // --- views and sizes ---
  boost::asio::awaitable<void> attach(cmd::Attach& c);
  boost::asio::awaitable<void> detach(const ViewId& id);
  boost::asio::awaitable<void> resize(const cmd::Resize& c);
  boost::asio::awaitable<void> claim_size(const ViewId& id);
  boost::asio::awaitable<void> redraw();
  boost::asio::awaitable<void> settle();
  boost::asio::awaitable<void> apply_effective_size();
  std::vector<ViewInfo> view_list() const;
  void send_presence(const ViewId* skip);

  // --- commands ---
  boost::asio::awaitable<void> command(SessionCommand c);
  boost::asio::awaitable<void> input(std::string bytes);

  // --- the state ---
  SessionId id;
  std::string id_hex;
  ring::RingBuffer ring;
  vt::Vt vt;
  std::optional<diag::RawDump> dump;
  OscScanner osc;
  query::QueryFilter query;
  graphics::SessionGraphics graphics;
  sync_frame::SyncCoalescer coalescer;
  std::unordered_map<ViewId, View> views;
  std::optional<ViewId> size_owner;
  Size effective{80, 24};
  std::optional<std::int32_t> exit_code;

  bool exited = false;
  bool output_open = true;
  // While set, events reach full view queues too (the end of the session).
  bool keeping_end = false;
  bool cursor_visible = true;  // as published

  Instant last_input;
  std::optional<Instant> settle_at;
  struct CursorTimer {
    bool value;
    Instant start;
  };
  std::optional<CursorTimer> cursor_timer;

  // Channels and cells.
  pty::PtyOutput output;
  pty::ControlSender control;
  std::shared_ptr<pty::Killer> signals;
  // Input dropped since the program stopped reading it.
  struct Dropped {
    std::uint64_t frames = 0;
    std::uint64_t bytes = 0;
  } dropped;
  std::shared_ptr<pty::ExitWatch> exit_watch;
  std::shared_ptr<Doorbell> bell;
  TaskEnds ends;
  std::shared_ptr<SessionCells> cells;
  Changes changes;
  Events events;
  // The activity state and the unread alert.
  attention::Judgement judge;
};

}  // namespace ombrel_runner::session
