/*
 * Appends the records of a plugin link to a string as debug text. Each record's writer passes its
 * members by name to a Record and ends it with finish(), and the writer for Line wraps the record
 * it holds in the name of the line's kind. A credential and a listening token are written as
 * constant text in place of their value, so a new field that holds a secret needs the same
 * treatment.
 */
#include "connector/line_debug.hpp"

namespace ombrel_config_common::debug {

// Whatever is not Claude prints as "Provider", so a third kind needs a branch of its own here.
void Debug<wire::HelloKind>::write(std::string& out, wire::HelloKind k) {
  out += k == wire::HelloKind::Claude ? "Claude" : "Provider";
}

void Debug<wire::Identity>::write(std::string& out, wire::Identity i) {
  out += i == wire::Identity::Claimed ? "Claimed" : "Verified";
}

// The parameter has no name because the value is never read: every credential prints the same.
void Debug<wire::Credential>::write(std::string& out, const wire::Credential&) { out += wire::Credential::kDebugForm; }

void Debug<wire::RateLimit>::write(std::string& out, const wire::RateLimit& r) {
  Record(out, "RateLimit").field("kind", r.kind).field("percent_used", r.percent_used).field("resets_at", r.resets_at)
      .finish();
}

void Debug<wire::State>::write(std::string& out, const wire::State& s) {
  // Small numbers print as numbers, never as characters.
  std::optional<unsigned> compact_at_percent;
  // Copied only when set, so that an absent percentage stays absent and does not turn into 0.
  if (s.compact_at_percent) compact_at_percent = *s.compact_at_percent;
  // The labels are written by hand and need not match the members: `turn_by` is filled from
  // turn_by_text.
  Record(out, "State")
      .field("at", s.at)
      .field("phase", s.phase)
      .field("context_tokens", s.context_tokens)
      .field("context_window", s.context_window)
      .field("context_percent", s.context_percent)
      .field("model", s.model)
      .field("cache_ttl_ms", s.cache_ttl_ms)
      .field("is_cache_ttl_known", s.is_cache_ttl_known)
      .field("cache_ends_at", s.cache_ends_at)
      .field("compact_at_tokens", s.compact_at_tokens)
      .field("compact_at_percent", compact_at_percent)
      .field("compact_at_source", s.compact_at_source)
      .field("rate_limits", s.rate_limits)
      .field("bg_tasks", s.bg_tasks)
      .field("agents", s.agents)
      .field("forks", s.forks)
      .field("turn_by", s.turn_by_text)
      .field("turn_at", s.turn_at)
      .field("compaction_at", s.compaction_at)
      .finish();
}

// The credential is passed as its own type and not as a string, which is what leads to the
// constant form above.
void Debug<wire::Hello>::write(std::string& out, const wire::Hello& h) {
  Record(out, "Hello")
      .field("kind", h.kind)
      .field("session_id", h.session_id)
      .field("name", h.name)
      .field("credential", h.credential)
      .field("cwd", h.cwd)
      .field("version", h.version)
      .field("caps", h.caps)
      .finish();
}

void Debug<wire::Welcome>::write(std::string& out, const wire::Welcome& w) {
  Record(out, "Welcome")
      .field("accepted", w.accepted)
      .field("reason", w.reason)
      .field("identity", w.identity)
      .field("caps", w.caps)
      .field("retry", w.retry)
      .finish();
}

void Debug<wire::End>::write(std::string& out, const wire::End& e) { Record(out, "End").field("reason", e.reason).finish(); }

void Debug<wire::Settings>::write(std::string& out, const wire::Settings& s) {
  // std::uint8_t is normally a character type, so the value is widened first: 65 has to print as
  // 65 and not as "A".
  std::optional<unsigned> percent;
  if (s.compact_at_percent) percent = *s.compact_at_percent;
  Record(out, "Settings").field("compact_at_percent", percent).finish();
}

namespace {
struct Token {};
}  // namespace

// Must stand before the writer for Listen, because a specialization has to be declared before the
// first use that would instantiate the template.
template <>
struct Debug<Token> {
  static void write(std::string& out, Token) { out += "Token(…)"; }
};

// `l.token` is not touched at all; the empty Token takes its place under the same label.
void Debug<wire::Listen>::write(std::string& out, const wire::Listen& l) {
  Record(out, "Listen").field("url", l.url).field("token", Token{}).finish();
}

void Debug<wire::MailFrom>::write(std::string& out, const wire::MailFrom& f) {
  Record(out, "MailFrom").field("id", f.id).field("name", f.name).field("kind", f.kind).finish();
}

void Debug<wire::Mail>::write(std::string& out, const wire::Mail& m) {
  Record(out, "Mail")
      .field("id", m.id)
      .field("text", m.text)
      .field("level", m.level)
      .field("brief", m.brief)
      .field("whole", m.whole)
      .field("from", m.from)
      .field("re", m.re)
      .field("at", m.at)
      .finish();
}

// Three kinds of line share this record, so its text alone does not tell them apart; the name
// added by the writer for Line does.
void Debug<wire::MailId>::write(std::string& out, const wire::MailId& m) { Record(out, "MailId").field("id", m.id).finish(); }

void Debug<wire::MailDone>::write(std::string& out, const wire::MailDone& m) {
  Record(out, "MailDone").field("id", m.id).field("ok", m.ok).finish();
}

void Debug<wire::MailWithdrawn>::write(std::string& out, const wire::MailWithdrawn& m) {
  Record(out, "MailWithdrawn").field("id", m.id).field("withdrawn", m.withdrawn).finish();
}

void Debug<wire::Call>::write(std::string& out, const wire::Call& c) {
  Record(out, "Call").field("reference", c.reference).field("cause", c.cause).field("req", c.req).finish();
}

// `answer` and `line` carry the same reply, once as a JSON value and once as the agent's text, and
// both are printed.
void Debug<wire::Answer>::write(std::string& out, const wire::Answer& a) {
  Record(out, "Answer").field("reference", a.reference).field("answer", a.answer).field("line", a.line).finish();
}

void Debug<wire::Line>::write(std::string& out, const wire::Line& line) {
  // The name is taken by index and not by type, since MailId occurs three times: index 7 gives
  // "MailTaken" around a MailId record. The variant must hold a value, because a valueless one has
  // an index far outside the table.
  out += wire::kLineNames[line.index()];
  out += '(';
  // The qualified name is needed: inside this member function a plain `write` would find the
  // struct's own function and hide the general one, which picks the writer by the record's type.
  std::visit([&](const auto& record) { debug::write(out, record); }, line);
  out += ')';
}

}  // namespace ombrel_config_common::debug
