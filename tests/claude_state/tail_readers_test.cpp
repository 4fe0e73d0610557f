// The tail readers: last meaningful record type, working state, turn ends
// and context usage.
#include <gtest/gtest.h>

#include "claude_state/context.hpp"
#include "claude_state/last_type.hpp"
#include "claude_state/state.hpp"
#include "claude_state/turn_end.hpp"
#include "fixture.hpp"

namespace cs = ombrel_claude_state;

namespace {

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) out.append(l).append("\n");
  return out;
}

constexpr std::string_view kUserPrompt =
    R"({"type":"user","message":{"role":"user","content":"do it"},"uuid":"u1","timestamp":"2025-01-01T00:00:00.000Z"})";
constexpr std::string_view kToolUse =
    R"({"type":"assistant","message":{"model":"m","content":[{"type":"text","text":"x"},{"type":"tool_use","id":"t"}]},"timestamp":"2025-01-01T00:00:01.000Z"})";
constexpr std::string_view kTitle = R"({"type":"ai-title","aiTitle":"T"})";
constexpr std::string_view kSnapshot = R"({"type":"file-history-snapshot","snapshot":{}})";

}  // namespace

TEST(LastMeaningfulType, Table) {
  struct Case {
    const char* name;
    std::string tail;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"only quiet records", lines({kTitle, kSnapshot, R"({"type":"mode"})"}), ""},
      {"last block type", lines({kUserPrompt, kToolUse, kTitle}), "tool_use"},
      {"subtype wins over blocks",
       lines({R"({"type":"assistant","subtype":"st","message":{"content":[{"type":"text"}]}})"}), "st"},
      {"empty subtype ends the scan",
       lines({kToolUse, R"({"type":"assistant","subtype":"","message":{}})"}), ""},
      {"record type without blocks", lines({R"({"type":"user","message":{"content":"hi"}})"}), "user"},
      {"interrupt marker (text block)",
       lines({kToolUse,
              R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})"}),
       "interrupted"},
      {"interrupt marker (string, padded)",
       lines({R"({"type":"user","message":{"content":"  [Request interrupted by user]  "}})"}), "interrupted"},
      {"two closing brackets are no marker",
       lines({R"({"type":"user","message":{"content":"[Request interrupted by user] x]"}})"}), "user"},
      {"a line feed is no marker",
       lines({R"({"type":"user","message":{"content":"[Request interrupted by user\n]"}})"}), "user"},
      {"api error answer",
       lines({kToolUse, R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":[]}})"}),
       "api_error_answer"},
      {"meta and compact summaries are passed over",
       lines({kToolUse, R"({"type":"user","isMeta":true,"message":{"content":"x"}})",
              R"({"type":"user","isCompactSummary":true,"message":{"content":"x"}})"}),
       "tool_use"},
      {"local command output and its command are passed over",
       lines({kToolUse, R"({"type":"user","message":{"content":"<command-name>/cost</command-name>"}})",
              R"({"type":"user","message":{"content":"<local-command-stdout>x</local-command-stdout>"}})"}),
       "tool_use"},
      {"a command without output after it counts",
       lines({kToolUse, R"({"type":"user","message":{"content":"<command-name>/x</command-name>"}})"}), "user"},
      {"system turn_duration", lines({kToolUse, R"({"type":"system","subtype":"turn_duration"})"}),
       "turn_duration"},
      {"system informational passed over",
       lines({kToolUse, R"({"type":"system","subtype":"informational"})"}), "tool_use"},
      {"system without subtype: content rule",
       lines({R"({"type":"system","message":{"content":[{"type":"thinking"}]}})"}), "thinking"},
      {"not JSON, empty objects, no string type",
       lines({kToolUse, "not json", "{}", R"({"type":5})", "[1]", "  "}), "tool_use"},
      {"carriage returns and no final line feed",
       std::string(kToolUse) + "\r\n" + std::string(kTitle), "tool_use"},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::last_meaningful_type(c.tail), c.want) << c.name;
}

TEST(LastMeaningfulType, LooksAtMostTwoThousandLinesBack) {
  std::string tail = std::string(kToolUse) + "\n" + std::string(1999, '\n');
  EXPECT_EQ(cs::last_meaningful_type(tail), "tool_use");  // line 2,000 from the end
  tail = std::string(kToolUse) + "\n" + std::string(2000, '\n');
  EXPECT_EQ(cs::last_meaningful_type(tail), "");
}

TEST(LastMeaningfulType, CollectsUnlistedNamesOnceEachAndAtMost64) {
  (void)cs::take_unlisted_record_types();
  cs::last_meaningful_type(lines({R"({"type":"brand-new"})", R"({"type":"system","subtype":"odd"})",
                                  R"({"type":"brand-new"})"}));
  EXPECT_EQ(cs::take_unlisted_record_types(), (std::vector<std::string>{"brand-new", "system/odd"}));
  cs::last_meaningful_type(lines({R"({"type":"brand-new"})"}));
  EXPECT_TRUE(cs::take_unlisted_record_types().empty());
  for (int i = 0; i < 100; ++i) cs::note_unlisted(cs::UnlistedList::types, "t" + std::to_string(i));
  EXPECT_EQ(cs::take_unlisted_record_types().size(), 63u);  // "brand-new" took one of the 64
}

TEST(SessionState, Table) {
  EXPECT_EQ(cs::session_state("", 0), cs::kStateUnknown);
  EXPECT_EQ(cs::session_state("", 5000), cs::kStateUnknown);
  EXPECT_EQ(cs::session_state("turn_duration", 1), cs::kStateIdle);
  EXPECT_EQ(cs::session_state("api_error_answer", 0), cs::kStateIdle);
  EXPECT_EQ(cs::session_state("tool_use", 899.9), cs::kStateWorking);
  EXPECT_EQ(cs::session_state("tool_use", 900), cs::kStateIdle);
  EXPECT_EQ(cs::session_state("tool_use", std::nan("")), cs::kStateIdle);
}

TEST(TurnEndFromTail, Table) {
  constexpr std::string_view main_reply =
      R"({"type":"assistant","message":{"model":"m"},"timestamp":"2025-01-01T00:00:05.000Z"})";
  struct Case {
    const char* name;
    std::string tail;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"none", lines({kUserPrompt}), std::nullopt},
      {"main reply", lines({kUserPrompt, main_reply}), 1735689605000},
      {"sidechain after main reply",
       lines({main_reply, R"({"type":"assistant","isSidechain":true,"message":{"model":"m"},"timestamp":"2025-01-01T00:00:09.000Z"})"}),
       1735689605000},
      {"synthetic reply is passed over",
       lines({main_reply, R"({"type":"assistant","message":{"model":"<synthetic>"},"timestamp":"2025-01-01T00:00:09.000Z"})"}),
       1735689605000},
      {"unreadable time is passed over",
       lines({main_reply, R"({"type":"assistant","message":{"model":"m"},"timestamp":"soon"})"}), 1735689605000},
      {"turn duration",
       lines({main_reply, R"({"type":"system","subtype":"turn_duration","timestamp":"2025-01-01T00:00:07.000Z"})"}),
       1735689607000},
      {"user interruption",
       lines({main_reply, R"({"type":"user","interruptedMessageId":null,"timestamp":"2025-01-01T00:00:08.000Z"})"}),
       1735689608000},
      {"spaced JSON lacks the marker texts",
       lines({main_reply, R"({"type": "assistant","message":{"model":"m"},"timestamp":"2025-01-01T00:00:09.000Z"})"}),
       1735689605000},
  };
  for (const auto& c : cases) EXPECT_EQ(cs::turn_end_from_tail(c.tail), c.want) << c.name;
}

namespace {

// A transcript of exactly `size` bytes: `head` first, then filler records.
std::string transcript_of(std::size_t size, std::string_view head) {
  std::string s(head);
  const std::string filler = R"({"type":"progress","data":")";
  while (s.size() < size) {
    std::size_t room = size - s.size();
    if (room < filler.size() + 3) {
      s.append(room - 1, ' ');
      s.push_back('\n');
      break;
    }
    std::size_t body = std::min<std::size_t>(room - filler.size() - 3, 1000);
    s.append(filler).append(body, 'x').append("\"}\n");
  }
  return s;
}

}  // namespace

TEST(TurnEndRemembered, ScansBetweenTailsAndRemembers) {
  test_support::TempDir dir;
  const auto path = dir / "t.jsonl";
  cs::forget_turn_ends();
  constexpr std::string_view end_line =
      R"({"type":"system","subtype":"turn_duration","timestamp":"2025-01-01T00:00:07.000Z"})"
      "\n";
  // 300,000 bytes, the turn end only in the first 37,856 bytes.
  test_support::write_file(path, transcript_of(300'000, end_line));
  int scans = 0;
  cs::TailScanner scanner = [&](std::string_view text) {
    ++scans;
    EXPECT_EQ(text.size(), 37'856u);
    return cs::turn_end_from_tail(text);
  };
  EXPECT_EQ(cs::turn_end_remembered(path, 300'000, cs::kTailBytes, std::nullopt, scanner), 1735689607000);
  EXPECT_EQ(scans, 1);

  // Grown by 1,000 bytes: within the previous tail, no scan.
  test_support::append_file(path, transcript_of(1'000, ""));
  EXPECT_EQ(cs::turn_end_remembered(path, 301'000, cs::kTailBytes, std::nullopt, scanner), 1735689607000);
  EXPECT_EQ(scans, 1);

  // Grown by 400,000 more: the region between the two tails is scanned.
  test_support::append_file(path, transcript_of(400'000, ""));
  cs::TailScanner region = [&](std::string_view text) {
    ++scans;
    EXPECT_LE(text.size(), 400'000u);
    EXPECT_GE(text.size(), 399'000u);  // first, cut line dropped
    return cs::turn_end_from_tail(text);
  };
  EXPECT_EQ(cs::turn_end_remembered(path, 701'000, cs::kTailBytes, std::nullopt, region), 1735689607000);
  EXPECT_EQ(scans, 2);

  // A tail answer is taken as it is.
  EXPECT_EQ(cs::turn_end_remembered(path, 701'000, cs::kTailBytes, 42, region), 42);
}

TEST(TurnEndRemembered, ShrunkFileForgetsAndScansFromTheFloor) {
  test_support::TempDir dir;
  const auto path = dir / "t.jsonl";
  cs::forget_turn_ends();
  test_support::write_file(path, transcript_of(600'000, ""));
  EXPECT_EQ(cs::turn_end_remembered(path, 600'000, cs::kTailBytes, 7, cs::turn_end_from_tail), 7);
  test_support::write_file(path, transcript_of(500'000, ""));
  EXPECT_EQ(cs::turn_end_remembered(path, 500'000, cs::kTailBytes, std::nullopt, cs::turn_end_from_tail),
            std::nullopt);
  // A file that fits in the tail is never scanned.
  EXPECT_EQ(cs::turn_end_remembered(path, 1000, cs::kTailBytes, std::nullopt,
                                    [](std::string_view) -> std::optional<std::int64_t> { return 1; }),
            std::nullopt);
}

namespace {

std::string reply(std::string_view uuid, std::string_view parent, std::string_view model,
                  std::string_view usage, std::string_view ts = "2025-01-01T00:01:00.000Z",
                  std::string_view extra = "") {
  std::string p = parent.empty() ? "null" : "\"" + std::string(parent) + "\"";
  return std::string(R"({"type":"assistant","uuid":")") + std::string(uuid) + R"(","parentUuid":)" + p +
         std::string(extra) + R"(,"timestamp":")" + std::string(ts) + R"(","message":{"model":")" +
         std::string(model) + R"(","usage":)" + std::string(usage) + "}}";
}

std::string request(std::string_view uuid, std::string_view ts) {
  return std::string(R"({"type":"user","uuid":")") + std::string(uuid) +
         R"(","parentUuid":null,"timestamp":")" + std::string(ts) + R"(","message":{"content":"q"}})";
}

}  // namespace

TEST(ContextFromTail, CountsResponsesAndCompactions) {
  EXPECT_EQ(cs::context_from_tail(lines({kUserPrompt, kTitle})), std::nullopt);

  const std::string big = reply("a1", "u1", "opus",
                                R"({"input_tokens":1000,"cache_read_input_tokens":150000,"cache_creation_input_tokens":60000})");
  auto c = cs::context_from_tail(lines({request("u1", "2025-01-01T00:00:00.000Z"), big}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->used_tokens, 211000u);
  EXPECT_EQ(c->model, "opus");
  EXPECT_EQ(c->at_ms, 1735689660000);
  EXPECT_TRUE(c->over_200k);
  // No cache_creation object: the lifetime is unknown, so is the cache time.
  EXPECT_EQ(c->cache_at_ms, std::nullopt);

  const std::string same = reply("a2", "a1", "opus", R"({"input_tokens":90000})");
  c = cs::context_from_tail(lines({big, same}));
  EXPECT_TRUE(c->over_200k);
  const std::string other = reply("a3", "a2", "sonnet", R"({"input_tokens":90000})");
  c = cs::context_from_tail(lines({big, same, other}));
  EXPECT_FALSE(c->over_200k);
  EXPECT_EQ(c->model, "sonnet");

  // Synthetic or empty responses and sidechains do not count.
  c = cs::context_from_tail(lines({same, reply("s", "a2", "<synthetic>", R"({"input_tokens":5})"),
                                   reply("z", "a2", "opus", R"({"input_tokens":0})"),
                                   reply("sc", "a2", "opus", R"({"input_tokens":7})", "2025-01-01T00:01:00.000Z",
                                         R"(,"isSidechain":true)")}));
  EXPECT_EQ(c->used_tokens, 90000u);

  // A compaction keeps the model and reports what it left.
  c = cs::context_from_tail(lines(
      {same, R"({"type":"system","subtype":"compact_boundary","timestamp":"2025-01-01T00:02:00.000Z","compactMetadata":{"preTokens":250000,"postTokens":12000}})"}));
  EXPECT_EQ(c->used_tokens, 12000u);
  EXPECT_EQ(c->model, "opus");
  EXPECT_EQ(c->at_ms, 1735689720000);
  EXPECT_TRUE(c->over_200k);
  EXPECT_EQ(c->cache_at_ms, std::nullopt);
  // preTokens alone sets the flag even when the record is not counted.
  c = cs::context_from_tail(lines(
      {same, R"({"type":"system","subtype":"compact_boundary","compactMetadata":{"preTokens":250000}})"}));
  EXPECT_EQ(c->used_tokens, 90000u);
  EXPECT_TRUE(c->over_200k);
}

TEST(ContextFromTail, CacheTimeFollowsTheChainOfResponses) {
  const std::string u = request("u1", "2025-01-01T00:00:00.000Z");
  const std::string r1 = reply("a1", "u1", "opus",
                               R"({"input_tokens":10,"cache_creation_input_tokens":100,"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":100}})",
                               "2025-01-01T00:00:30.000Z");
  const std::string r2 = reply("a2", "a1", "opus",
                               R"({"input_tokens":10,"cache_read_input_tokens":100,"cache_creation_input_tokens":5,"cache_creation":{"ephemeral_5m_input_tokens":5}})",
                               "2025-01-01T00:00:40.000Z");
  auto c = cs::context_from_tail(lines({u, r1}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cache_at_ms, 1735689600000);
  EXPECT_EQ(c->cache_ttl_s, 3600u);
  c = cs::context_from_tail(lines({u, r1, r2}));
  EXPECT_EQ(c->cache_at_ms, 1735689600000);  // a2 → a1 → u1
  EXPECT_EQ(c->cache_ttl_s, 300u);
  // The request scrolled out of the tail: unknown.
  c = cs::context_from_tail(lines({r1, r2}));
  EXPECT_EQ(c->cache_at_ms, std::nullopt);
  // The walk ends at a response that was passed over (a sidechain).
  const std::string side = reply("s1", "u1", "opus", R"({"input_tokens":1})", "2025-01-01T00:00:10.000Z",
                                 R"(,"isSidechain":true)");
  const std::string r3 = reply("a3", "s1", "opus",
                               R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_creation":{"ephemeral_5m_input_tokens":5}})");
  c = cs::context_from_tail(lines({u, side, r3}));
  EXPECT_EQ(c->cache_at_ms, std::nullopt);
  // A loop of parent links is cut by the step bound.
  const std::string l1 = reply("x", "y", "opus", R"({"input_tokens":1})");
  const std::string l2 = reply("y", "x", "opus",
                               R"({"input_tokens":10,"cache_creation_input_tokens":5,"cache_creation":{"ephemeral_5m_input_tokens":5}})");
  c = cs::context_from_tail(lines({l1, l2}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->cache_at_ms, std::nullopt);
}
