// Golden table of client requests: the JSON text of a Control frame → the
// decoded request, the exact refusal reply, or silence.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/inbound.hpp"
#include "proto/request.hpp"

using namespace ombrel_proto;
namespace fs = std::filesystem;

namespace {

// Macros, so that they join neighbouring string literals inside the rows. Both are in the
// lower-case hyphenated form that Uuid prints, which lets the rows use them on the expected side
// whatever spelling the request had.
#define SID "6f1c2d3e-0000-4000-8000-00000000000a"
#define SID2 "0f1c2d3e-0000-4000-8000-00000000000b"

// All the other overloads turn their value into a string and end here. The leading space separates
// a field from the op or the field before it, so the calls can simply follow one another.
void put(std::string& out, std::string_view name, const std::string& v) { out += fmt::format(" {}={}", name, v); }
void put(std::string& out, std::string_view name, const Uuid& v) { put(out, name, v.to_string()); }
// The std::string around the literal is needed. A bare const char* converts to bool by a standard
// conversion, which C++ prefers to building a std::string, so the call would pick this same
// overload and never return.
void put(std::string& out, std::string_view name, bool v) { put(out, name, std::string(v ? "true" : "false")); }
void put(std::string& out, std::string_view name, std::uint64_t v) { put(out, name, std::to_string(v)); }
void put(std::string& out, std::string_view name, std::uint32_t v) { put(out, name, std::to_string(v)); }
// Each integer width has its own overload because a uint8_t fits the wider ones and bool equally
// well, and the call would be ambiguous. std::to_string promotes the byte to int, so 99 prints as
// "99" and not as a character.
void put(std::string& out, std::string_view name, std::uint8_t v) { put(out, name, std::to_string(v)); }
// Enums print under their wire name, so a row expects the same spelling that a client sends, such
// as mode=resume or kind=browser.
template <UnitEnum E>
void put(std::string& out, std::string_view name, E v) {
  put(out, name, std::string(wire_name(v)));
}
// Walks the pairs in the order they are held and merges nothing, so a repeated key stays visible:
// host, port and host again print as [host:h,port:22,host:g].
void put(std::string& out, std::string_view name, const Params& v) {
  std::string s;
  for (const auto& [k, val] : v) s += (s.empty() ? "" : ",") + k + ":" + val;
  put(out, name, "[" + s + "]");
}
// The comma depends on s being empty, which marks the first id, so an empty list prints as [] and
// two ids have one comma between them.
void put(std::string& out, std::string_view name, const std::vector<Uuid>& v) {
  std::string s;
  for (const auto& id : v) s += (s.empty() ? "" : ",") + id.to_string();
  put(out, name, "[" + s + "]");
}
// Keep this below the other overloads. For standard and built-in types the inner call finds only
// functions declared before the template, because argument-dependent lookup does not search this
// unnamed namespace.
template <class T>
void put(std::string& out, std::string_view name, const std::optional<T>& v) {
  if (v) {
    put(out, name, *v);
  } else {
    // A dash stands for an unset field, which keeps it apart from a set zero: limit=- against
    // limit=0. The std::string is needed here too, since a bare literal would go to the bool
    // overload and print "true".
    put(out, name, std::string("-"));
  }
}

// One line per decoded request: its op, then its fields in declared order.
std::string show(const Request& r) {
  // The op comes from the decoded request and not from the text, which is how a row can see that
  // list_commands is read as list_session_types.
  std::string out(r.op());
  std::visit(
      [&](const auto& v) {
        // Printed without a test for the member, so each request kind must have an id or this does
        // not compile.
        put(out, "id", v.id);
// The lambda is generic, so v.m depends on its type and a kind without that member just skips the
// branch. One list therefore serves the different request structs.
#define FIELD(m) \
  if constexpr (requires { v.m; }) put(out, #m, v.m);
        // The order here decides the order in the expected lines, and one sequence has to suit all
        // kinds in the table: grab, for example, prints session_type, prior_session_id, cwd,
        // actor. A field that is not listed is never printed, so no row could notice a wrong value
        // in it; add new fields here.
        FIELD(session_id) FIELD(upload_id) FIELD(session_ids) FIELD(since_seq) FIELD(label)
        FIELD(kind) FIELD(access) FIELD(session_type) FIELD(params) FIELD(prior_session_id)
        FIELD(filename) FIELD(total_len) FIELD(cwd) FIELD(actor) FIELD(client_tab)
        FIELD(client_load) FIELD(view_id) FIELD(sha256) FIELD(limit) FIELD(on) FIELD(name)
        FIELD(percent) FIELD(mode)
#undef FIELD
      },
      r.value);
  return out;
}

// What the runner sends back: the decoded request, the refusal's exact
// reply text, or nothing.
std::string outcome(std::string_view text) {
  // The reader's result decides between three outcomes. A request is shown, an Unsupported gives
  // the reply built from its id and op, and anything else counts as silence, which is what a text
  // without a usable id leads to.
  auto input = read_control(text);
  if (auto* r = std::get_if<Request>(&input)) return show(*r);
  if (auto* u = std::get_if<Unsupported>(&input)) return error_reply_text(u->id, cannot_handle_message(u->op));
  return "silent";
}

// Spells the reply out by hand instead of calling error_reply_text, so the rows check the wording
// and the member order independently. Doubled braces are how fmt writes a single one. The op is
// inserted without JSON escaping or shortening, so pass only short plain names.
std::string refused(std::uint64_t id, std::string_view op) {
  return fmt::format(R"({{"op":"error","id":{},"message":"runner 0.8.7 cannot handle request `{}`"}})", id, op);
}

struct Row {
  std::string text;
  std::string expect;
};

// EXPECT_EQ lets the remaining rows run after a failure, and the request text is printed with the
// mismatch because rows have no names.
void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(outcome(row.text), row.expect) << row.text;
}

const std::string kKill7 = "kill id=7 session_id=" SID;

}  // namespace

// A refusal needs an id to answer to. With a readable op and id, an unknown op or a bad field is
// refused: kill with id 5 but no session_id gets an error reply. The same kill without an id is
// silent, as is text that is not valid JSON, even when the broken part sits in a member nobody
// reads.
TEST(Request, EnvelopeAndCommonRules) {
  // The id must be an unsigned 64-bit integer: 18446744073709551615 decodes, while one more, -1
  // and 1.0 are silent. A repeated op or id is silent even if both values agree. Arrays are read
  // in two ways: a request as op then id, a refusal as id then op. So [4,"nope"] is refused with
  // id 4, but ["list",1,2] has no id in front and stays silent. Nesting is bounded too: 200 closed
  // brackets in an ignored member already make the text silent.
  check({
      {R"({"op":"kill","id":7,"session_id":")" SID R"("})", kKill7},
      {R"({"session_id":")" SID R"(","id":7,"op":"kill"})", kKill7},
      {R"(["kill",7,")" SID R"("])", kKill7},
      {" \t\n" R"({"op":"kill","id":7,"session_id":")" SID R"("})" "\r\n ", kKill7},
      {R"({"op":"list_commands","id":1})", "list_session_types id=1"},
      {R"({"op":"nope","id":5})", refused(5, "nope")},
      {R"({"op":"LIST","id":5})", refused(5, "LIST")},
      {R"({"op":"kill","id":5})", refused(5, "kill")},
      {R"({"op":"bus_list","id":9})", "bus_list id=9"},
      {R"({"op":"kill"})", "silent"},
      {R"({"id":5})", "silent"},
      {R"(not json)", "silent"},
      {R"("list")", "silent"},
      {R"(5)", "silent"},
      {R"(null)", "silent"},
      {"", "silent"},
      {"   ", "silent"},
      {R"({"op":"list","id":-1})", "silent"},
      {R"({"op":"list","id":1.0})", "silent"},
      {R"({"op":"list","id":18446744073709551615})", "list id=18446744073709551615"},
      {R"({"op":"list","id":18446744073709551616})", "silent"},
      {R"({"op":5,"id":1})", "silent"},
      {R"({"op":"list","id":3,"extra":{"a":[1,2]}})", "list id=3"},
      {R"({"op":"list","op":"list","id":3})", "silent"},
      {R"({"op":"list","id":3,"id":3})", "silent"},
      {R"({"op":"list","id":3} x)", "silent"},
      {R"({"op":"list","id":3}{})", "silent"},
      {R"([4,"nope"])", refused(4, "nope")},
      {R"([1,"list"])", refused(1, "list")},
      {R"(["list",1])", "list id=1"},
      {R"(["list"])", "silent"},
      {R"(["list",1,2])", "silent"},
      {R"([])", "silent"},
      {"\xEF\xBB\xBF" R"({"op":"list","id":1})", "silent"},
      // A member no field reads is skipped whatever number or escape it
      // holds; a field that is read keeps its checks.
      {R"({"op":"list","id":1,"x":"\ud800"})", "list id=1"},
      {R"({"op":"list","id":1,"x":1e400})", "list id=1"},
      {R"({"op":"list","id":1,"x":{"\udc00":[-1e999,"\ud83c\ud83c"]}})", "list id=1"},
      {R"({"op":"nope","id":1,"x":"\ud800"})", refused(1, "nope")},
      {R"({"op":"nope","id":1,"x":1e400})", refused(1, "nope")},
      {R"({"op":"list_recent","id":1,"limit":1e400})", refused(1, "list_recent")},
      {R"({"op":"spawn","id":1,"session_type":"\ud800"})", refused(1, "spawn")},
      {R"({"op":"list","id":1e400})", "silent"},
      {R"({"op":"list","id":1,"x":1e})", "silent"},
      {R"({"op":"list","id":1,"x":"\uZZZZ"})", "silent"},
      {R"({"op":"list","id":1,"x":")" "\xFF" R"("})", "silent"},
      {R"({"op":"nope","id":1,"x":[}})", "silent"},
      {std::string(100000, '['), "silent"},
      // Larger than a frame: plain links carry it, so it decodes like any other.
      {R"({"op":"list","id":6,"x":")" + std::string(70000, 'x') + R"("})", "list id=6"},
      {R"({"op":"list","id":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}", "silent"},
  });
}

TEST(Request, RefusalOpIsCapped) {
  // Longer than the cap, so the message must carry only the first 200 bytes of the 300 and still
  // close with its backtick.
  const std::string long_op(300, 'x');
  EXPECT_EQ(cannot_handle_message(long_op), "runner 0.8.7 cannot handle request `" + std::string(200, 'x') + "`");
  // Whole characters only: a two-byte character across byte 200 is dropped.
  const std::string accented = std::string(199, 'a') + "\xC3\xA9" + "zz";
  // The 199 letters leave room for one byte, but the accented character takes two. Cutting at 200
  // would leave half of it and break the UTF-8, so the result is 199 bytes long.
  EXPECT_EQ(capped_op(accented), std::string(199, 'a'));
  EXPECT_EQ(cannot_authorize_message("kill"), "hub 1.2.2 cannot authorize request `kill`");
  EXPECT_EQ(desktop_only_message("open_picture_source"), "`open_picture_source` is only for the desktop app");
  // The message is escaped on its way into the reply: the real newline in the argument becomes a
  // backslash and an n. The expected side is a raw string, so its backslashes are literal.
  EXPECT_EQ(error_reply_text(5, "a \"quoted\"\nline"), R"({"op":"error","id":5,"message":"a \"quoted\"\nline"})");
}

// spawn accepts command_id as another name for session_type, but giving both, or command_id twice,
// is refused as a repeated field. fork does not know that name. A missing cwd and a null one both
// mean unset for spawn, whereas resume is refused without it.
TEST(Request, ListingAndLaunch) {
  // For limit, missing and null both print as a dash and 0 remains a real value. The range is
  // 32-bit unsigned, so 4294967295 passes and 4294967296 is refused, as are 2.5 and the string
  // "5". Each entry of params must be an array of exactly two strings. In array form spawn needs
  // its nullable places filled: ["spawn",1,"claude",null,null] decodes and the shorter
  // ["spawn",1,"claude"] is silent.
  check({
      {R"({"op":"list","id":1,"whatever":[{}]})", "list id=1"},
      {R"({"op":"spawn","id":9})", refused(9, "spawn")},
      {R"({"op":"spawn","id":1,"command_id":"claude"})", "spawn id=1 session_type=claude cwd=- actor=-"},
      {R"({"op":"spawn","id":1,"session_type":"claude","command_id":"codex"})", refused(1, "spawn")},
      {R"({"op":"spawn","id":1,"command_id":"claude","command_id":"codex"})", refused(1, "spawn")},
      {R"({"op":"fork","id":1,"command_id":"claude","prior_session_id":"p","cwd":"/tmp"})", refused(1, "fork")},
      {R"({"op":"spawn","id":1,"session_type":"claude","cwd":null})", "spawn id=1 session_type=claude cwd=- actor=-"},
      {R"({"op":"spawn","id":1,"session_type":"claude","cwd":"/w","actor":"me"})",
       "spawn id=1 session_type=claude cwd=/w actor=me"},
      {R"({"op":"spawn","id":1,"session_type":"claude","cwd":5})", refused(1, "spawn")},
      {R"({"op":"spawn","id":1,"session_type":null})", refused(1, "spawn")},
      {R"({"op":"resume","id":1,"session_type":"claude","prior_session_id":"p"})", refused(1, "resume")},
      {R"({"op":"grab","id":2,"session_type":"codex","prior_session_id":"p","cwd":"/w"})",
       "grab id=2 session_type=codex prior_session_id=p cwd=/w actor=-"},
      {R"({"op":"list_recent","id":1,"limit":null})", "list_recent id=1 limit=-"},
      {R"({"op":"list_recent","id":1})", "list_recent id=1 limit=-"},
      {R"({"op":"list_recent","id":1,"limit":0})", "list_recent id=1 limit=0"},
      {R"({"op":"list_recent","id":1,"limit":4294967295})", "list_recent id=1 limit=4294967295"},
      {R"({"op":"list_recent","id":1,"limit":-1})", refused(1, "list_recent")},
      {R"({"op":"list_recent","id":1,"limit":4294967296})", refused(1, "list_recent")},
      {R"({"op":"list_recent","id":1,"limit":2.5})", refused(1, "list_recent")},
      {R"({"op":"list_recent","id":1,"limit":"5"})", refused(1, "list_recent")},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh","params":[["host","h"],["port","22"],["host","g"]]})",
       "spawn_with_params id=1 session_type=ssh params=[host:h,port:22,host:g] cwd=- actor=-"},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh","params":[]})",
       "spawn_with_params id=1 session_type=ssh params=[] cwd=- actor=-"},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh","params":[["port",22]]})",
       refused(1, "spawn_with_params")},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh","params":[["host"]]})",
       refused(1, "spawn_with_params")},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh","params":[["a","b","c"]]})",
       refused(1, "spawn_with_params")},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh","params":{"host":"h"}})",
       refused(1, "spawn_with_params")},
      {R"({"op":"spawn_with_params","id":1,"session_type":"ssh"})", refused(1, "spawn_with_params")},
      {R"(["spawn",1,"claude",null,null])", "spawn id=1 session_type=claude cwd=- actor=-"},
      {R"(["spawn",1,"claude"])", "silent"},
      {R"(["list_recent",1])", "silent"},
      {R"(["list_recent",1,null])", "list_recent id=1 limit=-"},
      {R"(["fork",3,"claude","p","/w",null])", "fork id=3 session_type=claude prior_session_id=p cwd=/w actor=-"},
  });
}

// A missing mode means resume, but an explicit null is refused, so the default covers absence
// only. A mode may also be an object with exactly one member whose value is null or {}, which
// makes {"fork":null} equal to "fork"; an empty object or two members are refused. Names are
// case-sensitive.
TEST(Request, Restore) {
  // Ids are accepted in upper case, in braces, without hyphens or with the urn:uuid: prefix, and
  // all print in the one canonical form. One digit more or fewer is refused. In restore_sessions a
  // single bad id refuses the whole list, while an empty list is fine. The array form may stop
  // before mode, but a null in that place is silent.
  check({
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"("})",
       "restore_session id=7 session_id=" SID " mode=resume"},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":"dismiss"})",
       "restore_session id=7 session_id=" SID " mode=dismiss"},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":"anyway"})",
       "restore_session id=7 session_id=" SID " mode=anyway"},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":{"fork":null}})",
       "restore_session id=7 session_id=" SID " mode=fork"},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":{"fork":{}}})",
       "restore_session id=7 session_id=" SID " mode=fork"},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":"Resume"})", refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":"restore"})", refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":null})", refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":2})", refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":{}})", refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":")" SID R"(","mode":{"fork":null,"dismiss":null}})",
       refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":"6F1C2D3E-0000-4000-8000-00000000000A"})",
       "restore_session id=7 session_id=" SID " mode=resume"},
      {R"({"op":"restore_session","id":7,"session_id":"{6f1c2d3e-0000-4000-8000-00000000000a}"})",
       "restore_session id=7 session_id=" SID " mode=resume"},
      {R"({"op":"restore_session","id":7,"session_id":"6f1c2d3e00004000800000000000000a"})",
       "restore_session id=7 session_id=" SID " mode=resume"},
      {R"({"op":"restore_session","id":7,"session_id":"urn:uuid:6f1c2d3e-0000-4000-8000-00000000000a"})",
       "restore_session id=7 session_id=" SID " mode=resume"},
      {R"({"op":"restore_session","id":7,"session_id":"6f1c2d3e-0000-4000-8000-00000000000a1"})",
       refused(7, "restore_session")},
      {R"({"op":"restore_session","id":7,"session_id":"6f1c2d3e-0000-4000-8000-00000000000"})",
       refused(7, "restore_session")},
      {R"({"op":"restore_sessions","id":8,"session_ids":[]})", "restore_sessions id=8 session_ids=[]"},
      {R"({"op":"restore_sessions","id":8,"session_ids":[")" SID R"(",")" SID2 R"("]})",
       "restore_sessions id=8 session_ids=[" SID "," SID2 "]"},
      {R"({"op":"restore_sessions","id":8,"session_ids":[")" SID R"(","nope"]})", refused(8, "restore_sessions")},
      {R"({"op":"restore_sessions","id":8})", refused(8, "restore_sessions")},
      {R"({"op":"restore_sessions","id":8,"session_ids":null})", refused(8, "restore_sessions")},
      {R"({"op":"restore_sessions","id":8,"session_ids":")" SID R"("})", refused(8, "restore_sessions")},
      {R"(["restore_session",7,")" SID R"("])", "restore_session id=7 session_id=" SID " mode=resume"},
      {R"(["restore_session",7,")" SID R"(","fork"])", "restore_session id=7 session_id=" SID " mode=fork"},
      {R"(["restore_session",7,")" SID R"(",null])", "silent"},
      {R"(["list_restorable",2])", "list_restorable id=2"},
  });
}

TEST(Request, SessionControl) {
  // Long enough to show that decoding neither shortens nor refuses a 250-character name; any limit
  // on names has to be applied by later code.
  const std::string name250(250, 'n');
  // Percent is held to the range of a byte, not to 100: 255 decodes, while 256, -1 and 50.0 are
  // refused. It may be left out, also at the end of an array. The on flag takes only true or
  // false, so 1 and null are refused. Kill shows how the two forms differ: an extra object member
  // is ignored, an extra array element makes the request silent.
  check({
      {R"({"op":"kill","id":7,"session_id":")" SID R"(","why":{"x":[null]}})", kKill7},
      {R"(["kill",7,")" SID R"(","x"])", "silent"},
      {R"(["kill",7])", "silent"},
      {R"({"op":"kill","id":7,"session_id":"6F1C2D3E00004000800000000000000A"})", kKill7},
      {R"({"op":"kill","id":7,"session_id":5})", refused(7, "kill")},
      {R"({"op":"kill","id":7,"session_id":null})", refused(7, "kill")},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"("})", "set_compact_at id=1 session_id=" SID " percent=-"},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"(","percent":null})",
       "set_compact_at id=1 session_id=" SID " percent=-"},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"(","percent":99})",
       "set_compact_at id=1 session_id=" SID " percent=99"},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"(","percent":255})",
       "set_compact_at id=1 session_id=" SID " percent=255"},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"(","percent":256})", refused(1, "set_compact_at")},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"(","percent":-1})", refused(1, "set_compact_at")},
      {R"({"op":"set_compact_at","id":1,"session_id":")" SID R"(","percent":50.0})", refused(1, "set_compact_at")},
      {R"(["set_compact_at",1,")" SID R"("])", "set_compact_at id=1 session_id=" SID " percent=-"},
      {R"(["set_compact_at",1,")" SID R"(",10])", "set_compact_at id=1 session_id=" SID " percent=10"},
      {R"({"op":"mute","id":1,"session_id":")" SID R"(","on":1})", refused(1, "mute")},
      {R"({"op":"mute","id":1,"session_id":")" SID R"(","on":true})", "mute id=1 session_id=" SID " on=true"},
      {R"({"op":"mute","id":1,"session_id":")" SID R"(","on":null})", refused(1, "mute")},
      {R"({"op":"rename_session","id":1,"session_id":")" SID R"("})", refused(1, "rename_session")},
      {R"({"op":"rename_session","id":1,"session_id":")" SID R"(","name":")" + name250 + R"("})",
       "rename_session id=1 session_id=" SID " name=" + name250},
      {R"({"op":"seen","id":1,"session_id":")" SID R"("})", "seen id=1 session_id=" SID},
      {R"(["redraw",2,")" SID R"("])", "redraw id=2 session_id=" SID},
      {R"(["resume_session",3,")" SID R"("])", "resume_session id=3 session_id=" SID},
      {R"(["restart",3,")" SID R"("])", "restart id=3 session_id=" SID},
      {R"(["put_off_restart",3,")" SID R"("])", "put_off_restart id=3 session_id=" SID},
  });
}

TEST(Request, Views) {
  // Shared by rows that spell the same request differently: since_seq missing or null, the array
  // form, and enum values written as {"browser":null} or {"rw":{}}. All of them must decode to
  // this one line.
  const std::string attached =
      "attach id=1 session_id=" SID " since_seq=- label=web kind=browser access=rw actor=- client_tab=- client_load=-";
  // An attach array needs its first eight elements, op included and with actor at least null;
  // client_tab and client_load may be left off, so 8 and 10 elements decode while 7 and 11 are
  // silent. The view_id is optional for claim_size but required for detach. A sha256 of "not hex"
  // passes, so code that uses the value must check it itself.
  check({
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","since_seq":null,"label":"web","kind":"browser","access":"rw"})",
       attached},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"browser","access":"rw"})", attached},
      {R"(["attach",1,")" SID R"(",null,"web","browser","rw",null])", attached},
      {R"(["attach",1,")" SID R"(",5,"web","cli","ro","me","tab",2])",
       "attach id=1 session_id=" SID " since_seq=5 label=web kind=cli access=ro actor=me client_tab=tab client_load=2"},
      {R"(["attach",1,")" SID R"(",null,"web","browser","rw"])", "silent"},
      {R"(["attach",1,")" SID R"(",null,"web","browser","rw",null,null,null,null])", "silent"},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"Browser","access":"rw"})",
       refused(1, "attach")},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":{"browser":null},"access":"rw"})",
       attached},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"browser","access":{"rw":{}}})",
       attached},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"browser","access":{"rw":1}})",
       refused(1, "attach")},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"browser","access":{"rw":null,"ro":null}})",
       refused(1, "attach")},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"browser","access":0})",
       refused(1, "attach")},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","label":"web","kind":"browser","access":"rx"})",
       refused(1, "attach")},
      {R"({"op":"attach","id":1,"session_id":")" SID R"(","kind":"browser","access":"rw"})", refused(1, "attach")},
      {R"({"op":"claim_size","id":1,"session_id":")" SID R"("})", "claim_size id=1 session_id=" SID " view_id=-"},
      {R"(["claim_size",1,")" SID R"("])", "claim_size id=1 session_id=" SID " view_id=-"},
      {R"(["claim_size",1,")" SID R"(",")" SID2 R"("])", "claim_size id=1 session_id=" SID " view_id=" SID2},
      {R"({"op":"detach","id":1,"session_id":")" SID R"("})", refused(1, "detach")},
      {R"(["detach",1,")" SID R"(",")" SID2 R"("])", "detach id=1 session_id=" SID " view_id=" SID2},
      {R"({"op":"open_picture_source","id":1,"session_id":")" SID R"(","sha256":"not hex"})",
       "open_picture_source id=1 session_id=" SID " sha256=not hex"},
  });
}

TEST(Request, Uploads) {
  // The length is taken as given, so code that acts on upload_begin must judge the size itself.
  // Leaving total_len out is refused in object form, where the id is still readable, but silent in
  // array form.
  check({
      {R"({"op":"upload_begin","id":1,"session_id":")" SID R"(","filename":"a.png","total_len":5242881})",
       "upload_begin id=1 session_id=" SID " filename=a.png total_len=5242881"},
      {R"({"op":"upload_begin","id":1,"session_id":")" SID R"(","filename":"a.png"})", refused(1, "upload_begin")},
      {R"(["upload_begin",1,")" SID R"(","a.png",10])", "upload_begin id=1 session_id=" SID " filename=a.png total_len=10"},
      {R"(["upload_begin",1,")" SID R"(","a.png"])", "silent"},
      {R"({"op":"upload_end","id":2,"upload_id":")" SID2 R"("})", "upload_end id=2 upload_id=" SID2},
      {R"(["upload_end",2,")" SID2 R"(",1])", "silent"},
  });
}

// The decoding errors themselves are never sent, but they are the standard ones.
TEST(Request, DecodeErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and point at the last byte read: the repeated op ends at column 17, and
  // the unknown op at 12. Array lengths leave out the op, so the attach array of six elements
  // reports length 5 against the 9 fields that follow the op. The list of known ops is part of the
  // text, so a new request kind changes that row.
  const Case cases[] = {
      {"5", "invalid type: integer `5`, expected internally tagged enum Request at line 1 column 1"},
      {R"(["list"])", "invalid length 0, expected struct variant Request::List with 1 element"},
      {R"({"op":"kill","id":1})", "missing field `session_id`"},
      {R"(["attach",1,")" SID R"(",null,"web","browser"])",
       "invalid length 5, expected struct variant Request::Attach with 9 elements"},
      {R"(["kill",1,")" SID R"(",2])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"op":"list","op":"list"})", "duplicate field `op` at line 1 column 17"},
      {R"({"id":1})", "missing field `op` at line 1 column 8"},
      {R"({"op":"nope","id":1})",
       "unknown variant `nope`, expected one of `list`, `list_session_types`, `list_recent`, `list_dirs`, `spawn`, "
       "`spawn_with_params`, `resume`, `fork`, `grab`, `check_dirs`, `browse_dir`, `make_dir`, `kill`, "
       "`resume_session`, `restart`, `put_off_restart`, `mute`, `rename_session`, `set_compact_at`, `bus_list`, "
       "`bus_cancel`, `bus_remove`, `bus_ask_decide`, `bus_system`, `bus_rule_set`, `bus_rule_remove`, "
       "`bus_gates_set`, `bus_mail_set`, `set_session_mail`, `bus_provider_add`, `bus_provider_renew`, "
       "`bus_provider_remove`, `attach`, `detach`, `claim_size`, `seen`, `redraw`, `open_picture_source`, "
       "`list_restorable`, `restore_sessions`, `restore_session`, `upload_begin`, `upload_end`, "
       "`get_runner_settings`, `browse_system`, `set_browse_roots`, `upsert_session_type`, "
       "`remove_session_type`, `set_session_type_enabled`, `set_plugin_enabled`, `set_agent_connected`, "
       "`add_program_type` at line 1 column 12"},
      {R"({"op":"list","id":1} [])", "trailing characters at line 1 column 22"},
  };
  // Each text above must fail to decode, because error() is read without a check first.
  for (const auto& c : cases) EXPECT_EQ(decode_request(c.text).error().to_string(), c.error) << c.text;

  // The same request read from a parsed tree.
  auto tree = nlohmann::json::parse(R"({"session_id":")" SID R"(","op":"kill","id":7})");
  // The tree keeps object members sorted by key, so id comes before op whatever the order in the
  // text. The result must still match the request decoded directly from text.
  json::TreeSource src(tree);
  EXPECT_EQ(show(read_request(src).value()), kKill7);
}

// No text at all crashes the readers of a Control frame.
TEST(Request, ParsingSuiteNeverCrashesTheReaders) {
  // Counts the files so that the final check can tell a real run from one that found nothing.
  int read = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(OMBREL_TESTDATA_DIR) / "json-test-suite" / "test_parsing")) {
    // Binary mode keeps the bytes as they are on disk, since many of these inputs matter precisely
    // for odd bytes and line ends.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    (void)peek_request_envelope(text);
    (void)decode_request(text);
    (void)read_control(text);
    // The braces make one byte with the value 3, not three bytes; the text follows it, as in a
    // Control frame.
    Frame frame{3};
    frame.insert(frame.end(), text.begin(), text.end());
    (void)classify_inbound(frame);
    // Runs the same text through the classifier again under a different type byte. The results are
    // thrown away on purpose: the test asks only that each call returns.
    frame[0] = 4;
    (void)classify_inbound(frame);
    ++read;
  }
  // An empty data folder would otherwise let the loop pass without having read a thing.
  EXPECT_GT(read, 300);
}

#undef SID
#undef SID2
#undef FIELD
