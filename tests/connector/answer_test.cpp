// Answers to bus calls: exact text per kind, the same keys and values in the
// value form, fitting a plugin link's answer, what a provider is told, and the
// refusal welcome of a link.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connector/answer.hpp"
#include "connector/welcome.hpp"

using namespace ombrel_connector::bus;
using A = Answer;

namespace {

struct Row {
  Answer answer;
  std::string text;
};

// Fields not set here keep their defaults, which the list row below prints as online false,
// permanent false, queued 0 and me false. The optional times and native stay unset and are left
// out.
BusListEntry entry(std::string id, std::string name = "n") {
  BusListEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.kind = "claude";
  e.route = "allow";
  return e;
}

}  // namespace

TEST(Answer, TextAndValueForms) {
  BusListEntry full_entry = entry("mb-abc123", "worker");
  full_entry.online = false;
  full_entry.offline_ms = 5000;
  full_entry.expires_in_ms = 60000;
  full_entry.queued = 2;
  full_entry.route = "ask";
  full_entry.me = true;
  full_entry.native = "tmux";

  // Several results have a bare row and a full one. An unset optional drops its key, and the four
  // flags of Queued appear only when true; Asked writes offline even when false. An Unknown
  // without suggestions drops suggest, while an empty List still writes entries as []. A zero
  // expiry in AskPending is a value and stays.
  const std::vector<Row> rows = {
      {A{A::Sent{"m-1", "worker", std::nullopt}}, R"({"result":"sent","msg_id":"m-1","to_name":"worker"})"},
      {A{A::Sent{"m-1", "", BusLevel::hi}}, R"({"result":"sent","msg_id":"m-1","to_name":"","level":"hi"})"},
      {A{A::Delivered{"m-2", "w", BusLevel::urg}}, R"({"result":"delivered","msg_id":"m-2","to_name":"w","level":"urg"})"},
      {A{A::Queued{"m-3", std::nullopt, 1, 50, "w", false, false, false, false, std::nullopt}},
       R"({"result":"queued","msg_id":"m-3","queued":1,"queue_max":50,"to_name":"w"})"},
      {A{A::Queued{"m-3", 99, 1, 50, "w", true, true, true, true, BusLevel::lo}},
       R"({"result":"queued","msg_id":"m-3","expires_at_ms":99,"queued":1,"queue_max":50,"to_name":"w",)"
       R"("no_link":true,"mail_off":true,"behind":true,"coming_up":true,"level":"lo"})"},
      {A{A::Asked{"m-4", false, "w", std::nullopt, std::nullopt}},
       R"({"result":"asked","msg_id":"m-4","offline":false,"to_name":"w"})"},
      {A{A::Asked{"m-4", true, "w", 7, BusLevel::norm}},
       R"({"result":"asked","msg_id":"m-4","offline":true,"to_name":"w","expires_at_ms":7,"level":"norm"})"},
      {A{A::Full{50, std::nullopt}}, R"({"result":"full","queue_max":50})"},
      {A{A::Full{50, FullWhy::MailOff}}, R"({"result":"full","queue_max":50,"why":"mail_off"})"},
      {A{A::Full{50, FullWhy::Busy}}, R"({"result":"full","queue_max":50,"why":"busy"})"},
      {A{A::Unknown{"mb-zzz", {}}}, R"({"result":"unknown","name":"mb-zzz"})"},
      {A{A::Unknown{"worker", {{"mb-abc123", "worker", "claude", true}, {"pv-x", "worker", "provider", false}}}},
       R"({"result":"unknown","name":"worker","suggest":[{"id":"mb-abc123","name":"worker","kind":"claude","online":true},)"
       R"({"id":"pv-x","name":"worker","kind":"provider","online":false}]})"},
      {A{A::Limited{}}, R"({"result":"limited"})"},
      {A{A::AskPending{"a-1", 0}}, R"({"result":"ask_pending","ask_id":"a-1","expires_at_ms":0})"},
      {A{A::List{}}, R"({"result":"list","entries":[]})"},
      {A{A::List{{entry("bus", "bus"), full_entry}}},
       R"({"result":"list","entries":[{"id":"bus","name":"bus","kind":"claude","online":false,"permanent":false,)"
       R"("queued":0,"route":"allow","me":false},{"id":"mb-abc123","name":"worker","kind":"claude","online":false,)"
       R"("offline_ms":5000,"expires_in_ms":60000,"permanent":false,"queued":2,"route":"ask","me":true,"native":"tmux"}]})"},
      {A{A::Status{"m-5", "at-plugin"}}, R"({"result":"status","msg_id":"m-5","state":"at-plugin"})"},
      {A{A::Ok{}}, R"({"result":"ok"})"},
      {A{A::Lang{"card\n\"quoted\"\ttab\x01"}}, R"({"result":"lang","text":"card\n\"quoted\"\ttab\u0001"})"},
      {A{A::Refused{"only the user keeps a mailbox for good"}},
       R"({"result":"refused","reason":"only the user keeps a mailbox for good"})"},
      {A{A::Failed{"the message is longer than 8192 bytes"}},
       R"({"result":"failed","reason":"the message is longer than 8192 bytes"})"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(to_text(row.answer), row.text);
    // The value form holds the same keys and values; printed, its keys sort.
    EXPECT_EQ(to_value(row.answer), nlohmann::json::parse(row.text)) << row.text;
  }
  EXPECT_EQ(to_value(A{A::Sent{"m-1", "w", BusLevel::hi}}).dump(),
            R"({"level":"hi","msg_id":"m-1","result":"sent","to_name":"w"})");
}

// The keys that pass in these cases are result, msg_id, level, state, name and reason. Suggestions
// and list entries are dropped, so a provider learns from these answers that a name is unknown but
// not which mailboxes exist.
TEST(Answer, ForProviderKeepsSixKeys) {
  const auto queued = to_value(A{A::Queued{"m-3", 99, 1, 50, "w", true, false, false, false, BusLevel::hi}});
  EXPECT_EQ(for_provider(queued).dump(), R"({"level":"hi","msg_id":"m-3","result":"queued"})");
  EXPECT_EQ(for_provider(to_value(A{A::Status{"m", "gone"}})).dump(), R"({"msg_id":"m","result":"status","state":"gone"})");
  EXPECT_EQ(for_provider(to_value(A{A::Unknown{"x", {{"a", "b", "c", true}}}})).dump(), R"({"name":"x","result":"unknown"})");
  EXPECT_EQ(for_provider(to_value(A{A::Refused{"no"}})).dump(), R"({"reason":"no","result":"refused"})");
  EXPECT_EQ(for_provider(to_value(A{A::List{{entry("mb-a")}}})).dump(), R"({"result":"list"})");
}

namespace {

// A line maker in the protocol's shape: a list's text is its rows joined by
// line feeds; other answers get a short text.
std::string row_text(const BusListEntry& e) { return fmt::format("{} {} online may-send — {}", e.id, e.kind, e.name); }
std::string line_of(const Answer& a) {
  if (const auto* list = std::get_if<A::List>(&a.value)) {
    std::string out;
    // The separator goes before each row but the first, so a list of n rows has n - 1 line feeds
    // and an empty list gives an empty text.
    for (std::size_t i = 0; i < list->entries.size(); ++i) out += (i ? "\n" : "") + row_text(list->entries[i]);
    return out;
  }
  return std::string(a.result());
}

// The plain way, row by row, as the reference.
FittedAnswer fit_row_by_row(Answer answer, const AnswerLine& line) {
  // Each turn of the loop renders the whole list again, so the cost grows with the square of the
  // rows. The test below uses this reference only up to 280 rows.
  std::string text = line(answer);
  std::size_t dropped = 0;
  for (;;) {
    // The limit covers the line and the JSON text together, and after a first cut the line already
    // includes the tail that counts the dropped rows.
    if (text.size() + to_text(answer).size() <= kCallAnswerMax) break;
    auto* list = std::get_if<A::List>(&answer.value);
    // Only a list can shrink. Without this exit the loop would use a null list or pop from an
    // empty one.
    if (!list || list->entries.empty()) break;
    list->entries.pop_back();
    ++dropped;
    text = fmt::format("{}\n… and {} more", line(answer), dropped);
  }
  return {to_value(answer), text};
}

Answer long_list(std::size_t rows) {
  A::List list;
  // Names run from 0 to 39 letters and start over, so row lengths differ and a fit that assumed
  // one row size would miss. Each row depends only on its index, which makes long_list(kept) equal
  // to the first kept rows of a longer list. Index 41, for example, gives mb-000041 with the name
  // n.
  for (std::size_t i = 0; i < rows; ++i) list.entries.push_back(entry(fmt::format("mb-{:06}", i), std::string(i % 40, 'n')));
  return A{list};
}

}  // namespace

TEST(Answer, FitCallKeepsTheFirstRowsThatFit) {
  // How many rows of this list fit (found by the row-by-row reference once).
  std::size_t fitting = 0;
  // The order matters: fitting is set by a smaller size that had to be cut and is then expected of
  // 5000 rows. The tail grows with the count, from at most two digits at 280 rows to four at 5000,
  // and these few bytes must not push out a row.
  for (std::size_t rows : {0u, 1u, 100u, 270u, 280u, 5000u}) {
    const Answer answer = long_list(rows);
    const auto fitted = fit_call(answer, line_of);
    const auto kept = fitted.value["entries"].size();
    if (rows <= 280) {
      const auto reference = fit_row_by_row(answer, line_of);
      EXPECT_EQ(fitted.line, reference.line) << rows;
      EXPECT_EQ(fitted.value, reference.value) << rows;
      if (kept < rows) fitting = kept;
    } else {
      // The same rows fit whatever follows them.
      EXPECT_EQ(kept, fitting) << rows;
    }
    EXPECT_LE(fitted.line.size() + to_text(long_list(kept)).size(), kCallAnswerMax) << rows;
    if (kept < rows) {
      EXPECT_EQ(fitted.line, line_of(long_list(kept)) + fmt::format("\n… and {} more", rows - kept)) << rows;
    } else {
      EXPECT_EQ(fitted.line, line_of(answer));
    }
  }
  // Had no compared size been cut, fitting would still be 0; this makes sure the limit was really
  // reached, and not within the first 200 rows.
  EXPECT_GT(fitting, 200u);
}

TEST(Answer, FitCallLeavesOtherAnswersWhole) {
  const Answer lang{A::Lang{std::string(60000, 'x')}};
  const auto fitted = fit_call(lang, line_of);
  EXPECT_EQ(fitted.line, "lang");
  EXPECT_EQ(fitted.value["text"].get<std::string>().size(), 60000u);

  // A line whose list text is longer than its rows still ends up fitting.
  auto with_tail = [](const Answer& a) { return line_of(a) + std::string(3000, '.'); };
  const auto odd = fit_call(long_list(2000), with_tail);
  const auto kept = odd.value["entries"].size();
  // Dropping all rows would also meet the size limit, so an empty list must fail here.
  EXPECT_GT(kept, 0u);
  EXPECT_EQ(odd.line, with_tail(long_list(kept)) + fmt::format("\n… and {} more", 2000 - kept));
  EXPECT_LE(odd.line.size() + to_text(long_list(kept)).size(), kCallAnswerMax);
}

TEST(Welcome, RefusalLine) {
  using namespace ombrel_connector::wire;
  // Caps is written even when empty, while identity and reason appear only when set and retry only
  // when true.
  EXPECT_EQ(welcome_line(Welcome::refusal("an introduction without a session id")),
            R"({"v":4,"op":"welcome","accepted":false,"reason":"an introduction without a session id","caps":[]})");
  Welcome accepted;
  accepted.accepted = true;
  accepted.identity = Identity::Verified;
  accepted.caps = {"settings", "mail"};
  EXPECT_EQ(welcome_line(accepted), R"({"v":4,"op":"welcome","accepted":true,"identity":"verified","caps":["settings","mail"]})");
  Welcome retry = Welcome::refusal("busy");
  retry.retry = true;
  EXPECT_EQ(welcome_line(retry), R"({"v":4,"op":"welcome","accepted":false,"reason":"busy","caps":[],"retry":true})");
}
