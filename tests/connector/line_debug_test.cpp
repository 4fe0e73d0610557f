// Log forms of plugin-link lines: one line each, secrets masked.
#include "connector/line_debug.hpp"

#include <gtest/gtest.h>

namespace ombrel_connector::wire {
namespace {

using ombrel_config_common::debug::to_debug;

// Name and caps stay at their defaults, which print as None and []; only the credential differs
// between the calls.
Line hello(std::optional<Credential> credential) {
  Hello h;
  h.kind = HelloKind::Claude;
  h.session_id = "s";
  h.credential = std::move(credential);
  h.cwd = "/w";
  h.version = "1";
  // The kind is chosen by index and not by type, because several kinds carry the same type:
  // MailTaken, MailBrief and MailWithdraw all hold a MailId, and the type alone could not tell
  // them apart.
  return Line(std::in_place_index<kHello>, std::move(h));
}

TEST(LineDebug, HelloShowsThatACredentialCameNeverItsValue) {
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string with = to_debug(hello(Credential(secret)));
  // The mask sits inside Some, so the log still tells a hello with a credential from one without,
  // which prints None.
  EXPECT_EQ(with,
            "Hello(Hello { kind: Claude, session_id: \"s\", name: None, credential: Some(Credential(…)), "
            "cwd: \"/w\", version: \"1\", caps: [] })");
  // Looks for the first four characters only, so a mask that let the start of the secret through
  // would fail too.
  EXPECT_EQ(with.find("0123"), std::string::npos);
  EXPECT_EQ(to_debug(hello(std::nullopt)),
            "Hello(Hello { kind: Claude, session_id: \"s\", name: None, credential: None, "
            "cwd: \"/w\", version: \"1\", caps: [] })");
}

TEST(LineDebug, EachKindAsItsOwnName) {
  struct Case {
    Line line;
    std::string form;
  };
  // With only at and phase set, the row shows how the other fields print when nothing was
  // reported: None for optionals, 0 and false for plain ones.
  State state;
  state.at = 5;
  state.phase = "idle";
  State limited = state;
  // Set but empty, so it prints Some([]) where the state above prints None; a log reader can tell
  // an empty list from one that was not given.
  limited.rate_limits = std::vector<RateLimit>{};
  limited.compact_at_percent = 80;
  Mail mail;
  mail.id = "m1";
  // A real line feed and quotes test the escaping: they must print as backslash n and backslash
  // quote, or one entry would spread over two log lines.
  mail.text = "two\nlines \"quoted\"";
  mail.from = MailFrom{"a", "alpha", "session"};
  // The outer name is the kind of line and the inner one its type, so a MailTaken and a MailBrief
  // with the same MailId stay distinct in a log. The JSON in the Call row prints its keys sorted,
  // n before op, although the input has op first. Listen shows its url but masks its token.
  const Case cases[] = {
      {Line(std::in_place_index<kListen>, Listen{"ws://127.0.0.1:9/x", "tok-secret"}),
       "Listen(Listen { url: \"ws://127.0.0.1:9/x\", token: Token(…) })"},
      {Line(std::in_place_index<kState>, state),
       "State(State { at: 5, phase: \"idle\", context_tokens: None, context_window: None, context_percent: None, "
       "model: None, cache_ttl_ms: 0, is_cache_ttl_known: false, cache_ends_at: None, compact_at_tokens: None, "
       "compact_at_percent: None, compact_at_source: None, rate_limits: None, bg_tasks: None, agents: None, "
       "forks: None, turn_by: None, turn_at: None, compaction_at: None })"},
      {Line(std::in_place_index<kState>, limited),
       "State(State { at: 5, phase: \"idle\", context_tokens: None, context_window: None, context_percent: None, "
       "model: None, cache_ttl_ms: 0, is_cache_ttl_known: false, cache_ends_at: None, compact_at_tokens: None, "
       "compact_at_percent: Some(80), compact_at_source: None, rate_limits: Some([]), bg_tasks: None, "
       "agents: None, forks: None, turn_by: None, turn_at: None, compaction_at: None })"},
      {Line(std::in_place_index<kMail>, mail),
       "Mail(Mail { id: \"m1\", text: \"two\\nlines \\\"quoted\\\"\", level: None, brief: None, whole: false, "
       "from: Some(MailFrom { id: \"a\", name: \"alpha\", kind: \"session\" }), re: None, at: None })"},
      {Line(std::in_place_index<kMailTaken>, MailId{"m1"}), "MailTaken(MailId { id: \"m1\" })"},
      {Line(std::in_place_index<kMailBrief>, MailId{"m1"}), "MailBrief(MailId { id: \"m1\" })"},
      {Line(std::in_place_index<kMailWithdraw>, MailId{"m1"}), "MailWithdraw(MailId { id: \"m1\" })"},
      {Line(std::in_place_index<kMailDone>, MailDone{"m1", true}), "MailDone(MailDone { id: \"m1\", ok: true })"},
      {Line(std::in_place_index<kMailWithdrawn>, MailWithdrawn{"m1", false}),
       "MailWithdrawn(MailWithdrawn { id: \"m1\", withdrawn: false })"},
      {Line(std::in_place_index<kWelcome>, Welcome{true, std::nullopt, Identity::Verified, {"mail"}, false}),
       "Welcome(Welcome { accepted: true, reason: None, identity: Some(Verified), caps: [\"mail\"], retry: false })"},
      {Line(std::in_place_index<kEnd>, End{"bye"}), "End(End { reason: \"bye\" })"},
      {Line(std::in_place_index<kSettings>, Settings{std::nullopt}), "Settings(Settings { compact_at_percent: None })"},
      {Line(std::in_place_index<kCall>, Call{"r1", "hook", nlohmann::json::parse(R"({"op":"list","n":[1,null]})")}),
       "Call(Call { reference: \"r1\", cause: Some(\"hook\"), req: Object {\"n\": Array [Number(1), Null], "
       "\"op\": String(\"list\")} })"},
      {Line(std::in_place_index<kAnswer>, Answer{"r1", nlohmann::json(true), "{}"}),
       "Answer(Answer { reference: \"r1\", answer: Bool(true), line: \"{}\" })"},
  };
  for (const auto& c : cases) {
    const std::string form = to_debug(c.line);
    EXPECT_EQ(form, c.form);
    EXPECT_EQ(form.find('\n'), std::string::npos);
    EXPECT_EQ(form.find("tok-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace ombrel_connector::wire
