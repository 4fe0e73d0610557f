// The terminal graphics filter of one session: finds the kitty graphics
// commands (APC strings whose first byte is "G") in the output, across chunk
// borders, and decides for each whether it passes on to the screen copy and
// the views, is answered by the runner, names a file to read, or changes the
// pictures kept for the session.
//
// It follows the kitty graphics protocol with these deliberate differences:
//   - only the keys it needs are parsed (a, d, i, m, O, q, S, t); every other
//     key is carried along untouched;
//   - files (t=f, t=t) are never passed on: the runner reads them and sends
//     the bytes on as direct data; shared memory (t=s) is refused;
//   - a chunked transmission over 4 MiB, or silent for more than 10 s, is
//     cut off with the protocol's own end-and-delete sequences;
//   - CAN or SUB inside a command drops the command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/graphics/kitty/budget.hpp"
#include "runner/graphics/kitty/limits.hpp"
#include "runner/graphics/kitty/memory.hpp"

namespace ombrel_runner::kitty {

enum class Medium : std::uint8_t { Direct, FileLike, Unknown };

// The parsed control data of one complete command.
struct GraphicsCommand {
  std::optional<std::uint64_t> size;  // S
  std::string rest;                   // the kept pieces, joined with ","
  std::optional<std::uint32_t> id;    // i
  std::uint64_t offset = 0;           // O
  std::optional<char> action;         // a
  std::optional<char> del;            // d
  Medium medium = Medium::Direct;     // t
  char medium_letter = 0;
  bool more = false;        // m
  std::uint8_t quiet = 0;   // q, 0 to 2
};

// Parses a command's control data (the body up to its first ";"). None when
// the command must be dropped.
std::optional<GraphicsCommand> parse_control(std::string_view control);

// One file the graphics step must read.
struct FileRead {
  GraphicsCommand command;
  std::uint64_t position = 0;  // where in the passed bytes its picture goes
  bool query = false;
  char letter = 'f';           // 'f' or 't'
  std::string path;            // absolute
};

// A note of the file a picture was read from, for opening it later.
struct SourceNote {
  std::array<std::uint8_t, 32> digest{};
  std::string path;
  friend bool operator==(const SourceNote&, const SourceNote&) = default;
};

struct GraphicsOutcome {
  bool notice = false;
  std::uint64_t unsaid = 0;
  std::string passed;
  std::vector<std::string> answers;
  std::vector<ImageAction> actions;
  std::vector<FileRead> reads;
  std::vector<SourceNote> notes;
};

// The answer the program gets for a command, when it asked for one:
// ESC "_Gi=<id>;<message>" ST.
std::optional<std::string> answer(const GraphicsCommand& command, std::string_view message);

inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kNotRead = "EBADF:not read";

// A chunked direct-data transmission in progress.
struct PendingTransfer {
  std::string bytes;  // every command of it so far, each complete
  std::optional<std::uint32_t> id;
  Instant last;
  bool aborted = false;
};

class GraphicsFilter {
 public:
  GraphicsFilter(bool pictures, Instant start, PictureLimits limits = kPictureLimits)
      : budget(start), limits_(limits), pictures_(pictures), started_(start) {}

  // Runs one chunk through the filter; `now` is the instant the graphics
  // step began.
  GraphicsOutcome feed(std::string_view chunk, Instant now);

  bool pictures() const { return pictures_; }
  bool has_pending() const { return pending_.has_value(); }

  ReadBudget budget;

 private:
  enum class State : std::uint8_t { Ground, Escape, StringStart, Command, CommandEscape };

  void remove_pending(GraphicsOutcome& out);
  void abort(std::optional<std::uint32_t> id, GraphicsOutcome& out);
  void handle(GraphicsOutcome& out, Instant now);
  void continuation(const GraphicsCommand& cmd, GraphicsOutcome& out, Instant now);
  void direct(const GraphicsCommand& cmd, GraphicsOutcome& out, Instant now);
  void file_media(const GraphicsCommand& cmd, GraphicsOutcome& out);

  PictureLimits limits_;
  bool pictures_;
  std::string command_;
  State state_ = State::Ground;
  bool skipping_ = false;
  Instant started_;
  std::optional<PendingTransfer> pending_;
};

}  // namespace ombrel_runner::kitty
