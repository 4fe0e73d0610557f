// Runner settings requests: fields, presence, the nested session type input,
// and the array form.
#include "proto/request.hpp"
#include "request_rows.hpp"

using namespace proto_test;

// Two sorts of optional field are told apart here. One can be without a value, and null is the
// same as leaving it out: default_cwd prints `-`. The other has a default, and null is refused:
// draws falls back to an empty list and scope to empty text. base_version must be written as a
// whole number, so 3.0 is refused as -3 is.
TEST(RequestsSettings, FieldsAndPresence) {
  // In the array form a skipped field needs null to hold its place.
  // ["add_program_type",7,1,"tool",null,"/t"] has no label and program /t; without the null, "/t"
  // lands in the label's place, program is missing and the row is silent.
  check({
      {R"({"op":"get_runner_settings","id":1})", "get_runner_settings id=1"},
      {R"({"op":"set_browse_roots","id":2,"base_version":3,"roots":[]})",
       "set_browse_roots id=2 base_version=3 roots=[] default_cwd=-"},
      {R"({"op":"set_browse_roots","id":2,"base_version":3,"roots":["/a"],"default_cwd":null})",
       "set_browse_roots id=2 base_version=3 roots=[/a] default_cwd=-"},
      {R"({"op":"set_browse_roots","id":2,"base_version":3,"roots":["/a"],"default_cwd":"/a/w"})",
       "set_browse_roots id=2 base_version=3 roots=[/a] default_cwd=/a/w"},
      {R"({"op":"set_browse_roots","id":2,"roots":[]})", refused(2, "set_browse_roots")},
      {R"({"op":"set_browse_roots","id":2,"base_version":-3,"roots":[]})", refused(2, "set_browse_roots")},
      {R"({"op":"set_browse_roots","id":2,"base_version":3.0,"roots":[]})", refused(2, "set_browse_roots")},

      {R"({"op":"remove_session_type","id":3,"base_version":1,"type_id":"mine"})",
       "remove_session_type id=3 base_version=1 type_id=mine"},
      {R"({"op":"set_session_type_enabled","id":4,"base_version":1,"type_id":"codex","enabled":false})",
       "set_session_type_enabled id=4 base_version=1 type_id=codex enabled=false"},
      {R"(["set_session_type_enabled",4,1,"codex"])", "silent"},

      {R"({"op":"set_plugin_enabled","id":5,"base_version":1,"name":"updater","enabled":true})",
       "set_plugin_enabled id=5 base_version=1 name=updater enabled=true draws=[]"},
      {R"({"op":"set_plugin_enabled","id":5,"base_version":1,"name":"updater","enabled":true,"draws":["restart_planned"]})",
       "set_plugin_enabled id=5 base_version=1 name=updater enabled=true draws=[restart_planned]"},
      {R"({"op":"set_plugin_enabled","id":5,"base_version":1,"name":"updater","enabled":true,"draws":null})",
       refused(5, "set_plugin_enabled")},

      {R"({"op":"set_agent_connected","id":6,"base_version":1,"agent":"codex","on":false})",
       "set_agent_connected id=6 base_version=1 agent=codex on=false scope= text_version= client= draws=[]"},
      {R"({"op":"set_agent_connected","id":6,"base_version":1,"agent":"claude","on":true,"scope":"s1","text_version":"agent-connect 1.1","client":"Desk","draws":["agent_consent"]})",
       "set_agent_connected id=6 base_version=1 agent=claude on=true scope=s1 text_version=agent-connect 1.1 "
       "client=Desk draws=[agent_consent]"},
      {R"({"op":"set_agent_connected","id":6,"base_version":1,"agent":"codex","on":false,"scope":null})",
       refused(6, "set_agent_connected")},
      {R"(["set_agent_connected",6,1,"codex",false])",
       "set_agent_connected id=6 base_version=1 agent=codex on=false scope= text_version= client= draws=[]"},

      {R"({"op":"add_program_type","id":7,"base_version":1,"type_id":"tool","program":"/usr/bin/tool"})",
       "add_program_type id=7 base_version=1 type_id=tool label=- program=/usr/bin/tool args=[] resume_args=-"},
      {R"({"op":"add_program_type","id":7,"base_version":1,"type_id":"tool","label":"Tool","program":"/t","args":["-x","a b"],"resume_args":[]})",
       "add_program_type id=7 base_version=1 type_id=tool label=Tool program=/t args=[-x,a b] resume_args=[]"},
      {R"({"op":"add_program_type","id":7,"base_version":1,"type_id":"tool","label":"Tool"})",
       refused(7, "add_program_type")},
      {R"({"op":"add_program_type","id":7,"base_version":1,"type_id":"tool","program":"/t","args":null})",
       refused(7, "add_program_type")},
      {R"(["add_program_type",7,1,"tool",null,"/t"])",
       "add_program_type id=7 base_version=1 type_id=tool label=- program=/t args=[] resume_args=-"},
      {R"(["add_program_type",7,1,"tool","/t"])", "silent"},
  });
}

// For args and resume_args "not given" and "given as empty" must stay apart: left out or null
// prints `-`, while [] prints `[]`. The nested object follows the rules of the outer one: the
// unknown key note is skipped, and a repeated enabled is refused even though both values agree.
TEST(RequestsSettings, SessionTypeInput) {
  // Stops right after the def key, so each row supplies the whole value and then the brace that
  // closes the request.
  const std::string head = R"({"op":"upsert_session_type","id":8,"base_version":2,"def":)";
  const std::string shown = "upsert_session_type id=8 base_version=2 def=";
  // The nested array runs id, label, program, args, resume_args, enabled. As the required enabled
  // comes last, the unset fields before it have to be sent as null.
  check({
      {head + R"({"id":"claude","enabled":true}})",
       shown + "{id=claude label=- program=- args=- resume_args=- enabled=true}"},
      {head + R"({"id":"claude","enabled":true,"resume_args":null,"args":[]}})",
       shown + "{id=claude label=- program=- args=[] resume_args=- enabled=true}"},
      {head + R"({"id":"claude","enabled":false,"resume_args":[],"label":"C","note":{}}})",
       shown + "{id=claude label=C program=- args=- resume_args=[] enabled=false}"},
      // A program decodes; the runner refuses the change.
      {head + R"({"id":"claude","enabled":true,"program":"/bin/sh"}})",
       shown + "{id=claude label=- program=/bin/sh args=- resume_args=- enabled=true}"},
      {head + R"(["claude",null,null,["--x"],null,true]})",
       shown + "{id=claude label=- program=- args=[--x] resume_args=- enabled=true}"},
      {head + R"({"id":"claude"}})", refused(8, "upsert_session_type")},
      {head + R"({"id":"claude","enabled":true,"enabled":true}})", refused(8, "upsert_session_type")},
      {head + R"({"id":"claude","enabled":true,"args":["a",1]}})", refused(8, "upsert_session_type")},
      {head + R"(null})", refused(8, "upsert_session_type")},
  });
}

// Walks the kinds by number, so it relies on RequestKind running without gaps from 0 to
// kRequestKinds - 1.
TEST(RequestsSettings, EveryKindDecodes) {
  // Each of the 52 kinds has a decoder: its op with no fields fails only for
  // missing fields, never as a kind without one, so a minimal valid request of
  // each kind round-trips to its op.
  for (std::size_t i = 0; i < kRequestKinds; ++i) {
    const auto kind = static_cast<RequestKind>(i);
    // Doubled braces are fmt's escape for single ones: for bus_list the text is
    // {"op":"bus_list","id":1}.
    auto r = decode_request(fmt::format(R"({{"op":"{}","id":1}})", op_name(kind)));
    // Kinds without required fields, such as bus_list, get_runner_settings and browse_dir, decode
    // from op and id alone and take this branch.
    if (r) {
      EXPECT_EQ(r->kind(), kind);
    } else {
      // Ties the test to the wording of the error: a decoder that reports an absent required field
      // in other words fails here, and the op name in the output tells which.
      EXPECT_TRUE(r.error().message.starts_with("missing field")) << op_name(kind) << ": " << r.error().message;
    }
  }
}
