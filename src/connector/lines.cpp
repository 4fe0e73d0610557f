/*
 * Turns one line of text into a typed Line and back. Reading goes over the text twice: scan_head
 * first settles whether it is one JSON object with a usable "v", then parse buffers the other
 * keys, takes "op" out of them and lets read_fields pick the field table and the variant
 * alternative. Writing visits the variant and calls the write_fields overload for the record it
 * holds. An op's index joins the two directions, so kOpNames, the op constants and the order of
 * the alternatives in Line must agree. Nothing is kept between calls.
 */
#include "connector/lines.hpp"

#include <fmt/format.h>

#include "proto/json_content.hpp"
#include "proto/json_fields.hpp"
#include "proto/json_writer.hpp"

namespace ombrel_connector::wire {

namespace json = ombrel_proto::json;

// ---- value readers found by the record tables (by argument-dependent lookup) ----

json::Status read_value(json::Source& src, HelloKind& out) {
  // The position of a name is the enum's value: "provider" is at 1 and becomes HelloKind 1. The
  // writer of hello has its own copy of this list, kKinds, and both must keep the enum's order.
  static constexpr std::string_view kNames[] = {"claude", "provider"};
  auto text = src.read_string("enum ClientKind");
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (*text == kNames[i]) {
      out = static_cast<HelloKind>(i);
      return {};
    }
  return std::unexpected(src.at_value_end(json::unknown_variant(*text, kNames)));
}

// Uses the same kIdentityNames as the writers, so both directions follow one list: "verified" is
// at 1 and becomes Identity::Verified. An unknown name fails and leaves out untouched.
json::Status read_value(json::Source& src, Identity& out) {
  auto text = src.read_string("enum Identity");
  if (!text) return std::unexpected(text.error());
  for (std::size_t i = 0; i < kIdentityNames.size(); ++i)
    if (*text == kIdentityNames[i]) {
      out = static_cast<Identity>(i);
      return {};
    }
  return std::unexpected(src.at_value_end(json::unknown_variant(*text, kIdentityNames)));
}

// Puts no condition on the text, so an empty string is read as a credential that is present but
// empty.
json::Status read_value(json::Source& src, Credential& out) {
  auto text = src.read_string("a string");
  if (!text) return std::unexpected(text.error());
  out = Credential(std::string(*text));
  return {};
}

namespace {

// Integers are accepted where a double is wanted: 42 arrives as Unsigned and -3 as Signed, and
// both are converted. Above 2^53 an integer may be rounded to the nearest double.
json::Status read_f64(json::Source& src, double& out) {
  auto n = src.read_number("f64");
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case json::Number::Kind::Unsigned: out = static_cast<double>(n->u); break;
    case json::Number::Kind::Signed: out = static_cast<double>(n->i); break;
    case json::Number::Kind::Float: out = n->f; break;
  }
  return {};
}

// Peeking leaves the value in place, so a null still has to be consumed by read_null. If the
// number then fails to read, out is left holding 0, which does no harm because read_op drops the
// whole line on an error.
json::Status read_opt_f64(json::Source& src, std::optional<double>& out) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == json::Kind::Null) {
    out.reset();
    return src.read_null("f64");
  }
  out.emplace();
  return read_f64(src, *out);
}

// A count: an integer from 0 to 999 counts; anything else leaves it empty.
json::Status read_count(json::Source& src, std::optional<std::uint32_t>& out) {
  // Emptied first, so that each early return below leaves no count.
  out.reset();
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  // A string, null, array or object is stepped over whole and is no error. Text that cannot even
  // be skipped still fails the line.
  if (*k != json::Kind::Number) return src.skip();
  // Buffered, so that a number no double holds is no count rather than a fault.
  json::Content c;
  if (auto s = src.buffer(c); !s) return s;
  const auto& node = c.nodes().front();
  // The range is tested before the narrowing cast, so the cast cannot lose bits: 999 is kept,
  // while 1000 leaves the count empty. A negative number is not of type Unsigned and is passed
  // over as well.
  if (node.type == json::Content::Type::Unsigned && node.u < 1000) out = static_cast<std::uint32_t>(node.u);
  return {};
}

// The free JSON value of "req" and "answer".
json::Status read_any(json::Source& src, nlohmann::json& out) {
  json::Content c;
  if (auto s = src.buffer(c); !s) return s;
  // Buffering lets through a number that no double holds and only marks its node. Here, unlike in
  // read_count, such a node at any depth fails the line, and it has to be caught before the tree
  // is built.
  for (const auto& node : c.nodes())
    if (json::Content::is_unreadable(node)) return std::unexpected(src.at_value_end(c.fault_of(node)));
  out = c.to_tree();
  return {};
}

// Read as unsigned but capped at INT64_MAX, so the cast to a signed value cannot overflow:
// 9223372036854775807 is the largest value taken. Null gives an empty time.
json::Status read_at(json::Source& src, std::optional<std::int64_t>& out) {
  auto k = src.peek();
  if (!k) return std::unexpected(k.error());
  if (*k == json::Kind::Null) {
    out.reset();
    return src.read_null("u64");
  }
  auto v = json::read_unsigned(src, static_cast<std::uint64_t>(INT64_MAX), "u64");
  if (!v) return std::unexpected(v.error());
  out = static_cast<std::int64_t>(*v);
  return {};
}

}  // namespace

// The tables for state and mail lines reach these two readers, whose bodies in turn use fRateLimit
// and fMailFrom, so the declarations come first.
json::Status read_value(json::Source& src, RateLimit& out);
json::Status read_value(json::Source& src, MailFrom& out);

namespace {

using json::field;
using json::Presence;
constexpr auto D = Presence::Defaulted;

constexpr json::FieldDesc fRateLimit[] = {
    field<&RateLimit::kind>("kind"),
    field<&RateLimit::percent_used, &read_f64>("percentUsed"),
    field<&RateLimit::resets_at>("resetsAt"),
};
constexpr json::FieldDesc fMailFrom[] = {
    field<&MailFrom::id>("id"),
    field<&MailFrom::name>("name"),
    field<&MailFrom::kind>("kind"),
};
constexpr json::FieldDesc fHello[] = {
    field<&Hello::kind>("kind"),          field<&Hello::session_id>("sessionId", D),
    field<&Hello::name>("name"),          field<&Hello::credential>("credential"),
    field<&Hello::cwd>("cwd", D),         field<&Hello::version>("version", D),
    field<&Hello::caps>("caps", D),
};
constexpr json::FieldDesc fWelcome[] = {
    field<&Welcome::accepted>("accepted"), field<&Welcome::reason>("reason"),
    field<&Welcome::identity>("identity"), field<&Welcome::caps>("caps", D),
    field<&Welcome::retry>("retry", D),
};
constexpr json::FieldDesc fEnd[] = {field<&End::reason>("reason")};
// An optional member with a reader of its own, such as contextPercent or the three counts, states
// Presence::Optional itself; the plain optional members beside it name no presence.
constexpr json::FieldDesc fState[] = {
    field<&State::at>("at", D),
    field<&State::phase>("phase", D),
    field<&State::context_tokens>("contextTokens"),
    field<&State::context_window>("contextWindow"),
    field<&State::context_percent, &read_opt_f64>("contextPercent", Presence::Optional),
    field<&State::model>("model"),
    field<&State::cache_ttl_ms>("cacheTtlMs", D),
    field<&State::is_cache_ttl_known>("isCacheTtlKnown", D),
    field<&State::cache_ends_at>("cacheEndsAt"),
    field<&State::compact_at_tokens>("compactAtTokens"),
    field<&State::compact_at_percent>("compactAtPercent"),
    field<&State::compact_at_source>("compactAtSource"),
    field<&State::rate_limits>("rateLimits"),
    field<&State::bg_tasks, &read_count>("bgTasks", Presence::Optional),
    field<&State::agents, &read_count>("agents", Presence::Optional),
    field<&State::forks, &read_count>("forks", Presence::Optional),
    field<&State::turn_by_text>("turnBy"),
    field<&State::turn_at>("turnAt"),
    field<&State::compaction_at>("compactionAt"),
};
constexpr json::FieldDesc fSettings[] = {field<&Settings::compact_at_percent>("compactAtPercent")};
constexpr json::FieldDesc fListen[] = {field<&Listen::url>("url"), field<&Listen::token>("token")};
constexpr json::FieldDesc fMail[] = {
    field<&Mail::id>("id"),         field<&Mail::text>("text"),   field<&Mail::level>("level"),
    field<&Mail::brief>("brief"),   field<&Mail::whole>("whole", D), field<&Mail::from>("from"),
    field<&Mail::re>("re"),         field<&Mail::at, &read_at>("at", Presence::Optional),
};
// Shared by mailTaken, mailBrief and mailWithdraw, so a field added here appears in all three.
constexpr json::FieldDesc fMailId[] = {field<&MailId::id>("id")};
constexpr json::FieldDesc fMailDone[] = {field<&MailDone::id>("id"), field<&MailDone::ok>("ok")};
constexpr json::FieldDesc fMailWithdrawn[] = {field<&MailWithdrawn::id>("id"),
                                              field<&MailWithdrawn::withdrawn>("withdrawn")};
constexpr json::FieldDesc fCall[] = {
    field<&Call::reference>("ref"),
    field<&Call::cause>("cause"),
    field<&Call::req, &read_any>("req"),
};
constexpr json::FieldDesc fAnswer[] = {
    field<&Answer::reference>("ref"),
    field<&Answer::answer, &read_any>("answer"),
    field<&Answer::line>("line"),
};

// The shape holds a span and not a copy, so the table passed in must outlive it. The tables above
// are namespace constants and do.
constexpr json::RecordShape shape(std::string_view name, std::span<const json::FieldDesc> fields) {
  return json::RecordShape{"struct variant", name, fields};
}

}  // namespace

json::Status read_value(json::Source& src, RateLimit& out) {
  return json::read_record(src, json::RecordShape{"struct", "RateLimit", fRateLimit}, out);
}
json::Status read_value(json::Source& src, MailFrom& out) {
  return json::read_record(src, json::RecordShape{"struct", "MailFrom", fMailFrom}, out);
}

namespace {

// Works by index and not by type, because several ops share the MailId record: std::get by type
// would not compile for it, and the op would be lost. The fields are read straight into the chosen
// alternative.
template <std::size_t I>
json::Result<Line> read_op(json::Source& rest, const json::RecordShape& s) {
  Line line(std::in_place_index<I>);
  if (auto st = json::read_record(rest, s, std::get<I>(line)); !st) return std::unexpected(st.error());
  return line;
}

// Turns the run-time op number into the compile-time index read_op needs. A new op needs a case
// here with its table; without one its name would be recognized and the line still refused.
json::Result<Line> read_fields(std::size_t op, json::Source& rest) {
  switch (op) {
    case kHello: return read_op<kHello>(rest, shape("Line::Hello", fHello));
    case kWelcome: return read_op<kWelcome>(rest, shape("Line::Welcome", fWelcome));
    case kEnd: return read_op<kEnd>(rest, shape("Line::End", fEnd));
    case kState: return read_op<kState>(rest, shape("Line::State", fState));
    case kSettings: return read_op<kSettings>(rest, shape("Line::Settings", fSettings));
    case kListen: return read_op<kListen>(rest, shape("Line::Listen", fListen));
    case kMail: return read_op<kMail>(rest, shape("Line::Mail", fMail));
    case kMailTaken: return read_op<kMailTaken>(rest, shape("Line::MailTaken", fMailId));
    case kMailDone: return read_op<kMailDone>(rest, shape("Line::MailDone", fMailDone));
    case kMailBrief: return read_op<kMailBrief>(rest, shape("Line::MailBrief", fMailId));
    case kMailWithdraw: return read_op<kMailWithdraw>(rest, shape("Line::MailWithdraw", fMailId));
    case kMailWithdrawn: return read_op<kMailWithdrawn>(rest, shape("Line::MailWithdrawn", fMailWithdrawn));
    case kCall: return read_op<kCall>(rest, shape("Line::Call", fCall));
    case kAnswer: return read_op<kAnswer>(rest, shape("Line::Answer", fAnswer));
  }
  return std::unexpected(json::custom("no such op"));
}

constexpr json::TaggedShape kLineShape{"op", "Line", kOpNames, {}, true};

// The head scan shared by version_of and parse.
struct HeadScan {
  // None is the starting value, so a scan that returns early means "not a line" without setting
  // anything. The number v counts only with Found, and the error twice only with Twice.
  enum class Outcome { Found, None, Twice } outcome = Outcome::None;
  std::uint64_t v = 0;
  json::Error twice;
};

// Reads a "v" value: a non-negative integer, or an array of exactly one.
std::optional<std::uint64_t> head_value(json::TextSource& src, bool& broken) {
  // Two kinds of failure are kept apart. With broken set, the text cannot be read on and the scan
  // must stop. An empty result without broken means a well-formed value that is no version, such
  // as "4" in quotes, and the scan goes on behind it.
  auto k = src.peek();
  if (!k) {
    broken = true;
    return std::nullopt;
  }
  // Unless it sets broken, this consumes exactly one value, whatever its type, so the array loop
  // below stays in step with the elements.
  auto number = [&]() -> std::optional<std::uint64_t> {
    auto kind = src.peek();
    if (!kind || *kind != json::Kind::Number) {
      if (!kind || !src.skip()) broken = true;
      return std::nullopt;
    }
    auto n = src.read_number("u64");
    if (!n) {
      broken = true;
      return std::nullopt;
    }
    // A negative or fractional number has been consumed by now; it is no version, but it is no
    // broken text either.
    if (n->kind != json::Number::Kind::Unsigned) return std::nullopt;
    return n->u;
  };
  if (*k == json::Kind::Number) return number();
  if (*k != json::Kind::Array) {
    if (!src.skip()) broken = true;
    return std::nullopt;
  }
  if (!src.begin_array()) {
    broken = true;
    return std::nullopt;
  }
  // Elements after the first are skipped but counted: [4] ends with read at 1 and gives 4, [] ends
  // at 0 and [4,5] at 2, and both give none.
  std::optional<std::uint64_t> v;
  std::size_t read = 0;
  for (;;) {
    auto more = src.has_element();
    if (!more) {
      broken = true;
      return std::nullopt;
    }
    if (!*more) break;
    if (read == 0) {
      v = number();
    } else if (!src.skip()) {
      broken = true;
    }
    if (broken) return std::nullopt;
    ++read;
  }
  if (!src.end_array(read)) {
    broken = true;
    return std::nullopt;
  }
  if (read != 1) return std::nullopt;
  return v;
}

// Goes through the whole text and not just up to "v", because a second "v" or anything wrong
// further on changes the outcome.
HeadScan scan_head(std::string_view text) {
  HeadScan out;
  json::TextSource src(text);
  auto k = src.peek();
  if (!k || *k != json::Kind::Object || !src.begin_object()) return out;
  bool seen = false;
  std::optional<std::uint64_t> v;
  for (;;) {
    auto key = src.next_key();
    if (!key) return out;
    if (!*key) break;
    if (**key == "v") {
      // Tested on the key, before its value is read, and even if the first value was no version:
      // {"v":"4","v":4} is reported as a duplicate.
      if (seen) {
        out.outcome = HeadScan::Outcome::Twice;
        out.twice = src.at_container_end(json::duplicate_field("v"));
        return out;
      }
      seen = true;
      bool broken = false;
      v = head_value(src, broken);
      if (broken) return out;
    } else if (!src.skip()) {
      return out;
    }
  }
  // An empty v covers both a missing key and a value that is no version. The call to finish also
  // refuses text that goes on after the object.
  if (!src.end_object() || !src.finish() || !v) return out;
  out.outcome = HeadScan::Outcome::Found;
  out.v = *v;
  return out;
}

}  // namespace

// The number is not compared with kLinkVersion, so a line of version 3 gives 3. A repeated "v"
// gives none, and its error text is dropped.
std::optional<std::uint64_t> version_of(std::string_view text) {
  auto head = scan_head(text);
  if (head.outcome != HeadScan::Outcome::Found) return std::nullopt;
  return head.v;
}

// The version is judged before the op and the fields, so a line from another version is refused
// for its version and not for an op or field this side does not know. With "v" at 3 the reason is
// "version 3, this side speaks 4".
std::expected<Line, std::string> parse(std::string_view text) {
  auto head = scan_head(text);
  if (head.outcome == HeadScan::Outcome::Twice) return std::unexpected(head.twice.to_string());
  if (head.outcome == HeadScan::Outcome::None) return std::unexpected(std::string("not a line of the bus"));
  if (head.v != kLinkVersion) return std::unexpected(fmt::format("version {}, this side speaks {}", head.v, kLinkVersion));

  // The scan used up its own source, so reading starts again from the beginning of the text.
  json::TextSource src(text);
  auto fail = [&](const json::Error& e) { return std::unexpected(e.to_string()); };
  if (auto s = src.begin_object(); !s) return fail(s.error());
  // The op may come after its fields, and until it is known there is no table to read them with.
  // Everything but "v" is therefore buffered first.
  json::Content rest;
  rest.open_object();
  for (;;) {
    auto key = src.next_key();
    if (!key) return fail(key.error());
    if (!*key) break;
    if (**key == "v") {
      // The value was already checked by scan_head and is only stepped over.
      if (auto s = src.skip(); !s) return fail(s.error());
      continue;
    }
    rest.add_key(**key);
    if (auto s = src.buffer(rest); !s) return fail(s.error());
  }
  rest.close();
  json::ContentSource tagged(rest);
  json::Content fields;
  auto op = json::read_tagged(tagged, kLineShape, fields);
  // The op and the fields are read from buffered copies, while src still stands at the end of the
  // outer object and lends the error its place. That is why end_object is called only after both
  // have been read.
  if (!op) return fail(src.at_container_end(op.error()));
  json::ContentSource field_src(fields);
  auto line = read_fields(*op, field_src);
  if (!line) return fail(src.at_container_end(line.error()));
  if (auto s = src.end_object(); !s) return fail(s.error());
  if (auto s = src.finish(); !s) return fail(s.error());
  // The result is an expected with another error type, so the line is moved out explicitly and not
  // copied.
  return std::move(*line);
}

// ---- writing ----

namespace {

using json::Writer;

void opt_f64(Writer& w, std::string_view k, const std::optional<double>& v) {
  if (v)
    w.f64(k, *v);
  else
    w.null(k);
}

// An indent of -1 keeps the text on one line, as the line format needs. With the replace handler,
// invalid UTF-8 inside a string becomes the replacement character, where the default handler would
// throw.
std::string sorted_json(const nlohmann::json& value) {
  // nlohmann's objects keep their keys in byte order.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_fields(Writer& w, const Hello& h) {
  static constexpr std::string_view kKinds[] = {"claude", "provider"};
  w.str("kind", kKinds[static_cast<std::size_t>(h.kind)]).str("sessionId", h.session_id);
  w.opt_str("name", h.name);
  // This puts the secret itself into the text, so the finished line must not be logged.
  if (h.credential) w.str("credential", h.credential->expose());
  w.str("cwd", h.cwd).str("version", h.version).key("caps").begin_array();
  for (const auto& c : h.caps) w.string(c);
  w.end_array();
}

// Has the same keys in the same order as welcome_line, which writes a welcome without a Line;
// change the two together.
void write_fields(Writer& w, const Welcome& m) {
  w.boolean("accepted", m.accepted).opt_str("reason", m.reason);
  if (m.identity) w.str("identity", kIdentityNames[static_cast<std::size_t>(*m.identity)]);
  w.key("caps").begin_array();
  for (const auto& c : m.caps) w.string(c);
  w.end_array().flag("retry", m.retry);
}

void write_fields(Writer& w, const State& s) {
  w.i64("at", s.at).str("phase", s.phase);
  w.u64_or_null("contextTokens", s.context_tokens).u64_or_null("contextWindow", s.context_window);
  opt_f64(w, "contextPercent", s.context_percent);
  w.str_or_null("model", s.model).u64("cacheTtlMs", s.cache_ttl_ms).boolean("isCacheTtlKnown", s.is_cache_ttl_known);
  w.i64_or_null("cacheEndsAt", s.cache_ends_at).u64_or_null("compactAtTokens", s.compact_at_tokens);
  if (s.compact_at_percent)
    w.u64("compactAtPercent", *s.compact_at_percent);
  else
    w.null("compactAtPercent");
  w.str_or_null("compactAtSource", s.compact_at_source).key("rateLimits");
  // An empty list and no list are different: the first is written as [], the second as null.
  if (s.rate_limits) {
    w.begin_array();
    for (const auto& r : *s.rate_limits)
      w.begin_object().str("kind", r.kind).f64("percentUsed", r.percent_used).i64("resetsAt", r.resets_at).end_object();
    w.end_array();
  } else {
    w.null();
  }
  // An empty count is written as null, which read_count skips and turns back into an empty count.
  auto count = [&](std::string_view k, const std::optional<std::uint32_t>& v) {
    if (v)
      w.u64(k, *v);
    else
      w.null(k);
  };
  count("bgTasks", s.bg_tasks);
  count("agents", s.agents);
  count("forks", s.forks);
  w.str_or_null("turnBy", s.turn_by_text).i64_or_null("turnAt", s.turn_at).i64_or_null("compactionAt", s.compaction_at);
}

void write_fields(Writer& w, const End& e) { w.str("reason", e.reason); }
void write_fields(Writer& w, const Settings& s) {
  if (s.compact_at_percent)
    w.u64("compactAtPercent", *s.compact_at_percent);
  else
    w.null("compactAtPercent");
}
void write_fields(Writer& w, const Listen& l) { w.str("url", l.url).str("token", l.token); }
void write_fields(Writer& w, const Mail& m) {
  w.str("id", m.id).str("text", m.text).opt_str("level", m.level).opt_str("brief", m.brief).flag("whole", m.whole);
  if (m.from) w.key("from").begin_object().str("id", m.from->id).str("name", m.from->name).str("kind", m.from->kind).end_object();
  w.opt_str("re", m.re);
  // A negative time is written as 0, because read_at takes unsigned values only: -5 goes out as 0.
  if (m.at) w.u64("at", static_cast<std::uint64_t>(std::max<std::int64_t>(*m.at, 0)));
}
void write_fields(Writer& w, const MailId& m) { w.str("id", m.id); }
void write_fields(Writer& w, const MailDone& m) { w.str("id", m.id).boolean("ok", m.ok); }
void write_fields(Writer& w, const MailWithdrawn& m) { w.str("id", m.id).boolean("withdrawn", m.withdrawn); }
// The value goes in through raw as finished JSON text, which sorted_json supplies; a plain string
// passed there would not be quoted.
void write_fields(Writer& w, const Call& c) {
  w.str("ref", c.reference).opt_str("cause", c.cause).raw("req", sorted_json(c.req));
}
void write_fields(Writer& w, const Answer& a) {
  w.str("ref", a.reference).raw("answer", sorted_json(a.answer)).str("line", a.line);
}

}  // namespace

// The op name comes from the variant's index and the fields from its type, so the three ops that
// share MailId still get their own names. The 256 bytes are a first reservation and no limit.
std::string to_line(const Line& line) {
  std::string out;
  out.reserve(256);
  Writer w(out);
  w.begin_object().u64("v", kLinkVersion).str("op", kOpNames[line.index()]);
  std::visit([&](const auto& fields) { write_fields(w, fields); }, line);
  w.end_object();
  out += '\n';
  return out;
}

}  // namespace ombrel_connector::wire
