// A session's copy of its terminal screen: feeds output into the screen
// model, carries out the erase-scrollback sequence (ESC[3J) the model
// ignores by rebuilding the model from its own screen output, shields the
// session from failures inside the model, and writes the snapshot a newly
// attached view is sent: as much recent history as the frame allows, then
// the live screen.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "termscreen/parser.hpp"

namespace ombrel_runner::vt {

inline constexpr std::size_t kScrollback = 1000;
// A snapshot's base64 fits one frame as `snapshot_b64`.
inline constexpr std::size_t kSnapshotCeiling = 47601;
inline constexpr std::size_t kLinkFreeRetryAt = 47594;

class Vt {
 public:
  Vt(std::uint16_t cols, std::uint16_t rows);

  // Feeds output at the session's effective size (used only to rebuild the
  // model after a failure).
  void feed(std::string_view bytes, std::uint16_t cols, std::uint16_t rows);
  void set_size(std::uint16_t cols, std::uint16_t rows);
  // What a view attaching with a blank terminal is sent: the history that
  // fits, the main screen under the alternate one, the live screen and the
  // input modes.
  std::string snapshot();
  // The live screen and input modes alone, for views that already hold the
  // history and the main screen (a repaint after a resize).
  std::string repaint();

  std::string label;

  const termscreen::screen::Screen& screen() const { return parser_->screen(); }
  bool alternate() const;
  bool cursor_hidden() const;
  std::size_t scrollback_lines() const;

 private:
  void feed_guarded(std::string_view bytes, std::uint16_t cols, std::uint16_t rows);
  void rebuild();
  std::string write_snapshot(bool whole);

  std::unique_ptr<termscreen::parser::Parser> parser_;
  std::string carry_;
};

// One history row as the snapshot writes it: all its cells, also when it is
// wider than the screen is now.
std::string render_row(const termscreen::row::Row& row, const termscreen::links::Links& links);

}  // namespace ombrel_runner::vt
