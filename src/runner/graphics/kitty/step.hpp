// The per-chunk graphics step: what the session task runs on every output
// chunk between the query filter and synchronized-output coalescing. It runs
// the graphics filter, reads the picture files the chunk named and puts them
// into the output as direct-data commands where their file commands stood,
// answers the program, and updates the kept pictures and picture sources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/uuid.hpp"
#include "runner/graphics/kitty/filter.hpp"
#include "runner/pty/bridge.hpp"

namespace ombrel_runner::kitty {

// A session task's graphics state: its id and its filter (with the read
// budget). Dropping it tells the over-budget notice still owed.
class SessionGraphics {
 public:
  SessionGraphics(SessionId session, bool pictures, Instant start = Clock::now())
      : session(session), filter(pictures, start) {}
  SessionGraphics(SessionGraphics&& other) noexcept;
  SessionGraphics& operator=(SessionGraphics&&) = delete;
  SessionGraphics(const SessionGraphics&) = delete;
  ~SessionGraphics();

  SessionId session;
  GraphicsFilter filter;
};

// The direct-data form of a picture: base64 in pieces of 4,096 characters,
// the first carrying the command's kept keys and "t=d".
std::string direct_sequences(const GraphicsCommand& command, std::string_view bytes);
// The length direct_sequences gives for `raw_length` bytes, without building.
std::uint64_t direct_length(const GraphicsCommand& command, std::uint64_t raw_length);

// Whether a kept picture of a chunk is still kept at the chunk's end.
enum class Survival : std::uint8_t { None, Lasts, DoesNotLast };

// One keep candidate of a file read: its id and the length of its sequences.
struct Candidate {
  std::uint32_t id = 0;
  std::uint64_t length = 0;
};

// Marks which kept pictures of one chunk would still be kept at its end
// (at most 16, at most 8 MiB, none over 4 MiB). `candidates[i]` is read i's.
std::vector<Survival> survival(const std::vector<ImageAction>& actions,
                               const std::vector<std::optional<Candidate>>& candidates);

// The actions with pictures that do not last turned into forgets and every
// FromRead replaced by its read's result (or dropped).
std::vector<ImageAction> lasting(std::vector<ImageAction> actions, const std::vector<Survival>& flags,
                                 std::vector<std::optional<ImageAction>> results);

// Joins answers into writes of at most 4,096 bytes (an answer longer than
// that is a write of its own); empty answers are skipped.
std::vector<std::string> join_answers(const std::vector<std::string>& answers);

// The step. `chunk` must stay alive until the step ends; the answers go to
// the program through `writer`.
boost::asio::awaitable<std::string> step_graphics(SessionGraphics& graphics, std::string_view chunk,
                                                  pty::ControlSender& writer);

// Forgets the session's kept pictures and picture sources.
void forget_pictures(const SessionId& session);

}  // namespace ombrel_runner::kitty
