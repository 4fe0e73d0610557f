// A view that re-attaches by snapshot must go on to show what a view that
// watched all along shows. Both views are xterm.js headless, the front end's
// own terminal (tests/termscreen/xterm-oracle, installed by npm ci): one is
// fed the whole stream, the other the snapshot taken part-way and the rest
// of the stream. Resizes happen as in a session: the screen copy follows
// them, and with the alternate screen on every view is sent a repaint.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include <boost/asio/steady_timer.hpp>

#include "common/base64.hpp"
#include "runner/session/start.hpp"
#include "runner/session/vt.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"

namespace ombrel_runner::vt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kOracle = fs::path(OMBREL_SOURCE_DIR) / "tests/termscreen/xterm-oracle";
const fs::path kFixtures = fs::path(OMBREL_SOURCE_DIR) / "tests/termscreen/fixtures";

struct Size {
  std::uint16_t rows, cols;
};

// Bytes, or a resize.
struct Step {
  std::string bytes;
  std::optional<Size> resize;
};

Step out(std::string bytes) { return {std::move(bytes), std::nullopt}; }
Step resize(std::uint16_t rows, std::uint16_t cols) { return {{}, Size{rows, cols}}; }

struct Case {
  std::string label;
  Size size;
  std::vector<Step> before;  // up to the re-attach
  std::vector<Step> after;
};

std::string lines(const char* word, int from, int to, std::size_t width = 0) {
  std::string s;
  for (int i = from; i < to; ++i) {
    std::string line = std::string(word) + " " + std::to_string(i);
    if (line.size() < width) line += std::string(width - line.size(), '.');
    s += line + "\r\n";
  }
  return s;
}

std::string fixture(const char* name) { return test::read_file(kFixtures / (std::string(name) + ".bin")); }

// The steps as a terminal receives them: a resize, then the repaint the
// session sends while the alternate screen is on or after a change of width.
json terminal_steps(Vt& vt, const std::vector<Step>& steps) {
  json out = json::array();
  for (const auto& s : steps) {
    if (s.resize) {
      const bool new_width = s.resize->cols != vt.screen().grid.size.cols;
      vt.set_size(s.resize->cols, s.resize->rows);
      out.push_back({{"resize", {s.resize->rows, s.resize->cols}}});
      if (vt.alternate() || new_width) out.push_back(ombrel_config_common::base64_encode(vt.repaint()));
    } else {
      vt.feed(s.bytes, vt.screen().grid.size.cols, vt.screen().grid.size.rows);
      out.push_back(ombrel_config_common::base64_encode(s.bytes));
    }
  }
  return out;
}

std::string text_of(const json& row) {
  std::string s;
  for (const auto& c : row.at("cells")) s += c[0].get<std::string>().empty() && c[1] != 0 ? " " : c[0].get<std::string>();
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

#define REQUIRE_ORACLE()                                                                                \
  OMBREL_REQUIRE_REFERENCE(std::system("command -v node >/dev/null 2>&1") == 0, "Node is not installed"); \
  OMBREL_REQUIRE_REFERENCE(fs::exists(kOracle / "node_modules/@xterm/headless/package.json"),           \
                           "xterm.js headless is not installed: run `npm ci` in tests/termscreen/xterm-oracle")

// The state of each terminal of the request after its last step.
std::vector<json> final_states(const json& request) {
  test::TempDir dir;
  test::write_file(dir / "request.json", request.dump());
  const std::string cmd = "node '" + (kOracle / "oracle.js").string() + "' state '" + (dir / "request.json").string() + "'";
  std::string text;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
    ::pclose(f);
  }
  std::vector<json> last;
  std::istringstream in(text);
  std::size_t k = 0, seen = 0;
  for (std::string line; std::getline(in, line) && k < request.size();) {
    if (line.empty()) continue;
    if (++seen == request[k]["chunks"].size()) {
      last.push_back(json::parse(line));
      ++k;
      seen = 0;
    }
  }
  return last;
}

// The re-attached view shows what the watching one shows: the rows, the
// cursor, the modes, and the newest part of the history.
void expect_same_view(const json& a, const json& b, const std::string& label) {
  ASSERT_EQ(a["rows"].size(), b["rows"].size()) << label;
  for (std::size_t y = 0; y < a["rows"].size(); ++y)
    EXPECT_EQ(text_of(b["rows"][y]), text_of(a["rows"][y])) << label << ", row " << y;
  for (const char* key : {"cursor", "alt", "hidden", "cursorKeys", "keypad", "paste", "focus", "mouse", "encoding"})
    EXPECT_EQ(b[key], a[key]) << label << ": " << key;
  const auto& ha = a["history"];
  const auto& hb = b["history"];
  ASSERT_LE(hb.size(), ha.size()) << label;
  EXPECT_TRUE(ha.empty() || !hb.empty()) << label << ": no history came back";
  for (std::size_t j = 0; j < hb.size(); ++j)
    EXPECT_EQ(hb[hb.size() - 1 - j], ha[ha.size() - 1 - j]) << label << ", history row " << j << " from the newest";
}

TEST(SnapshotOracle, ReattachedViewGoesOnLikeTheWatchingOne) {
  REQUIRE_ORACLE();
  const std::string vim = fixture("vim"), less = fixture("less");
  const std::vector<Case> cases = {
      // A full-screen program over a shell's history, left after the re-attach.
      {"vim over history", {24, 80},
       {out(lines("shell", 0, 150)), out("$ vim\r\n"), out(vim.substr(0, vim.size() / 2))},
       {out(vim.substr(vim.size() / 2)), out("$ "), out(lines("after", 0, 3))}},
      // The same, with the window made shorter while the program runs.
      {"less, shrunk while it runs", {24, 80},
       {out(lines("shell", 0, 60)), out("$ less\r\n"), out(less.substr(0, less.size() / 2)), resize(18, 80)},
       {out(less.substr(less.size() / 2)), out("$ "), out(lines("after", 0, 2))}},
      // The cursor's row is kept through a shrink and a grow; history comes back.
      {"shell shrunk and grown", {24, 80},
       {out(lines("story line", 0, 400)), out("$ "), resize(12, 80)},
       {resize(30, 80), out("prompt\r\n$ ")}},
      // History written at 80 columns, shown at 40: the views rewrap it.
      {"history wider than the screen", {24, 80},
       {out(lines("wide", 0, 60, 70)), out(lines("short", 0, 30)), resize(20, 40), out(lines("narrow", 0, 5))},
       {out(lines("then", 0, 3))}},
      // A line wrapped over three rows, the screen made narrower, a line
      // wrapped at the new width, the screen made wider: the views would
      // wrap the text anew where the screen cuts and pads its rows.
      {"wrapped lines, narrowed and widened", {24, 80},
       {out(std::string(200, 'w') + "\r\n$ "), resize(24, 40), out(std::string(60, 'n') + "\r\n$ ")},
       {resize(24, 80), out("after\r\n$ ")}},
      // Input modes a program set, focus reporting among them.
      {"input modes", {24, 80},
       {out("\x1b[?1004h\x1b[?2004h\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?25l"),
        out("\x1b[?2026h\x1b[2J\x1b[Hframe\x1b[?2026l")},
       {out(" more")}},
  };

  json request = json::array();
  for (const auto& c : cases) {
    Vt watching(c.size.cols, c.size.rows);
    json all = terminal_steps(watching, c.before);
    Vt again(c.size.cols, c.size.rows);
    terminal_steps(again, c.before);
    const Size at{again.screen().grid.size.rows, again.screen().grid.size.cols};
    json reattached = json::array({ombrel_config_common::base64_encode(again.snapshot())});
    for (auto& s : terminal_steps(again, c.after)) reattached.push_back(s);
    for (auto& s : terminal_steps(watching, c.after)) all.push_back(s);
    request.push_back({{"rows", c.size.rows}, {"cols", c.size.cols}, {"scrollback", 1000}, {"chunks", all}});
    request.push_back({{"rows", at.rows}, {"cols", at.cols}, {"scrollback", 1000}, {"chunks", reattached}});
  }
  const auto last = final_states(request);
  ASSERT_EQ(last.size(), request.size());

  for (std::size_t i = 0; i < cases.size(); ++i) expect_same_view(last[2 * i], last[2 * i + 1], cases[i].label);
}

}  // namespace
}  // namespace ombrel_runner::vt

// The same in a real session: a full-screen program in a pseudo-terminal,
// views attached through the session's own commands.
namespace ombrel_runner::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using vt::expect_same_view;
using vt::final_states;
using vt::kOracle;

struct View {
  ws::conn::ViewQueueReceiver rx;
  AttachAnswer answer;
  std::string stream;  // the snapshot, then every Stdout frame's bytes
  std::vector<std::string> events;

  void drain() {
    while (auto m = rx.try_receive()) {
      const auto v = m->bytes.view();
      if (m->kind == ws::conn::ViewMessage::Kind::Frame) {
        stream.append(v.substr(25));
      } else {
        events.emplace_back(v);
      }
    }
  }
  bool heard(std::string_view needle) const {
    for (const auto& e : events)
      if (e.find(needle) != std::string::npos) return true;
    return false;
  }
};

struct Live {
  std::optional<SessionHandle> handle;
  std::deque<View> views;

  asio::awaitable<bool> start(std::string script) {
    SessionLaunch launch;
    launch.program = "sh";
    launch.args = {"-c", std::move(script)};
    auto started = co_await spawn_session_under(SessionId::v4(), launch, session::new_changes(),
                                                session::new_events(), StartOptions{}, test::pool());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return false;
    handle = std::move(*started);
    co_return true;
  }

  asio::awaitable<View*> attach() {
    auto [tx, rx] = ws::conn::make_view_queue();
    cmd::Attach a;
    a.label = "view " + std::to_string(views.size());
    a.queue = std::move(tx);
    a.size = Size{80, 24};
    a.access = ViewAccess::Rw;
    auto answer = co_await handle->attach(std::move(a));
    EXPECT_TRUE(answer.has_value());
    auto& v = views.emplace_back();
    v.rx = std::move(rx);
    if (answer) {
      v.answer = std::move(*answer);
      v.stream = v.answer.snapshot;
    }
    co_return &v;
  }

  asio::awaitable<void> tick() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(2ms);
    co_await t.async_wait(asio::use_awaitable);
    for (auto& v : views) v.drain();
  }
};

#define WAIT_FOR(live, cond)                                                                                    \
  for (auto until_ = std::chrono::steady_clock::now() + 15s; !(cond) && std::chrono::steady_clock::now() < until_;) \
  co_await (live).tick()

json terminal(const std::string& stream) {
  return {{"rows", 24}, {"cols", 80}, {"scrollback", 1000},
          {"chunks", json::array({ombrel_config_common::base64_encode(stream)})}};
}

// A view detaches while a shell runs vim (less, or a script that uses the
// alternate screen, where vim is missing), re-attaches by snapshot while the
// program shows its screen, and the program is quit from the other view; a
// third view attaches by snapshot afterwards. Both show what the view that
// watched all along shows: the shell's history came back.
TEST(SnapshotOracle, FullScreenProgramQuitFromAnotherView) {
  REQUIRE_ORACLE();
  test::TempDir dir;
  test::write_file(dir / "note.txt", "inside the program\n");
  std::string program, quit;
  if (std::system("command -v vim >/dev/null 2>&1") == 0) {
    program = "vim -u NONE -N -n '" + (dir / "note.txt").string() + "'";
    quit = ":q!\r";
  } else if (std::system("command -v less >/dev/null 2>&1") == 0) {
    program = "less '" + (dir / "note.txt").string() + "'";
    quit = "q";
  } else {
    program = "printf '\\033[?1049h\\033[H'; cat '" + (dir / "note.txt").string() + "'; read x; printf '\\033[?1049l'";
    quit = "\r";
  }
  const std::string script = "i=1; while [ $i -le 80 ]; do echo shell line $i; i=$((i+1)); done; " + program +
                             "; echo after the program; exec cat";
  std::string watching, back, later;
  test::run_async<int>(
      [&]() -> asio::awaitable<int> {
        Live live;
        if (!co_await live.start(script)) co_return 0;
        View* a = co_await live.attach();
        View* b = co_await live.attach();
        co_await live.handle->detach(b->answer.view_id);
        WAIT_FOR(live, a->stream.find("inside the program") != std::string::npos);
        View* again = co_await live.attach();
        EXPECT_NE(again->stream.find("\x1b[?1049h"), std::string::npos);
        co_await live.handle->input(quit);
        WAIT_FOR(live, again->stream.find("after the program") != std::string::npos &&
                           a->stream.find("after the program") != std::string::npos);
        View* c = co_await live.attach();
        co_await live.handle->input("echo done\r");
        // The terminal's echo of the line, then `cat` repeating it: every
        // view is compared once both have reached it, not after the echo.
        const auto done = [](const View* v) { return v->stream.find("echo done\r\necho done\r\n") != std::string::npos; };
        WAIT_FOR(live, done(a) && done(again) && done(c));
        EXPECT_TRUE(done(a) && done(again) && done(c)) << "the line and its repeat did not reach every view";
        watching = a->stream;
        back = again->stream;
        later = c->stream;
        co_await live.handle->quit();
        co_return 0;
      },
      2, 60s);
  ASSERT_NE(watching.find("after the program"), std::string::npos);
  const auto states = final_states(json::array({terminal(watching), terminal(back), terminal(later)}));
  ASSERT_EQ(states.size(), 3u);
  EXPECT_FALSE(states[0]["history"].empty());
  expect_same_view(states[0], states[1], "re-attached while the program ran");
  expect_same_view(states[0], states[2], "attached after the program");
}

// A frame drawn in one synchronized update and released by the hold timer
// (nothing else follows it) still settles the cursor's visibility.
TEST(SnapshotOracle, HeldFrameSettlesTheCursor) {
  test::run_async<int>(
      [&]() -> asio::awaitable<int> {
        Live live;
        if (!co_await live.start("printf '\\033[?2026h\\033[?25lsign in\\033[?2026l'; exec cat")) co_return 0;
        View* a = co_await live.attach();
        // A view attached before the frame was let through hears the change;
        // one attached after it (a slow machine) starts with it.
        if (a->answer.cursor_visible) {
          WAIT_FOR(live, a->heard("\"ev\":\"cursor_visibility\""));
          EXPECT_TRUE(a->heard("\"visible\":false"));
        }
        View* b = co_await live.attach();
        EXPECT_FALSE(b->answer.cursor_visible);
        co_await live.handle->quit();
        co_return 0;
      },
      2, 60s);
}

}  // namespace
}  // namespace ombrel_runner::session

// The macro is this file's own: it ends here, before a file compiled after it in
// the same unit defines its own.
#undef WAIT_FOR
