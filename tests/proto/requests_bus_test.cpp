// Bus requests of clients, and the rules, gates and ask decisions: each kind's
// fields, presence rules and array form, and the refusal of what does not decode.
#include "proto/request.hpp"
#include "request_rows.hpp"

using namespace proto_test;

namespace {
// Has to be a macro holding a literal: the rows join it to the raw strings on either side, which
// works for adjacent literals but not for a std::string constant. The preprocessor knows no
// namespaces, so the #undef at the end of the file is what ends its reach.
#define SID "6f1c2d3e-0000-4000-8000-00000000000a"
}  // namespace

// Surplus input is treated differently in the two forms: bus_list skips an unknown key, yet one
// array element too many is silent. A short array decodes where the missing tail is optional, as
// in ["bus_provider_add",3,"alpha"], and is silent where it is required, as in ["bus_remove",2].
TEST(RequestsBus, ClientBusRequests) {
  // max_per_hour is held to 32 unsigned bits: 4294967295 passes, 4294967296 is refused. Zero is a
  // value of its own and must not collapse into `-`, which stands for null or left out.
  // description has a default rather than an absent state, so null is refused there.
  check({
      {R"({"op":"bus_list","id":9})", "bus_list id=9"},
      {R"({"op":"bus_list","id":9,"front_end_extra":[1]})", "bus_list id=9"},
      {R"(["bus_list",9,1])", "silent"},
      {R"({"op":"bus_cancel","id":1,"msg_id":"m-1"})", "bus_cancel id=1 msg_id=m-1"},
      {R"({"op":"bus_cancel","id":1})", refused(1, "bus_cancel")},
      {R"({"op":"bus_cancel","id":1,"msg_id":7})", refused(1, "bus_cancel")},
      {R"({"op":"bus_remove","id":2,"mailbox":"mb-abc123"})", "bus_remove id=2 mailbox=mb-abc123"},
      {R"(["bus_remove",2,"mb-abc123"])", "bus_remove id=2 mailbox=mb-abc123"},
      {R"(["bus_remove",2])", "silent"},
      // The provider requests.
      {R"({"op":"bus_provider_add","id":3,"name":"alpha"})",
       "bus_provider_add id=3 name=alpha description= max_per_hour=-"},
      {R"({"op":"bus_provider_add","id":3,"name":"alpha","description":"d","max_per_hour":4294967295})",
       "bus_provider_add id=3 name=alpha description=d max_per_hour=4294967295"},
      {R"({"op":"bus_provider_add","id":3,"name":"alpha","max_per_hour":null})",
       "bus_provider_add id=3 name=alpha description= max_per_hour=-"},
      {R"({"op":"bus_provider_add","id":3,"name":"alpha","max_per_hour":0})",
       "bus_provider_add id=3 name=alpha description= max_per_hour=0"},
      {R"({"op":"bus_provider_add","id":3,"name":"alpha","max_per_hour":4294967296})",
       refused(3, "bus_provider_add")},
      {R"({"op":"bus_provider_add","id":3,"name":"alpha","description":null})", refused(3, "bus_provider_add")},
      {R"({"op":"bus_provider_add","id":3})", refused(3, "bus_provider_add")},
      {R"(["bus_provider_add",3,"alpha"])", "bus_provider_add id=3 name=alpha description= max_per_hour=-"},
      {R"(["bus_provider_add",3,"alpha","d",60])", "bus_provider_add id=3 name=alpha description=d max_per_hour=60"},
      {R"(["bus_provider_add",3,"alpha","d",60,1])", "silent"},
      {R"({"op":"bus_provider_renew","id":4,"name":"alpha"})", "bus_provider_renew id=4 name=alpha"},
      {R"({"op":"bus_provider_remove","id":5,"name":"alpha"})", "bus_provider_remove id=5 name=alpha"},
      {R"({"op":"bus_provider_remove","id":5,"name":null})", refused(5, "bus_provider_remove")},
  });
}

// A level that is a string but not a known name becomes norm instead of failing the request, and
// names match by exact case, so "URG" gives norm. A number, bool or object is still refused. No
// level at all stays `-`, distinct from norm.
TEST(RequestsBus, SystemMessageLevelIsLenient) {
  // Left without its closing brace, so that a row can end the object at once or add a level first.
  const std::string head = R"({"op":"bus_system","id":6,"to":"mb-abc123","template":"status")";
  // The printed label is template_ although the key sent is template, a reserved word in C++.
  const std::string shown = "bus_system id=6 to=mb-abc123 template_=status level=";
  check({
      {head + "}", shown + "-"},
      {head + R"(,"level":null})", shown + "-"},
      {head + R"(,"level":"norm"})", shown + "norm"},
      {head + R"(,"level":"urg"})", shown + "urg"},
      {head + R"(,"level":"lo"})", shown + "lo"},
      {head + R"(,"level":"URG"})", shown + "norm"},
      {head + R"(,"level":"urgent"})", shown + "norm"},
      {head + R"(,"level":""})", shown + "norm"},
      {head + R"(,"level":3})", refused(6, "bus_system")},
      {head + R"(,"level":true})", refused(6, "bus_system")},
      {head + R"(,"level":{"urg":null}})", refused(6, "bus_system")},
      // The template name is the runner's to refuse, as sent.
      {R"({"op":"bus_system","id":6,"to":"mb-abc123","template":"Status"})",
       "bus_system id=6 to=mb-abc123 template_=Status level=-"},
      {R"({"op":"bus_system","id":6,"to":"mb-abc123"})", refused(6, "bus_system")},
      {R"(["bus_system",6,"mb-abc123","status"])", shown + "-"},
      {R"(["bus_system",6,"mb-abc123","status","hi"])", shown + "hi"},
  });
}

// The two switches differ in what a missing `enabled` means. bus_mail_set needs a bool and refuses
// null or nothing; set_session_mail takes both as "no value" and prints `-`. base_version must be
// present and not negative.
TEST(RequestsBus, MailSwitches) {
  check({
      {R"({"op":"bus_mail_set","id":7,"base_version":12,"enabled":false})",
       "bus_mail_set id=7 base_version=12 enabled=false"},
      {R"({"op":"bus_mail_set","id":7,"base_version":12})", refused(7, "bus_mail_set")},
      {R"({"op":"bus_mail_set","id":7,"base_version":12,"enabled":null})", refused(7, "bus_mail_set")},
      {R"({"op":"bus_mail_set","id":7,"base_version":-1,"enabled":true})", refused(7, "bus_mail_set")},
      {R"({"op":"bus_mail_set","id":7,"enabled":true})", refused(7, "bus_mail_set")},
      {R"({"op":"set_session_mail","id":8,"session_id":")" SID R"(","enabled":true})",
       "set_session_mail id=8 session_id=" SID " enabled=true"},
      {R"({"op":"set_session_mail","id":8,"session_id":")" SID R"(","enabled":null})",
       "set_session_mail id=8 session_id=" SID " enabled=-"},
      {R"({"op":"set_session_mail","id":8,"session_id":")" SID R"("})",
       "set_session_mail id=8 session_id=" SID " enabled=-"},
      {R"(["set_session_mail",8,")" SID R"("])", "set_session_mail id=8 session_id=" SID " enabled=-"},
      // A text that is no UUID still decodes; the runner refuses it with the reason.
      {R"({"op":"set_session_mail","id":8,"session_id":"nope"})", "set_session_mail id=8 session_id=nope enabled=-"},
      {R"({"op":"set_session_mail","id":8,"session_id":5})", refused(8, "set_session_mail")},
      {R"({"op":"set_session_mail","id":8,"session_id":")" SID R"(","enabled":"yes"})",
       refused(8, "set_session_mail")},
  });
}

// Decoding keeps session_id as plain text, and session() parses it later, giving a UUID or an
// error with its message. A bad id therefore passes decode_request and shows up in the second
// step.
TEST(RequestsBus, SessionMailIdIsParsedAfterDecoding) {
  struct Case {
    std::string id;
    std::string expect;  // the UUID, or the refusal text
  };
  // The first three spellings name one UUID: hyphens, letter case and the `urn:uuid:` prefix do
  // not matter, and to_string() gives back the lower-case hyphenated form. The refusal texts are
  // compared whole, so a change of wording in the parser fails here; the position in them counts
  // from 1, hence `n` at 1 for "nope".
  const Case cases[] = {
      {SID, SID},
      {"6F1C2D3E00004000800000000000000A", SID},
      {"urn:uuid:" SID, SID},
      {"nope", "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by "
               "[0-9a-fA-F-], found `n` at 1"},
      {"", "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"},
  };
  for (const auto& c : cases) {
    // The id goes into the JSON unescaped, so a new case must not hold a quote or a backslash.
    auto r = decode_request(R"({"op":"set_session_mail","id":1,"session_id":")" + c.id + R"("})");
    // ASSERT rather than EXPECT, because the next line reads through r, which holds no request
    // after a failure.
    ASSERT_TRUE(r) << c.id;
    auto session = std::get<Request::SetSessionMail>(r->value).session();
    EXPECT_EQ(session ? session->to_string() : session.error().message, c.expect) << c.id;
  }
}

// A decision or action may be sent as a bare name or as an object with that name as its one key,
// whose value is null or {}: "once" alone and {"once":null} mean the same. Two keys, no key,
// another value such as 1, or a different letter case are refused.
TEST(RequestsBus, RulesGatesAndDecisions) {
  // Holds the five required gates without the outer braces, so that a row can close the object or
  // append the optional stone_internal.
  const std::string gates = R"("internal":"allow","internal_stone":"ask","outbound":"deny","inbound":"allow","inbound_stone":"allow")";
  // A nested rule or gates value also has an array form, read by position: [null,"*","*","allow"]
  // is id, from, to, action, with max_level left off. Gates print in the order of the fragment
  // above, then stone_internal, so the last `-` is that one unset. An unknown max_level turns into
  // norm, as for a system message. Spaces around `from` are kept, which is why two spaces stand
  // before `to=` in the expected line.
  check({
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":"always_deny"})",
       "bus_ask_decide id=1 ask_id=a-1 decision=always_deny"},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":{"once":null}})",
       "bus_ask_decide id=1 ask_id=a-1 decision=once"},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":{"once":{}}})",
       "bus_ask_decide id=1 ask_id=a-1 decision=once"},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":"Once"})", refused(1, "bus_ask_decide")},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":{"once":1}})", refused(1, "bus_ask_decide")},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":{"once":null,"deny":null}})",
       refused(1, "bus_ask_decide")},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":{}})", refused(1, "bus_ask_decide")},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1","decision":0})", refused(1, "bus_ask_decide")},
      {R"({"op":"bus_ask_decide","id":1,"ask_id":"a-1"})", refused(1, "bus_ask_decide")},

      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":{"from":" mb-abc123 ","to":"*","action":"deny"}})",
       "bus_rule_set id=2 base_version=3 rule={id=- from= mb-abc123  to=* action=deny max_level=-}"},
      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":{"id":"r-abcdef","from":"*","to":"kind:claude","action":{"ask":null},"max_level":"urgent","note":1}})",
       "bus_rule_set id=2 base_version=3 rule={id=r-abcdef from=* to=kind:claude action=ask max_level=norm}"},
      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":{"id":null,"from":"*","to":"*","action":"allow","max_level":"hi"}})",
       "bus_rule_set id=2 base_version=3 rule={id=- from=* to=* action=allow max_level=hi}"},
      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":[null,"*","*","allow"]})",
       "bus_rule_set id=2 base_version=3 rule={id=- from=* to=* action=allow max_level=-}"},
      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":{"from":"*","to":"*","action":"Allow"}})",
       refused(2, "bus_rule_set")},
      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":{"from":"*","to":"*","action":"allow","max_level":2}})",
       refused(2, "bus_rule_set")},
      {R"({"op":"bus_rule_set","id":2,"base_version":3,"rule":{"from":"*","action":"allow"}})",
       refused(2, "bus_rule_set")},
      {R"({"op":"bus_rule_set","id":2,"rule":{"from":"*","to":"*","action":"allow"}})", refused(2, "bus_rule_set")},

      {R"({"op":"bus_rule_remove","id":3,"base_version":4,"rule_id":"r-abcdef"})",
       "bus_rule_remove id=3 base_version=4 rule_id=r-abcdef"},
      {R"(["bus_rule_remove",3,4])", "silent"},

      {R"({"op":"bus_gates_set","id":4,"base_version":5,"gates":{)" + gates + "}}",
       "bus_gates_set id=4 base_version=5 gates={allow,ask,deny,allow,allow,-}"},
      {R"({"op":"bus_gates_set","id":4,"base_version":5,"gates":{)" + gates + R"(,"stone_internal":null}})",
       "bus_gates_set id=4 base_version=5 gates={allow,ask,deny,allow,allow,-}"},
      {R"({"op":"bus_gates_set","id":4,"base_version":5,"gates":{)" + gates + R"(,"stone_internal":"ask"}})",
       "bus_gates_set id=4 base_version=5 gates={allow,ask,deny,allow,allow,ask}"},
      {R"({"op":"bus_gates_set","id":4,"base_version":5,"gates":{"internal_stone":"ask","outbound":"deny","inbound":"allow","inbound_stone":"allow"}})",
       refused(4, "bus_gates_set")},
      {R"(["bus_gates_set",4,5,["deny","deny","deny","deny","deny"]])",
       "bus_gates_set id=4 base_version=5 gates={deny,deny,deny,deny,deny,-}"},
  });
}

#undef SID
