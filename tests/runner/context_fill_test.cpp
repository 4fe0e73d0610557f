// The context fill from real files in a temporary agent home: windows and
// their sources, the remembered readings, the settings files and the merge
// with the agent's own report.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "proto/event.hpp"
#include "runner/session/context_fill.hpp"
#include "runner/monitor/sources.hpp"
#include "temp_dir.hpp"

namespace ctx = ombrel_runner::context;
namespace cs = ombrel_claude_state;
namespace cx = ombrel_codex_state;
namespace fs = std::filesystem;
using ombrel_runner::sources::KeptReport;

namespace {

// Replaces the whole file and creates missing parent folders. The temporary stream is closed at
// the end of its statement, so the text is written before the caller reads it back.
void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Ages a file so the settings cache may keep it.
void age(const fs::path& p) {
  fs::last_write_time(p, fs::last_write_time(p) - std::chrono::seconds(10));
}

// One assistant line of a transcript, chained to kPrompt by parentUuid u1 and stamped one minute
// after it.
std::string usage_reply(std::uint64_t input_tokens, std::string_view model) {
  return std::string(R"({"type":"assistant","uuid":"a1","parentUuid":"u1","timestamp":"2026-01-01T00:01:00.000Z",)"
                     R"("message":{"model":")") +
         std::string(model) + R"(","usage":{"input_tokens":)" + std::to_string(input_tokens) + "}}}\n";
}

const std::string kPrompt =
    R"({"type":"user","uuid":"u1","parentUuid":null,"timestamp":"2026-01-01T00:00:00.000Z","message":{"content":"q"}})"
    "\n";

// Temporary home folders for both agents. dir must stay the first member, because claude and codex
// are initialised from it in the order of declaration.
struct Homes {
  ombrel_test::TempDir dir;
  fs::path claude = dir / "claude";
  fs::path codex = dir / "codex";

  void transcript(const std::string& id, std::uint64_t tokens, std::string_view model) {
    write_file(claude / "projects" / "-w" / (id + ".jsonl"), kPrompt + usage_reply(tokens, model));
  }
  // Builds a new index at each call, so a test that rewrites a transcript sees the new text in its
  // next fill_for.
  cs::TranscriptIndex transcripts() const { return cs::TranscriptIndex::build(cs::ClaudeHome{claude}); }
  cx::RolloutIndex rollouts() const { return cx::RolloutIndex::build(cx::CodexHome{codex}); }
};

// State that outlives a single fill_for. Passing the same Fresh again lets a later call use what
// an earlier one remembered; a new Fresh starts with nothing.
struct Fresh {
  ctx::Readings readings;
  ctx::SettingsCache settings;
  ctx::FillCaches caches() { return {readings, settings}; }
};

}  // namespace

// Nothing at launch names a window here, but 210,000 tokens cannot fit in 200,000, so the fill
// reports 1,000,000 with the source "usage".
TEST(ContextFill, UsageOver200kGivesTheLargeWindowAndTheEvent) {
  Homes h;
  Fresh f;
  h.transcript("s-1", 210'000, "claude-x-9");
  ctx::Launch launch;
  auto fill = ctx::fill_for(false, "s-1", std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->used_tokens, 210'000u);
  EXPECT_EQ(fill->window_tokens, 1'000'000u);
  EXPECT_EQ(fill->window_source, "usage");
  EXPECT_EQ(fill->model, "claude-x-9");
  // 1767225660000 is 2026-01-01T00:01:00Z in milliseconds: the time of the reply, not of the
  // prompt a minute before.
  EXPECT_EQ(fill->at, 1767225660000u);

  auto id = *ombrel_config_common::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
  // The second argument of event() comes out as now_ms. Compact and cache figures that are not
  // known are written as 0, not left out.
  EXPECT_EQ(ombrel_proto::event_text(fill->event(id, 1767225661000)),
            R"({"ev":"context","session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","used_tokens":210000,)"
            R"("window_tokens":1000000,"at":1767225660000,"model":"claude-x-9","window_source":"usage",)"
            R"("compact_tokens":0,"cache_at_ms":0,"cache_ttl_s":0,"now_ms":1767225661000})");

  // The optional members appear only when present.
  auto merged = *fill;
  merged.compact_at_percent = 80;
  merged.compact_at_source = "settings";
  merged.agents = 2;
  auto text = ombrel_proto::event_text(merged.event(id, 5));
  EXPECT_TRUE(text.ends_with(R"("now_ms":5,"compact_at_percent":80,"compact_at_source":"settings","agents":2})"))
      << text;

  // Falling back under 200,000 with the same model keeps the remembered crossing.
  h.transcript("s-1", 150'000, "claude-x-9");
  // 150,000 tokens alone would not prove a large window; the answer comes from the readings kept
  // in f by the first call.
  fill = ctx::fill_for(false, "s-1", std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->used_tokens, 150'000u);
  EXPECT_EQ(fill->window_source, "usage");
}

TEST(ContextFill, LaunchModelSettingsAndCompactWindow) {
  Homes h;
  const fs::path work = h.dir / "work";
  // The local file's -5 is not a usable number, so the search goes on to the project's 300,000,
  // which wins over the 400,000 in the home folder.
  write_file(work / ".claude" / "settings.local.json", R"({"autoCompactWindow":-5})");
  write_file(work / ".claude" / "settings.json", R"({"model":"m[1M]","autoCompactWindow":300000})");
  write_file(h.claude / "settings.json", R"({"model":"other","autoCompactWindow":400000})");
  for (auto p : {work / ".claude" / "settings.local.json", work / ".claude" / "settings.json", h.claude / "settings.json"})
    age(p);
  h.transcript("s-2", 120'000, "claude-q-1");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    ctx::EnvEntries env;
    std::uint64_t window;
    std::string_view source;
    std::uint64_t compact;
  };
  // The transcript's model gives no window, so [1m] in the launch model decides, in either letter
  // case and with blanks around it. In the second case the flag hides the settings' m[1M]; with no
  // window known, the settings' 300,000 is not reported either. The environment's 99,999 is raised
  // to the lower limit of 100,000 and goes ahead of the settings.
  const Case cases[] = {
      {"settings model names [1m], settings compact", {}, {}, 1'000'000, "launch", 300'000},
      {"flag model wins over settings; no window, no compact", {"--model", "claude-opus-5"}, {}, 0, "", 0},
      {"autocompact auto ignores the settings", {"--model= [1m] ", "--autocompact", "auto"}, {}, 1'000'000, "launch", 0},
      {"autocompact value", {"--autocompact=250k"}, {}, 1'000'000, "launch", 250'000},
      {"environment compact", {}, {{"CLAUDE_CODE_AUTO_COMPACT_WINDOW", "99999"}}, 1'000'000, "launch", 100'000},
  };
  for (const auto& c : cases) {
    // A new state for each case: the session id is the same throughout, so a remembered reading
    // could carry over to the next case.
    Fresh f;
    auto launch = ctx::launch_context(c.args, c.env);
    auto fill = ctx::fill_for(false, "s-2", work, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
    ASSERT_TRUE(fill) << c.name;
    EXPECT_EQ(fill->window_tokens, c.window) << c.name;
    EXPECT_EQ(fill->window_source, c.source) << c.name;
    EXPECT_EQ(fill->compact_tokens, c.compact) << c.name;
  }

  // A model switch mid-session: the launch model no longer decides.
  Fresh f;
  auto launch = ctx::launch_context({"--model", "x[1m]"}, {});
  ASSERT_EQ(ctx::fill_for(false, "s-2", work, launch, h.claude, h.transcripts(), h.rollouts(), f.caches())->window_source,
            "launch");
  // The reply now comes from another model than the one f remembers. Both sources give 1,000,000,
  // so window_source is what shows the switch; the date suffix does not keep the name from
  // matching.
  h.transcript("s-2", 120'000, "claude-sonnet-5-20261001");
  auto fill = ctx::fill_for(false, "s-2", work, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
  EXPECT_EQ(fill->window_source, "model");
  EXPECT_EQ(fill->window_tokens, 1'000'000u);
}

TEST(ContextFill, CodexRolloutAndRememberedReadings) {
  const std::string kCodexId = "0199abcd-0000-1111-2222-333344445555";
  Homes h;
  Fresh f;
  const auto rollout = h.codex / "sessions" / "2026" / "01" / "01" / "rollout-2026-01-01T00-00-00-0199abcd-0000-1111-2222-333344445555.jsonl";
  auto meta = std::string(
      R"({"timestamp":"2026-01-01T00:00:00.000Z","type":"session_meta","payload":{"id":"0199abcd-0000-1111-2222-333344445555","session_id":"0199abcd-0000-1111-2222-333344445555","cwd":"/w","timestamp":"2026-01-01T00:00:00.000Z"}})"
      "\n");
  auto count = [](std::uint64_t used, std::uint64_t window) {
    return std::string(R"({"timestamp":"2026-01-01T00:05:00.000Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"total_tokens":)") +
           std::to_string(used) + R"(},"model_context_window":)" + std::to_string(window) + "}}}\n";
  };
  write_file(rollout, meta + count(5000, 272000));
  ctx::Launch launch;
  auto fill = ctx::fill_for(true, kCodexId, std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->used_tokens, 5000u);
  EXPECT_EQ(fill->window_tokens, 272000u);
  EXPECT_EQ(fill->window_source, "rollout");
  EXPECT_EQ(fill->model, "");

  // The rollout loses its count: the remembered reading stands.
  write_file(rollout, meta);
  // The index is built again from a rollout with no token_count line, so the 5,000 can come only
  // from f.
  fill = ctx::fill_for(true, kCodexId, std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
  ASSERT_TRUE(fill);
  EXPECT_EQ(fill->used_tokens, 5000u);

  // More than the window: window unknown.
  write_file(rollout, meta + count(300000, 272000));
  // 300,000 used tokens do not fit a window of 272,000, so the window becomes 0 and its source
  // empty.
  fill = ctx::fill_for(true, kCodexId, std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches());
  EXPECT_EQ(fill->window_tokens, 0u);
  EXPECT_EQ(fill->window_source, "");

  // Nothing read and nothing remembered, or no id: none.
  EXPECT_FALSE(ctx::fill_for(true, "other", std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches()));
  EXPECT_FALSE(ctx::fill_for(false, std::nullopt, std::nullopt, launch, h.claude, h.transcripts(), h.rollouts(), f.caches()));
}

// The table matches a whole model name, with or without a date suffix: claude-opus-50 is not taken
// for claude-opus-5, and letter case counts.
TEST(ContextWindows, NativeTableAndWindowFor) {
  EXPECT_EQ(ctx::native_window("claude-opus-5"), 1'000'000u);
  EXPECT_EQ(ctx::native_window("claude-opus-5-20261001"), 1'000'000u);
  EXPECT_EQ(ctx::native_window("claude-opus-50"), std::nullopt);
  EXPECT_EQ(ctx::native_window("Claude-Opus-5"), std::nullopt);
  EXPECT_EQ(ctx::window_for(false, " X[1M] ", ""), (ctx::Window{1'000'000, "launch"}));
  // Without its closing bracket the mark is not recognised, so the model name in the last argument
  // decides through the table.
  EXPECT_EQ(ctx::window_for(false, "[1m", "claude-fable-5"), (ctx::Window{1'000'000, "model"}));
  EXPECT_EQ(ctx::window_for(false, std::nullopt, "x"), std::nullopt);
}

// A value of the wrong kind counts as absent, while a positive whole number below the range is
// raised into it: 5 becomes 100,000, and the model beside it is kept.
TEST(ContextSettings, BadFilesReadAsEmpty) {
  ombrel_test::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    ctx::ClaudeSettings want;
  };
  const Case cases[] = {
      {"not json", "{model", {}},
      {"an array", R"(["model"])", {}},
      {"negative", R"({"autoCompactWindow":-1})", {}},
      {"fraction", R"({"autoCompactWindow":150000.5})", {}},
      {"string", R"({"autoCompactWindow":"150000","model":""})", {}},
      {"clamped", R"({"autoCompactWindow":5,"model":"m"})", {"m", 100'000}},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto p = dir / ("s" + std::to_string(n++) + ".json");
    write_file(p, c.text);
    ctx::SettingsCache cache;
    EXPECT_EQ(cache.read(p), c.want) << c.name;
  }

  // A FIFO, a folder and a file past 1 MiB: empty, and the worker never blocks.
  ctx::SettingsCache cache;
  const auto fifo = dir / "fifo.json";
  // Nothing opens the other end of this FIFO, so a plain blocking open for reading would wait here
  // for ever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(cache.read(fifo), ctx::ClaudeSettings{});
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(cache.read(dir / "folder.json"), ctx::ClaudeSettings{});
  // The padding alone is 1,048,576 bytes, so the file is just past the limit. Its JSON is valid
  // and names a model, so the empty result comes from the size.
  write_file(dir / "big.json", R"({"model":"m","pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(cache.read(dir / "big.json"), ctx::ClaudeSettings{});

  // A fresh file is read on every call; an aged one is cached.
  const auto p = dir / "live.json";
  write_file(p, R"({"model":"a"})");
  EXPECT_EQ(cache.read(p).model, "a");
  const auto before = cache.size();
  // This text has the same length as the one before and may get the same time stamp on a coarse
  // clock, so size and time might not show that a cached entry was stale.
  write_file(p, R"({"model":"b"})");
  EXPECT_EQ(cache.read(p).model, "b");
  EXPECT_EQ(cache.size(), before);
  age(p);
  EXPECT_EQ(cache.read(p).model, "b");
  EXPECT_EQ(cache.size(), before + 1);
}

// The result is held between 100,000 and 1,000,000. 1e300 is a finite number and is cut to the
// upper limit; 1e400 does not fit a double and gives no flag, like inf, nan and hexadecimal.
TEST(ContextFlags, AutocompactTable) {
  using K = ctx::CompactFlag::Kind;
  const std::pair<const char*, ctx::CompactFlag> cases[] = {
      {"1000.5", {K::Value, 100'000}}, {"1500", {K::Value, 100'000}}, {"99.9", {K::Value, 100'000}},
      {"200k", {K::Value, 200'000}},   {"0.5m", {K::Value, 500'000}}, {"2m", {K::Value, 1'000'000}},
      {"+250", {K::Value, 250'000}},   {"AUTO", {K::Auto, 0}},        {"k", {}},
      {"0", {}},                       {"-5", {}},                    {"inf", {}},
      {"nan", {}},                     {"1e400", {}},                 {"0x10", {}},
      {"1e300", {K::Value, 1'000'000}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ctx::compact_flag(text), want) << text;
}

TEST(Sources, MergeWithTheAgentReport) {
  ctx::Fill files;
  files.used_tokens = 50'000;
  files.at = 10;
  files.model = "m";
  files.window_tokens = 200'000;
  files.window_source = "model";
  files.compact_tokens = 150'000;

  ombrel_connector::wire::State state;
  state.at = 20;
  state.context_tokens = 60'000;
  state.context_window = 400'000;
  state.model = "r";
  state.is_cache_ttl_known = true;
  state.cache_ends_at = 1'000'000;
  state.cache_ttl_ms = 300'000;
  state.compact_at_percent = 90;
  state.compact_at_source = "flag";
  state.forks = 1;

  // The report is newer, 20 against 10, yet the token count stays that of the files. The report
  // supplies the window and the figures the files lack, and the files' compact window is kept.
  auto both = ombrel_runner::sources::context(files, KeptReport{state, "s"}, std::string("s"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->used_tokens, 50'000u);
  EXPECT_EQ(both->window_tokens, 400'000u);
  EXPECT_EQ(both->window_source, "agent");
  EXPECT_EQ(both->compact_tokens, 150'000u);
  // The write time is worked back from the end: 1,000,000 - 300,000 = 700,000 ms, and the lifetime
  // of 300,000 ms is 300 s.
  EXPECT_EQ(both->cache, (ctx::CacheWrite{700'000, 300}));
  EXPECT_EQ(both->compact_at_percent, 90);
  EXPECT_EQ(both->compact_at_source, "flag");
  EXPECT_EQ(both->forks, 1u);

  // Report only.
  auto report_only = ombrel_runner::sources::context(std::nullopt, KeptReport{state, "s"}, std::string("s"));
  ASSERT_TRUE(report_only);
  EXPECT_EQ(report_only->used_tokens, 60'000u);
  EXPECT_EQ(report_only->at, 20u);
  EXPECT_EQ(report_only->model, "r");

  // Kept under another agent session id: ignored entirely.
  EXPECT_FALSE(ombrel_runner::sources::context(std::nullopt, KeptReport{state, "old"}, std::string("s")));
  auto ignored = ombrel_runner::sources::context(files, KeptReport{state, "old"}, std::string("s"));
  EXPECT_EQ(ignored, files);

  // Bad figures.
  struct Case {
    const char* name;
    // The generic lambdas below capture nothing, so each converts to this pointer type, which
    // fixes auto as State.
    void (*change)(ombrel_connector::wire::State&);
    bool cache;
    bool percent;
  };
  // Each bad figure costs just the fields built from it. Taking 300,000 from the minimum plus 5
  // would overflow 64 bits, and 4,294,967,296,000 ms is 2^32 s, one more than 32 bits hold. A
  // percent of 100 is refused and its source goes with it.
  const Case cases[] = {
      {"window below the tokens", [](auto& s) { s.context_window = 10; }, true, true},
      {"cache subtraction overflows", [](auto& s) { s.cache_ends_at = std::numeric_limits<std::int64_t>::min() + 5; }, false, true},
      {"ttl past 32-bit seconds", [](auto& s) { s.cache_ttl_ms = 4'294'967'296'000ULL; }, false, true},
      {"ttl unknown", [](auto& s) { s.is_cache_ttl_known = false; }, false, true},
      {"percent 100", [](auto& s) { s.compact_at_percent = 100; }, true, false},
  };
  for (const auto& c : cases) {
    auto s = state;
    c.change(s);
    auto out = ombrel_runner::sources::context(std::nullopt, KeptReport{s, "s"}, std::string("s"));
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->cache.has_value(), c.cache) << c.name;
    EXPECT_EQ(out->compact_at_percent.has_value(), c.percent) << c.name;
    EXPECT_EQ(out->compact_at_source.empty(), !c.percent) << c.name;
  }
  auto s = state;
  // A reported window of 10 is below the tokens in use, so the window of the files stands with its
  // own source.
  s.context_window = 10;
  auto out = ombrel_runner::sources::context(files, KeptReport{s, "s"}, std::string("s"));
  EXPECT_EQ(out->window_source, "model");
}
