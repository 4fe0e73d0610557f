// xterm.js headless (the front end's own terminal) as an outside reference.
//
// 1. Snapshot: our screen's output, written into a fresh xterm.js of the same
//    size, must give the same grid, cursor and modes; a continuation written
//    to both afterwards must keep them equal.
// 2. Differential: the same bytes into both, on the core both implement
//    alike.
// Both run over random output and over a corpus of real program output
// recorded in fixtures/. When Node or the oracle's packages
// (tests/termscreen/xterm-oracle, installed by npm ci) are missing, the tests
// skip saying why, and fail in CI.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <random>
#include <sstream>

#include "skip_or_fail.hpp"
#include "temp_dir.hpp"
#include "termscreen/helpers.hpp"
#include "termscreen/parser.hpp"

namespace termscreen {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using parser::Parser;

const fs::path kOracleDir = fs::path(OMBREL_SOURCE_DIR) / "tests/termscreen/xterm-oracle";
const fs::path kFixtures = fs::path(OMBREL_SOURCE_DIR) / "tests/termscreen/fixtures";

std::string missing_oracle() {
  if (std::system("command -v node >/dev/null 2>&1") != 0) return "Node is not installed";
  if (!fs::exists(kOracleDir / "node_modules/@xterm/headless/package.json")) {
    return "xterm.js headless is not installed: run `npm ci` in tests/termscreen/xterm-oracle";
  }
  return {};
}

#define REQUIRE_ORACLE()                        \
  do {                                          \
    const auto why = missing_oracle();          \
    OMBREL_REQUIRE_REFERENCE(why.empty(), why); \
  } while (0)

std::string base64(std::string_view in) {
  static const char* const k =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

using ombrel_test::TempDir;

// One step of a case: bytes written, or a resize.
struct Step {
  std::string bytes;
  std::optional<grid::Size> resize;
  Step(std::string b) : bytes(std::move(b)) {}  // NOLINT: a step is usually bytes
  Step(const char* b) : bytes(b) {}              // NOLINT
  static Step to(std::uint16_t rows, std::uint16_t cols) {
    Step s("");
    s.resize = grid::Size{rows, cols};
    return s;
  }
};

struct OracleCase {
  std::uint16_t rows, cols;
  std::vector<Step> chunks;
  std::size_t scrollback = 0;
};

// For each case, the xterm.js state after each of its chunks, written one
// after the other into a fresh terminal. One Node process runs them all.
std::vector<std::vector<json>> xterm_states(const std::vector<OracleCase>& cases) {
  TempDir dir;
  json req = json::array();
  for (const auto& c : cases) {
    json one = {{"rows", c.rows}, {"cols", c.cols}, {"scrollback", c.scrollback}, {"chunks", json::array()}};
    for (const auto& step : c.chunks) {
      if (step.resize) {
        one["chunks"].push_back({{"resize", {step.resize->rows, step.resize->cols}}});
      } else {
        one["chunks"].push_back(base64(step.bytes));
      }
    }
    req.push_back(std::move(one));
  }
  const fs::path req_file = dir.path() / "request.json";
  std::ofstream(req_file) << req.dump();
  const std::string cmd = "node '" + (kOracleDir / "oracle.js").string() + "' state '" +
                          req_file.string() + "'";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  std::istringstream lines(out);
  std::vector<std::vector<json>> states(cases.size());
  std::size_t i = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    while (i < cases.size() && states[i].size() == cases[i].chunks.size()) ++i;
    if (i == cases.size()) break;
    states[i].push_back(json::parse(line));
  }
  return states;
}

std::string colour(const attrs::Color& c) {
  switch (c.color_kind()) {
    case attrs::ColorKind::Indexed: return "i" + std::to_string(c.v1);
    case attrs::ColorKind::Rgb:
      return "r" + std::to_string(c.v1) + "." + std::to_string(c.v2) + "." + std::to_string(c.v3);
    default: return "d";
  }
}

std::string mouse_name(screen::MouseMode m) {
  switch (m) {
    case screen::MouseMode::X10: return "x10";
    case screen::MouseMode::Normal: return "vt200";
    case screen::MouseMode::ButtonEvent: return "drag";
    case screen::MouseMode::AnyEvent: return "any";
    default: return "none";
  }
}

struct Compare {
  bool alternate = true;  // compare which buffer is shown
  bool wrapped = true;    // compare wrapped flags
  bool cursor = true;     // compare the cursor
  bool history = false;   // compare the scrollback's text (main screen only)
};

// Differences between our screen and an xterm.js state, one per line.
std::string differences(const screen::Screen& s, const json& x, Compare what) {
  std::ostringstream d;
  const auto& g = s.current_grid();
  const json& xrows = x.at("rows");
  for (std::size_t y = 0; y < g.rows.size(); ++y) {
    const auto& row = g.rows[y];
    const json& xcells = xrows[y].at("cells");
    for (std::size_t c = 0; c < row.cells.size(); ++c) {
      const auto& cell = row.cells[c];
      const json& xc = xcells[c];
      const std::string where = "(" + std::to_string(y) + "," + std::to_string(c) + ") ";
      if (cell.is_wide_continuation()) {
        if (xc[1] != 0) d << where << "continuation, xterm width " << xc[1] << "\n";
        continue;
      }
      std::string text(cell.text_view());
      std::string xtext = xc[0].get<std::string>();
      // A lone space and an empty cell look the same: overwriting the first
      // half of a wide character leaves a space here and an empty cell there.
      if (text == " ") text.clear();
      if (xtext == " ") xtext.clear();
      const int width = cell.is_wide() ? 2 : 1;
      if (xtext != text || xc[1] != width) {
        d << where << "text '" << text << "'/" << width << ", xterm '" << xc[0].get<std::string>()
          << "'/" << xc[1] << "\n";
        continue;
      }
      if (!cell.has_contents()) continue;  // colours of erased blanks are not compared
      const auto& a = cell.attrs();
      int xmode = xc[4].get<int>();
      // xterm.js reports the cells of a hyperlink as underlined.
      if (a.link != 0) xmode = (xmode & ~attrs::kUnderline) | (a.mode & attrs::kUnderline);
      if (xc[2] != colour(a.fgcolor) || xc[3] != colour(a.bgcolor) || xmode != int{a.mode}) {
        d << where << "attrs " << colour(a.fgcolor) << "/" << colour(a.bgcolor) << "/"
          << int{a.mode} << ", xterm " << xc[2].get<std::string>() << "/"
          << xc[3].get<std::string>() << "/" << xc[4] << "\n";
      }
    }
    if (what.wrapped && y + 1 < g.rows.size() && row.wrapped != xrows[y + 1].at("wrapped")) {
      d << "row " << y << " wrapped " << row.wrapped << ", xterm differs\n";
    }
  }
  if (what.cursor && (x["cursor"][0] != g.pos.row || x["cursor"][1] != g.pos.col)) {
    d << "cursor " << g.pos.row << "," << g.pos.col << ", xterm " << x["cursor"][0] << ","
      << x["cursor"][1] << "\n";
  }
  if (x["hidden"] != s.mode(screen::HIDE_CURSOR)) d << "cursor visibility\n";
  if (x["cursorKeys"] != s.mode(screen::APPLICATION_CURSOR)) d << "cursor keys mode\n";
  if (x["keypad"] != s.mode(screen::APPLICATION_KEYPAD)) d << "keypad mode\n";
  if (x["paste"] != s.mode(screen::BRACKETED_PASTE)) d << "bracketed paste\n";
  if (x["focus"] != s.mode(screen::FOCUS_REPORTING)) d << "focus reporting\n";
  if (what.history && !s.mode(screen::ALTERNATE_SCREEN)) {
    std::vector<std::string> ours;
    for (const auto& r : s.grid.scrollback) ours.push_back(testing::row_text(r));
    std::vector<std::string> theirs;
    for (const auto& h : x["history"]) {
      std::string t = h.get<std::string>();
      t.erase(t.find_last_not_of(' ') + 1);  // a written blank and an empty cell look alike
      theirs.push_back(std::move(t));
    }
    if (theirs != ours) d << "history " << json(ours).dump() << ", xterm " << x["history"].dump() << "\n";
  }
  if (x["mouse"] != mouse_name(s.mouse_protocol_mode)) d << "mouse mode\n";
  const bool sgr = s.mouse_protocol_encoding == screen::MouseEncoding::Sgr;
  if ((x["encoding"] == "SGR") != sgr) d << "mouse encoding\n";
  if (what.alternate && x["alt"] != s.mode(screen::ALTERNATE_SCREEN)) d << "alternate screen\n";
  return d.str();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Cuts a recording into pieces of about `size` bytes.
std::vector<std::string> pieces(const std::string& data, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < data.size(); i += size) out.push_back(data.substr(i, size));
  return out;
}

const char* const kCorpus[] = {"bash-prompt", "ls-color", "git-log-graph", "less", "vim", "top"};

// What is written after a snapshot: text that wraps, colours, moves.
const std::string kContinuation =
    "more text\x1b[1;33m that goes past the end of the row, and wraps\x1b[m\r\n"
    "\xe6\x97\xa5\xe6\x9c\xac e\xcc\x81\x1b[2;2H\x1b[4mx\x1b[K\x1b[24m\x1b[3Ay";

// --- 1. Snapshot ----------------------------------------------------------------

struct SnapshotCase {
  std::string label;
  std::uint16_t rows, cols;
  std::string input;
};

// Our screen after the input and its snapshot must match xterm.js fed the
// snapshot; then a rebuilt screen of ours and xterm.js must stay equal
// after the same continuation.
void check_snapshots(const std::vector<SnapshotCase>& cases) {
  std::vector<OracleCase> requests;
  std::vector<std::string> snaps;
  for (const auto& c : cases) {
    Parser ours(c.rows, c.cols, 100);
    ours.feed(c.input);
    snaps.push_back(testing::snapshot(ours.screen()));
    requests.push_back({c.rows, c.cols, {snaps.back(), kContinuation}});
  }
  const auto states = xterm_states(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(states[i].size(), 2u) << c.label;
    Parser ours(c.rows, c.cols, 100);
    ours.feed(c.input);
    // A cursor waiting to wrap at the end of a row with nothing before it
    // is rebuilt behind ESC 7 / ESC 8, and xterm.js does not restore the
    // waiting state: its cursor and what follows are not compared then.
    const bool waits_behind_save = snaps[i].find("\x1b" "7\b\x1b[X\x1b" "8") != std::string::npos;
    // The snapshot draws the current grid into xterm's main buffer; wrapped
    // flags are an internal matter of each (xterm.js marks rows it wrapped
    // even where nothing was in the last column).
    EXPECT_EQ(differences(ours.screen(), states[i][0],
                          {.alternate = false, .wrapped = false, .cursor = !waits_behind_save}),
              "")
        << c.label << "\nsnapshot: " << ::testing::PrintToString(snaps[i]);
    if (waits_behind_save) continue;
    Parser rebuilt(c.rows, c.cols, 100);
    rebuilt.feed(snaps[i]);
    rebuilt.feed(kContinuation);
    EXPECT_EQ(differences(rebuilt.screen(), states[i][1], {.alternate = false, .wrapped = false}),
              "")
        << c.label << " after the continuation\nsnapshot: " << ::testing::PrintToString(snaps[i]);
  }
}

// Random output of the sequences programs use most. Pending wrap across
// ESC 7 / ESC 8 is left out: xterm.js does not restore it.
std::string random_oracle_output(std::mt19937& rng, int count) {
  static const char* const kPieces[] = {
      "a", "bc", "hello ", "\xe6\x97\xa5", "e\xcc\x81", "\r\n", "\r", "\n", "\b",
      "\x1b[31m", "\x1b[1;42m", "\x1b[m", "\x1b[38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[4;7m",
      "\x1b[3m", "\x1b[22;24;27m", "\x1b]8;;http://a\x07", "\x1b]8;;\x07", "\x1b[H", "\x1b[2;3H",
      "\x1b[5;1H", "\x1b[A", "\x1b[2B", "\x1b[3C", "\x1b[D", "\x1b[J", "\x1b[1J", "\x1b[2J",
      "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[L", "\x1b[M", "\x1b[?25l", "\x1b[?25h",
      "\x1b[?1049h\x1b[H", "\x1b[?1049l", "\x1b[?1h", "\x1b[?2004h", "\x1b[?1002h",
      "\x1b[?1006h", "\x1b=", "\x1b>", "wxyz12345", "\x1b[4G", "\x1b[?1004h", "\x1b[?1004l"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (int i = 0; i < count; ++i) s += kPieces[pick(rng)];
  return s;
}

TEST(XtermOracle, SnapshotOfRandomOutput) {
  REQUIRE_ORACLE();
  std::mt19937 rng(2024);
  std::vector<SnapshotCase> cases;
  for (int round = 0; round < 120; ++round) {
    const auto rows = static_cast<std::uint16_t>(2 + rng() % 8);
    const auto cols = static_cast<std::uint16_t>(4 + rng() % 20);
    cases.push_back({"round " + std::to_string(round), rows, cols, random_oracle_output(rng, 60)});
  }
  check_snapshots(cases);
}

TEST(XtermOracle, SnapshotOfRecordedPrograms) {
  REQUIRE_ORACLE();
  std::vector<SnapshotCase> cases;
  for (const char* name : kCorpus) {
    const std::string data = read_file(kFixtures / (std::string(name) + ".bin"));
    ASSERT_FALSE(data.empty()) << name;
    // The whole recording, and cut at a few points along the way (inside
    // full-screen programs, while they show the alternate screen).
    for (std::size_t cut : {data.size(), data.size() / 3, data.size() / 2, data.size() * 2 / 3}) {
      cases.push_back({std::string(name) + " cut at " + std::to_string(cut), 24, 80,
                       data.substr(0, cut)});
    }
  }
  check_snapshots(cases);
}

// --- 2. Differential ---------------------------------------------------------------

struct DifferentialCase {
  std::string label;
  std::uint16_t rows, cols;
  std::vector<Step> pieces;
  // With scrollback, the history is compared too.
  std::size_t scrollback = 0;
};

std::vector<Step> as_steps(const std::vector<std::string>& pieces) {
  return {pieces.begin(), pieces.end()};
}

// Runs the same steps on both and compares after each.
void check_differentials(const std::vector<DifferentialCase>& cases) {
  std::vector<OracleCase> requests;
  for (const auto& c : cases) requests.push_back({c.rows, c.cols, c.pieces, c.scrollback});
  const auto states = xterm_states(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(states[i].size(), c.pieces.size()) << c.label;
    Parser ours(c.rows, c.cols, c.scrollback == 0 ? 100 : c.scrollback);
    for (std::size_t j = 0; j < c.pieces.size(); ++j) {
      const Step& step = c.pieces[j];
      if (step.resize) {
        ours.set_size(step.resize->rows, step.resize->cols);
      } else {
        ours.feed(step.bytes);
      }
      const std::string d = differences(ours.screen(), states[i][j],
                                        {.alternate = true, .wrapped = false, .history = c.scrollback > 0});
      EXPECT_EQ(d, "") << c.label << " after step " << j << ": "
                       << (step.resize ? "resize to " + std::to_string(step.resize->rows) + "x" +
                                             std::to_string(step.resize->cols)
                                       : ::testing::PrintToString(step.bytes));
      if (!d.empty()) break;
    }
  }
}

// Appends `piece` to `s` and feeds it to `probe`, then a carriage return
// when it left the cursor waiting to wrap: the two terminals differ there.
void append_unwrapped(std::string& s, std::string_view piece, Parser& probe) {
  s += piece;
  probe.feed(piece);
  const auto& g = probe.screen().current_grid();
  if (g.pos.col == g.size.cols) {
    s += '\r';
    probe.feed("\r");
  }
}

// Sequences both implement alike. Left out, where the two differ: HT, ECH
// and DCH at the pending-wrap column, a wide character that does not fit in
// the last column, ICH on the second half of a wide character, U+FFFD and
// C1 code points, SGR "1;2"
// and bad extended colours, the cursor after DECSTBM, ED 3, re-entering mode
// 47, resetting a mouse mode other than the one in force, resizes, and the
// sequences we do not keep.
//
// The cursor is never left at the pending-wrap column between pieces: the
// two treat that column differently (xterm.js steps back onto the last
// column for moves, line feeds and erases), so a CR follows the piece that
// leaves it there. `probe` is a screen of the same size fed the same pieces.
std::string common_core(std::mt19937& rng, int count, bool& alternate, Parser& probe) {
  static const char* const kPieces[] = {
      "a", "bcd", "hello world ", "\xe6\x97\xa5", "\xe5\xad\x97x", "e\xcc\x81", "\r", "\n",
      "\r\n", "\b", "\x1b[A", "\x1b[2B", "\x1b[3C", "\x1b[D", "\x1b[H", "\x1b[3;4H", "\x1b[2;1H",
      "\x1b[J", "\x1b[1J", "\x1b[2J", "\x1b[K", "\x1b[1K", "\x1b[2K", "\x1b[2X\r", "\x1b[@\r",
      "\x1b[2P\r", "\x1b[2;5r\x1b[3;1H\x1b[L", "\x1b[2;5r\x1b[3;1H\x1b[2M", "\x1b[r\x1b[H",
      "\x1b[31m", "\x1b[1m", "\x1b[4m", "\x1b[7m", "\x1b[3m", "\x1b[44m", "\x1b[m",
      "\x1b[?25l", "\x1b[?25h", "\x1b[?1h", "\x1b[?1l", "\x1b[?2004h", "\x1b[?2004l",
      "\x1b[?1049h\x1b[H", "\x1b[?1049l", "\x1b[?1000h", "\x1b[?1002h", "\x1b[?1003h",
      "\x1b[?1004h", "\x1b[?1004l",
      // A reset only of the mode in force: xterm.js resets any.
      "\x1b[?1000h\x1b[?1000l", "\x1b[?1002h\x1b[?1002l", "\x1b[?1003h\x1b[?1003l"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (int i = 0; i < count; ++i) {
    std::string_view piece = kPieces[pick(rng)];
    // Enter the alternate screen only from the main one and back: xterm.js
    // neither clears it nor saves the cursor again when it is entered twice.
    if (piece.starts_with("\x1b[?1049")) {
      if (alternate == (piece[7] == 'h')) continue;
      alternate = !alternate;
    }
    const auto& before = probe.screen().current_grid();
    const auto& here = before.rows[before.pos.row].cells[std::min<std::size_t>(
        before.pos.col, before.size.cols - 1)];
    // A wide character that does not fit in the last column: xterm.js
    // blanks that column before it wraps, we leave it as it is.
    if (static_cast<unsigned char>(piece[0]) >= 0xe0 && before.pos.col + 1 == before.size.cols) {
      continue;
    }
    // Inserting on the second half of a wide character: we keep the
    // character whole, xterm.js takes it apart.
    if (piece.starts_with("\x1b[@") && here.is_wide_continuation()) continue;
    append_unwrapped(s, piece, probe);
  }
  return s;
}

TEST(XtermOracle, DifferentialOnTheCommonCore) {
  REQUIRE_ORACLE();
  std::mt19937 rng(99);
  std::vector<DifferentialCase> cases;
  for (int round = 0; round < 120; ++round) {
    const auto rows = static_cast<std::uint16_t>(3 + rng() % 8);
    const auto cols = static_cast<std::uint16_t>(6 + rng() % 20);
    std::vector<std::string> in;
    bool alternate = false;
    Parser probe(rows, cols, 100);
    for (int i = 0; i < 8; ++i) in.push_back(common_core(rng, 6, alternate, probe));
    cases.push_back({"round " + std::to_string(round), rows, cols, as_steps(in)});
  }
  check_differentials(cases);
}

TEST(XtermOracle, DifferentialOnRecordedPrograms) {
  REQUIRE_ORACLE();
  std::vector<DifferentialCase> cases;
  for (const char* name : kCorpus) {
    const std::string data = read_file(kFixtures / (std::string(name) + ".bin"));
    cases.push_back({name, 24, 80, as_steps(pieces(data, 256))});
  }
  check_differentials(cases);
}

// --- 3. Resizes ---------------------------------------------------------------------

// Whether the views' terminals would rewrap text at `cols` columns: they
// reflow wrapped rows and rows longer than the screen; the model cuts them.
// `wrapped_once` stays set once a row wrapped: the model clears the flag on
// a resize, the views keep it.
bool would_reflow(const screen::Screen& s, std::uint16_t cols, bool& wrapped_once) {
  auto check = [&](const row::Row& r) {
    wrapped_once = wrapped_once || r.wrapped;
    return testing::row_text(r).size() > cols;  // ASCII-only widths suffice here
  };
  bool longer = false;
  for (const auto& r : s.grid.rows) longer = check(r) || longer;
  for (const auto& r : s.grid.scrollback) longer = check(r) || longer;
  return longer || wrapped_once;
}

// Output that scrolls and moves about, without scroll regions or a saved
// cursor beyond mode 1049 (both terminals reset or keep those differently
// on a resize), with focus reporting switched on and off. `probe` is fed
// the same; the cursor is never left waiting to wrap (see common_core).
std::string scrolling_output(std::mt19937& rng, int count, Parser& probe) {
  static const char* const kPieces[] = {
      "a", "line of text", "\r\n", "\r\n", "\r\n", "\r\nmore\r\n", "\x1b[31mred\x1b[m", "\x1b[H",
      "\x1b[3;2H", "\x1b[A", "\x1b[2B", "\x1b[K", "\x1b[J", "\x1b[2J", "\x1b[1K", "\x1b[5G",
      "\xe6\x97\xa5", "\x1b[?1004h", "\x1b[?1004l", "\x1b[?1049h\x1b[H", "\x1b[?1049l", "\x1b[30;1H"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string s;
  for (int i = 0; i < count; ++i) {
    std::string_view piece = kPieces[pick(rng)];
    const bool alternate = probe.screen().mode(screen::ALTERNATE_SCREEN);
    if (piece.starts_with("\x1b[?1049") && alternate == (piece[7] == 'h')) continue;
    append_unwrapped(s, piece, probe);
  }
  return s;
}

// Resizes between the output, on the main screen: rows freely, columns only
// where the views would not rewrap text. The alternate screen keeps its own
// rule and is repainted by the runner after a resize, so it is not resized
// here.
TEST(XtermOracle, ResizesOfTheMainScreen) {
  REQUIRE_ORACLE();
  std::mt19937 rng(7);
  std::vector<DifferentialCase> cases;
  for (int round = 0; round < 80; ++round) {
    const auto start_rows = static_cast<std::uint16_t>(3 + rng() % 8);
    const auto start_cols = static_cast<std::uint16_t>(16 + rng() % 10);
    std::uint16_t rows = start_rows, cols = start_cols;
    Parser probe(rows, cols, 40);
    std::vector<Step> steps;
    // xterm.js also marks a row wrapped when a wide character did not fit
    // at its end, and rewraps it: no column changes after one.
    bool wide = false, wrapped_once = false;
    for (int i = 0; i < 12; ++i) {
      std::string out = scrolling_output(rng, 8, probe);
      wide = wide || out.find("\xe6\x97\xa5") != std::string::npos;
      steps.emplace_back(std::move(out));
      if (probe.screen().mode(screen::ALTERNATE_SCREEN)) continue;
      rows = static_cast<std::uint16_t>(2 + rng() % 10);
      const auto wider = static_cast<std::uint16_t>(12 + rng() % 16);
      if (!would_reflow(probe.screen(), std::min(wider, cols), wrapped_once) && !wide) cols = wider;
      probe.set_size(rows, cols);
      steps.push_back(Step::to(rows, cols));
    }
    cases.push_back({"round " + std::to_string(round), start_rows, start_cols, std::move(steps), 40});
  }
  check_differentials(cases);
}

// Recorded programs with the screen made shorter and taller on the way (at
// points where they show the main screen), as a view's window changes.
TEST(XtermOracle, ResizesOfRecordedPrograms) {
  REQUIRE_ORACLE();
  std::vector<DifferentialCase> cases;
  const std::uint16_t kHeights[] = {18, 30, 12, 24};
  for (const char* name : kCorpus) {
    const std::string data = read_file(kFixtures / (std::string(name) + ".bin"));
    Parser probe(24, 80, 200);
    std::vector<Step> steps;
    std::size_t next = 0;
    for (auto& piece : pieces(data, 256)) {
      probe.feed(piece);
      steps.emplace_back(std::move(piece));
      if (steps.size() % 6 != 0 || probe.screen().mode(screen::ALTERNATE_SCREEN)) continue;
      const std::uint16_t rows = kHeights[next++ % std::size(kHeights)];
      probe.set_size(rows, 80);
      steps.push_back(Step::to(rows, 80));
    }
    cases.push_back({name, 24, 80, std::move(steps), 200});
  }
  check_differentials(cases);
}

// A snapshot taken after resizes still rebuilds the screen and its modes.
TEST(XtermOracle, SnapshotAfterResizes) {
  REQUIRE_ORACLE();
  std::vector<SnapshotCase> cases;
  for (const char* name : kCorpus) {
    const std::string data = read_file(kFixtures / (std::string(name) + ".bin"));
    // Fed in halves with a shrink between them and a grow at the end; the
    // case's input replays the same on a screen made at the final size.
    cases.push_back({std::string(name) + " resized", 20, 80, data});
  }
  std::vector<OracleCase> requests;
  std::vector<std::string> snaps;
  std::vector<std::unique_ptr<Parser>> screens;
  for (const auto& c : cases) {
    auto ours = std::make_unique<Parser>(24, 80, 100);
    ours->feed(std::string_view(c.input).substr(0, c.input.size() / 2));
    ours->set_size(14, 80);
    ours->feed(std::string_view(c.input).substr(c.input.size() / 2));
    ours->set_size(c.rows, c.cols);
    snaps.push_back(testing::snapshot(ours->screen()));
    requests.push_back({c.rows, c.cols, {snaps.back()}});
    screens.push_back(std::move(ours));
  }
  const auto states = xterm_states(requests);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(states[i].size(), 1u) << cases[i].label;
    const bool waits_behind_save = snaps[i].find("\x1b" "7\b\x1b[X\x1b" "8") != std::string::npos;
    EXPECT_EQ(differences(screens[i]->screen(), states[i][0],
                          {.alternate = false, .wrapped = false, .cursor = !waits_behind_save}),
              "")
        << cases[i].label << "\nsnapshot: " << ::testing::PrintToString(snaps[i]);
  }
}

}  // namespace
}  // namespace termscreen

#undef REQUIRE_ORACLE
