/*
 * Renders answers as JSON, either as text through Writer or as a nlohmann value, and shortens
 * lists that are too long. std::visit picks the `members` or `fill` overload for the kind held, so
 * a new kind needs one of each, with the same keys in both. fit_call drops rows from the end of a
 * list until its JSON and its rendered text together fit kCallAnswerMax. for_provider works on the
 * value form and passes on a fixed choice of keys.
 */
#include "connector/answer.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace ombrel_connector::bus {

namespace {

using ombrel_proto::json::Writer;
using A = Answer;

constexpr std::string_view why_name(FullWhy why) { return why == FullWhy::MailOff ? "mail_off" : "busy"; }

// An unset level leaves the key out instead of writing null; put_level does the same for the value
// form.
void opt_level(Writer& w, const std::optional<BusLevel>& level) {
  if (level) w.str("level", level->name());
}

void write_suggestion(Writer& w, const BusSuggestion& s) {
  w.begin_object().str("id", s.id).str("name", s.name).str("kind", s.kind).boolean("online", s.online).end_object();
}

void write_entry(Writer& w, const BusListEntry& e) {
  w.begin_object()
      .str("id", e.id)
      .str("name", e.name)
      .str("kind", e.kind)
      .boolean("online", e.online)
      .opt_u64("offline_ms", e.offline_ms)
      .opt_u64("expires_in_ms", e.expires_in_ms)
      .boolean("permanent", e.permanent)
      .u64("queued", e.queued)
      .str("route", e.route)
      .boolean("me", e.me)
      .opt_str("native", e.native)
      .end_object();
}

// The members after "result", in table order. One function per kind keeps the
// table readable top to bottom.
void members(Writer& w, const A::Sent& a) { opt_level(w.str("msg_id", a.msg_id).str("to_name", a.to_name), a.level); }
void members(Writer& w, const A::Delivered& a) {
  opt_level(w.str("msg_id", a.msg_id).str("to_name", a.to_name), a.level);
}
void members(Writer& w, const A::Queued& a) {
  w.str("msg_id", a.msg_id)
      .opt_u64("expires_at_ms", a.expires_at_ms)
      .u64("queued", a.queued)
      .u64("queue_max", a.queue_max)
      .str("to_name", a.to_name)
      .flag("no_link", a.no_link)
      .flag("mail_off", a.mail_off)
      .flag("behind", a.behind)
      .flag("coming_up", a.coming_up);
  opt_level(w, a.level);
}
void members(Writer& w, const A::Asked& a) {
  w.str("msg_id", a.msg_id).boolean("offline", a.offline).str("to_name", a.to_name).opt_u64("expires_at_ms", a.expires_at_ms);
  opt_level(w, a.level);
}
void members(Writer& w, const A::Full& a) {
  w.u64("queue_max", a.queue_max);
  if (a.why) w.str("why", why_name(*a.why));
}
void members(Writer& w, const A::Unknown& a) {
  w.str("name", a.name);
  // Without suggestions the key is left out, not written as an empty array.
  if (a.suggest.empty()) return;
  w.key("suggest").begin_array();
  for (const auto& s : a.suggest) write_suggestion(w, s);
  w.end_array();
}
void members(Writer&, const A::Limited&) {}
void members(Writer& w, const A::AskPending& a) { w.str("ask_id", a.ask_id).u64("expires_at_ms", a.expires_at_ms); }
void members(Writer& w, const A::List& a) {
  // Written even when there are no rows; fit_call measures that empty form as the fixed part of
  // its sum.
  w.key("entries").begin_array();
  for (const auto& e : a.entries) write_entry(w, e);
  w.end_array();
}
void members(Writer& w, const A::Status& a) { w.str("msg_id", a.msg_id).str("state", a.state); }
// Nothing follows "result" for this kind, but std::visit still needs an overload to call.
void members(Writer&, const A::Ok&) {}
void members(Writer& w, const A::Lang& a) { w.str("text", a.text); }
void members(Writer& w, const A::Refused& a) { w.str("reason", a.reason); }
void members(Writer& w, const A::Failed& a) { w.str("reason", a.reason); }

// ---- value form ----

using Json = nlohmann::json;

void put_level(Json& o, const std::optional<BusLevel>& level) {
  if (level) o["level"] = std::string(level->name());
}
template <class T>
void put_opt(Json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}
// A false flag leaves no key, so readers must take a missing one as false.
void put_flag(Json& o, const char* key, bool v) {
  if (v) o[key] = true;
}

Json entry_value(const BusListEntry& e) {
  // The order here has no effect, as nlohmann::json sorts object keys; the text form keeps the
  // order of the Writer calls. Optional members are added below only when set.
  Json o{{"id", e.id},           {"name", e.name},   {"kind", e.kind}, {"online", e.online},
         {"permanent", e.permanent}, {"queued", e.queued}, {"route", e.route}, {"me", e.me}};
  put_opt(o, "offline_ms", e.offline_ms);
  put_opt(o, "expires_in_ms", e.expires_in_ms);
  put_opt(o, "native", e.native);
  return o;
}

void fill(Json& o, const A::Sent& a) {
  o["msg_id"] = a.msg_id;
  o["to_name"] = a.to_name;
  put_level(o, a.level);
}
void fill(Json& o, const A::Delivered& a) {
  o["msg_id"] = a.msg_id;
  o["to_name"] = a.to_name;
  put_level(o, a.level);
}
void fill(Json& o, const A::Queued& a) {
  o["msg_id"] = a.msg_id;
  put_opt(o, "expires_at_ms", a.expires_at_ms);
  o["queued"] = a.queued;
  o["queue_max"] = a.queue_max;
  o["to_name"] = a.to_name;
  put_flag(o, "no_link", a.no_link);
  put_flag(o, "mail_off", a.mail_off);
  put_flag(o, "behind", a.behind);
  put_flag(o, "coming_up", a.coming_up);
  put_level(o, a.level);
}
void fill(Json& o, const A::Asked& a) {
  o["msg_id"] = a.msg_id;
  o["offline"] = a.offline;
  o["to_name"] = a.to_name;
  put_opt(o, "expires_at_ms", a.expires_at_ms);
  put_level(o, a.level);
}
void fill(Json& o, const A::Full& a) {
  o["queue_max"] = a.queue_max;
  if (a.why) o["why"] = std::string(why_name(*a.why));
}
void fill(Json& o, const A::Unknown& a) {
  o["name"] = a.name;
  if (a.suggest.empty()) return;
  Json list = Json::array();
  for (const auto& s : a.suggest)
    list.push_back(Json{{"id", s.id}, {"name", s.name}, {"kind", s.kind}, {"online", s.online}});
  o["suggest"] = std::move(list);
}
void fill(Json&, const A::Limited&) {}
void fill(Json& o, const A::AskPending& a) {
  o["ask_id"] = a.ask_id;
  o["expires_at_ms"] = a.expires_at_ms;
}
void fill(Json& o, const A::List& a) {
  Json list = Json::array();
  for (const auto& e : a.entries) list.push_back(entry_value(e));
  o["entries"] = std::move(list);
}
void fill(Json& o, const A::Status& a) {
  o["msg_id"] = a.msg_id;
  o["state"] = a.state;
}
void fill(Json&, const A::Ok&) {}
void fill(Json& o, const A::Lang& a) { o["text"] = a.text; }
void fill(Json& o, const A::Refused& a) { o["reason"] = a.reason; }
void fill(Json& o, const A::Failed& a) { o["reason"] = a.reason; }

}  // namespace

void write(Writer& w, const Answer& answer) {
  w.begin_object().str("result", answer.result());
  std::visit([&](const auto& a) { members(w, a); }, answer.value);
  w.end_object();
}

std::string to_text(const Answer& answer) {
  std::string out;
  out.reserve(160);  // most answers fit: one allocation
  Writer w(out);
  write(w, answer);
  return out;
}

nlohmann::json to_value(const Answer& answer) {
  Json o = Json::object();
  o["result"] = std::string(answer.result());
  std::visit([&](const auto& a) { fill(o, a); }, answer.value);
  return o;
}

// ---- fitting ----

namespace {

// The length depends on the digits of the count: dropping 10 rows takes one byte more than
// dropping 9. That is why fit_call measures the note anew for each candidate.
std::string more_suffix(std::size_t dropped) { return fmt::format("\n… and {} more", dropped); }

// Builds the whole JSON just to count its bytes, so fit_call uses it for the empty list and the
// final check, not for each row.
std::size_t json_size(const Answer& answer) {
  std::string out;
  Writer w(out);
  write(w, answer);
  return out.size();
}

}  // namespace

// Takes the answer by value because it swaps rows out while measuring and then cuts the list.
FittedAnswer fit_call(Answer answer, const AnswerLine& line) {
  auto* list = std::get_if<Answer::List>(&answer.value);
  // With no rows to drop there is nothing to shorten, so such an answer is returned whole whatever
  // its size.
  if (!list || list->entries.empty()) {
    std::string text = line(answer);
    return {to_value(answer), std::move(text)};
  }

  // The sizes of the list with its first k rows: the JSON is the empty list's
  // JSON plus the rows and the commas between them; the text is the rows'
  // texts joined by line feeds (then, once rows are dropped, the note of how
  // many). Both only grow with k, so rows are measured from the front, each
  // once, until they pass the limit: the cost follows the rows kept, not the
  // rows given.
  auto& entries = list->entries;
  const std::size_t n = entries.size();
  const std::size_t empty_json = json_size(Answer{Answer::List{}});
  // k rows need k - 1 commas in the JSON and k - 1 line feeds in the text, hence the factor 2 in
  // the sums: 3 rows add 4 bytes. The test for zero keeps the unsigned subtraction from wrapping.
  auto separators = [](std::size_t k) { return k > 0 ? k - 1 : 0; };
  // Entry k is the total for the first k rows; the leading 0 makes k = 0 a valid index.
  std::vector<std::size_t> json_prefix{0};
  std::vector<std::size_t> text_prefix{0};
  {
    std::string scratch;
    Answer one{Answer::List{}};
    auto& slot = std::get<Answer::List>(one.value).entries;
    slot.resize(1);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = i + 1;
      scratch.clear();
      Writer w(scratch);
      write_entry(w, entries[i]);
      // Lend the row to the one-row answer instead of copying it.
      std::swap(slot[0], entries[i]);
      const std::size_t row_text = line(one).size();
      // Swapped back at once, since `entries` is rendered later and must hold its rows in their
      // places.
      std::swap(slot[0], entries[i]);
      json_prefix.push_back(json_prefix.back() + scratch.size());
      text_prefix.push_back(text_prefix.back() + row_text);
      // The row that passes the limit has already been added, so the totals can end with one row
      // too many; the search below takes it off.
      if (empty_json + json_prefix[k] + text_prefix[k] + 2 * separators(k) > kCallAnswerMax) break;
    }
  }
  const std::size_t measured = json_prefix.size() - 1;
  auto fits = [&](std::size_t k, std::size_t dropped) {
    // The note is appended to the text only, so it counts once, and not at all when every row is
    // kept.
    const std::size_t note = dropped > 0 ? more_suffix(dropped).size() : 0;
    return empty_json + json_prefix[k] + text_prefix[k] + 2 * separators(k) + note <= kCallAnswerMax;
  };

  std::size_t keep = n;
  if (measured < n || !fits(n, 0)) {
    // Once anything is dropped, at most n - 1 rows can stay. With 100 rows and the limit passed at
    // row 41, the search starts at 41, which fails, then tries 40 together with the note for 60
    // dropped rows, and so on down. A single row that is too large gives 0.
    keep = std::min(measured, n - 1);
    while (keep > 0 && !fits(keep, n - keep)) --keep;
  }

  // Render the chosen length once and check it against the real sizes; should
  // a text line not be the sum of its rows, keep dropping rows one by one.
  std::string text;
  for (;;) {
    entries.resize(keep);
    // Rendered afresh in each round, so the note is added once and with the current count. The
    // JSON carries no sign of dropped rows; only the text tells.
    text = line(answer);
    if (keep < n) text += more_suffix(n - keep);
    // At zero rows nothing is left to drop, so the loop ends there whatever the size.
    if (keep == 0 || text.size() + json_size(answer) <= kCallAnswerMax) break;
    --keep;
  }
  return {to_value(answer), std::move(text)};
}

// Only listed keys pass, so a member newly added to an answer stays out until it is named here. An
// answer with "result", "msg_id" and "to_name" loses "to_name"; a value that is not an object
// gives an empty object.
nlohmann::json for_provider(const nlohmann::json& answer) {
  static constexpr const char* kKept[] = {"result", "msg_id", "level", "state", "reason", "name"};
  nlohmann::json out = nlohmann::json::object();
  if (!answer.is_object()) return out;
  for (const char* key : kKept) {
    // Looked up with find so that a key the answer lacks is left out, not added as null.
    if (auto it = answer.find(key); it != answer.end()) out[key] = *it;
  }
  return out;
}

}  // namespace ombrel_connector::bus
