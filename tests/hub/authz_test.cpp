// Client frame authorization: the verdict on every frame kind for both
// roles, the read-only verdict of every request (each text decoded by the
// runner's own reader as well, so the hub refuses exactly what the runner
// would not understand), the picture source kept for the desktop, and the
// role parameter. Request texts are written by Python's json.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hub/authz.hpp"
#include "hub/python_texts.hpp"
#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/request_rows.hpp"

using namespace ombrel_hub_engine::authz;
using ombrel_proto::Frame;
using ombrel_proto::FrameKind;

namespace {

constexpr std::string_view kViewOnly = "view-only: operation not permitted";

// "forward", "drop" or "refuse <id> <message>".
std::string show(const UpstreamVerdict& v) {
  if (std::holds_alternative<UpstreamVerdict::Forward>(v.value)) return "forward";
  if (std::holds_alternative<UpstreamVerdict::Drop>(v.value)) return "drop";
  const auto& r = std::get<UpstreamVerdict::Refuse>(v.value);
  return fmt::format("refuse {} {}", r.id, r.message);
}
std::string refuse(std::uint64_t id, std::string_view message) { return fmt::format("refuse {} {}", id, message); }
std::string cannot(std::uint64_t id, std::string_view op) {
  return refuse(id, fmt::format("hub 1.2.2 cannot authorize request `{}`", op));
}
std::string desktop_only(std::uint64_t id) { return refuse(id, "`open_picture_source` is only for the desktop app"); }

Frame frame_of(std::uint8_t kind, std::string_view body) {
  Frame f{kind};
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
Frame control_frame(std::string_view body) { return frame_of(3, body); }

std::string judge(SessionRole role, bool desktop, const Frame& frame) {
  return show(authorize_upstream(role, desktop, frame));
}

// What a read-only session's verdict must be, given how the runner's own
// reader takes the text: a request the runner decodes is forwarded or
// refused as view-only; one it would answer with "cannot handle" is refused
// by the hub with "cannot authorize"; one it ignores is dropped.
void expect_runner_agrees(std::string_view text, const std::string& verdict) {
  auto input = ombrel_proto::read_control(text);
  if (auto* r = std::get_if<ombrel_proto::Request>(&input)) {
    EXPECT_TRUE(verdict == "forward" || verdict == refuse(r->id(), kViewOnly)) << text << " → " << verdict;
  } else if (auto* u = std::get_if<ombrel_proto::Unsupported>(&input)) {
    EXPECT_EQ(verdict, cannot(u->id, u->op)) << text;
  } else {
    EXPECT_EQ(verdict, "drop") << text;
  }
}

}  // namespace

TEST(Authz, ReadOnlyKillIsRefusedWithItsId) {
  const Frame frame = control_frame(R"({"op":"kill","id":7,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})");
  const auto verdict = authorize_upstream(SessionRole::ReadOnly, false, frame);
  const auto* refusal = std::get_if<UpstreamVerdict::Refuse>(&verdict.value);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->id, 7u);
  EXPECT_EQ(refusal->message, "view-only: operation not permitted");
  const Frame answer = refusal_frame(*refusal);
  EXPECT_EQ(std::string(answer.begin(), answer.end()),
            "\x03" R"({"op":"error","id":7,"message":"view-only: operation not permitted"})");
}

// Refusal frames against Python's json (the bytes a page parses) and, for a
// text that is not UTF-8, against the shared reply writer.
TEST(Authz, RefusalFrameBytes) {
  struct Case {
    std::uint64_t id;
    std::string message;
    std::string py_message;  // the same text as a Python literal
  };
  const std::vector<Case> cases = {
      {7, std::string(kViewOnly), "'view-only: operation not permitted'"},
      {18446744073709551615ull, "hub 1.2.2 cannot authorize request `LIST`",
       "'hub 1.2.2 cannot authorize request `LIST`'"},
      {0, "`open_picture_source` is only for the desktop app", "'`open_picture_source` is only for the desktop app'"},
      {42, "hub 1.2.2 cannot authorize request `a\"b\\c\nd\x1f\te`",
       "'hub 1.2.2 cannot authorize request `a\"b\\\\c\\nd\\x1f\\te`'"},
      {9, "hub 1.2.2 cannot authorize request `\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82`",
       "'hub 1.2.2 cannot authorize request `\\u00e9t\\u00e9 \\U0001f642`'"},
      {1, "", "''"},
  };
  std::vector<std::string> exprs;
  for (const auto& c : cases)
    exprs.push_back(fmt::format(
        R"(json.dumps({{"op":"error","id":{},"message":{}}}, separators=(',', ':'), ensure_ascii=False))", c.id,
        c.py_message));
  PYTHON_TEXTS(texts, exprs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Frame answer = refusal_frame({cases[i].message, cases[i].id});
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "\x03" + texts[i]) << cases[i].py_message;
  }

  const UpstreamVerdict::Refuse broken{"hub 1.2.2 cannot authorize request `\xff\xc3(`", 3};
  const Frame answer = refusal_frame(broken);
  EXPECT_EQ(answer, ombrel_proto::build_json(FrameKind::Control, ombrel_proto::error_reply_text(3, broken.message)));
}

TEST(Authz, FrameKindsByRole) {
  const auto sid = ombrel_config_common::Uuid::parse(hub_test::kSessionA).value();
  const std::string keys = "ls\r";
  const std::vector<std::uint8_t> big(32 * 1024, 'x');
  struct Case {
    const char* name;
    Frame frame;
    const char* read_write;
    const char* read_only;
  };
  const std::vector<Case> cases = {
      {"empty", Frame{}, "drop", "drop"},
      {"Stdout", ombrel_proto::build_stream(FrameKind::Stdout, sid, 1, {}), "drop", "drop"},
      {"Stdin",
       ombrel_proto::build_stream(FrameKind::Stdin, sid, 1,
                                  {reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size()}),
       "forward", "drop"},
      {"Stdin of 32 KiB", ombrel_proto::build_stream(FrameKind::Stdin, sid, 2, big), "forward", "drop"},
      {"Stdin with its kind byte only", frame_of(1, ""), "forward", "drop"},
      {"Event", frame_of(2, R"({"ev":"bell","session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff"})"), "drop", "drop"},
      {"Control", control_frame(R"({"op":"list","id":1})"), "forward", "forward"},
      {"Resize", frame_of(4, R"({"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","cols":80,"rows":24})"), "forward",
       "drop"},
      {"UploadChunk", ombrel_proto::build_stream(FrameKind::UploadChunk, sid, 0, big), "forward", "drop"},
      {"Graphics", ombrel_proto::build_stream(FrameKind::Graphics, sid, 0, {}), "drop", "drop"},
      {"unassigned 7", frame_of(7, R"({"op":"list","id":1})"), "drop", "drop"},
      {"ControlHello", frame_of(16, R"({"op":"hello","topics":[]})"), "drop", "drop"},
      {"ControlEvent", frame_of(17, R"({"ev":"snapshot","runners":[],"pending":[]})"), "drop", "drop"},
      {"unassigned 200", frame_of(200, R"({"op":"list","id":1})"), "drop", "drop"},
  };
  for (const auto& c : cases) {
    for (bool desktop : {false, true}) {
      EXPECT_EQ(judge(SessionRole::ReadWrite, desktop, c.frame), c.read_write) << c.name << " desktop=" << desktop;
      EXPECT_EQ(judge(SessionRole::ReadOnly, desktop, c.frame), c.read_only) << c.name << " desktop=" << desktop;
    }
  }
}

TEST(Authz, ControlFramesByRoleAndClient) {
  struct Case {
    std::string expr;  // Python
    std::string ws_rw, ws_ro, desk_rw, desk_ro;
  };
  const std::string attach = "'op':'attach','id':4,'session_id':SID,'since_seq':None,'label':'web','kind':'browser'";
  const std::string picture = "'op':'open_picture_source','id':9,'session_id':SID";
  auto both = [](std::string expr, std::string rw, std::string ro) {
    return Case{std::move(expr), rw, ro, rw, ro};
  };
  const std::vector<Case> cases = {
      both("D({'op':'list','id':2})", "forward", "forward"),
      both("D({'op':'list','id':2}) + ' \\t\\r\\n'", "forward", "forward"),
      both("D(['list',7])", "forward", "forward"),
      both("D({'op':'list_commands','id':3})", "forward", "forward"),
      // Nothing readable: the runner answers a read-write session itself.
      both("'not json'", "forward", "drop"),
      both("''", "forward", "drop"),
      both("D({'op':'list','id':2}) + ' x'", "forward", "drop"),
      both("D({'op':'list','id':2}) + D({})", "forward", "drop"),
      both("D({'id':5})", "forward", "drop"),
      both("'{\"op\":\"list\",\"id\":1,\"x\":' + '['*200 + ']'*200 + '}'", "forward", "drop"),
      // An envelope without a request the hub can decode.
      both("D({'op':'LIST','id':2})", "forward", cannot(2, "LIST")),
      both("D([7,'list'])", "forward", cannot(7, "list")),
      both("D({'op':'kill','id':7,'session_id':'nope'})", "forward", cannot(7, "kill")),
      both("D({" + attach + "})", "forward", cannot(4, "attach")),
      both("D({" + attach + ",'access':'rw'})", "forward", refuse(4, kViewOnly)),
      both("D({" + attach + ",'access':'ro'})", "forward", "forward"),
      // Longer than a frame: it decodes like any other (the links cap its size).
      both("D({'op':'list','id':6,'x':'x'*70000})", "forward", "forward"),
      // The picture source: the desktop's alone, then by role.
      {"D({" + picture + ",'sha256':'ab'})", desktop_only(9), desktop_only(9), "forward", refuse(9, kViewOnly)},
      {"D({" + picture + "})", desktop_only(9), desktop_only(9), "forward", cannot(9, "open_picture_source")},
      {"D(['open_picture_source',9,SID,'ab'])", "forward", refuse(9, kViewOnly), "forward", refuse(9, kViewOnly)},
  };
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.expr);
  PYTHON_TEXTS(texts, exprs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Frame frame = control_frame(texts[i]);
    EXPECT_EQ(judge(SessionRole::ReadWrite, false, frame), c.ws_rw) << c.expr;
    EXPECT_EQ(judge(SessionRole::ReadOnly, false, frame), c.ws_ro) << c.expr;
    EXPECT_EQ(judge(SessionRole::ReadWrite, true, frame), c.desk_rw) << c.expr;
    EXPECT_EQ(judge(SessionRole::ReadOnly, true, frame), c.desk_ro) << c.expr;
    expect_runner_agrees(texts[i], c.desk_ro);
  }
}

TEST(Authz, EveryRequestOfAReadOnlySession) {
  // The read-only table, written out here apart from the code's.
  const std::set<std::string> forwarded = {
      "list", "list_session_types", "list_commands", "list_recent", "list_dirs", "check_dirs",
      "browse_dir", "bus_list", "detach", "list_restorable", "get_runner_settings",
  };
  const std::set<std::string> refused = {
      "spawn", "spawn_with_params", "resume", "fork", "grab", "make_dir", "kill", "resume_session",
      "restart", "put_off_restart", "mute", "rename_session", "set_compact_at", "bus_cancel",
      "bus_remove", "bus_ask_decide", "bus_system", "bus_rule_set", "bus_rule_remove",
      "bus_gates_set", "bus_mail_set", "set_session_mail", "bus_provider_add",
      "bus_provider_renew", "bus_provider_remove", "claim_size", "seen", "redraw",
      "open_picture_source", "restore_sessions", "restore_session", "upload_begin", "upload_end",
      "browse_system", "set_browse_roots", "upsert_session_type", "remove_session_type",
      "set_session_type_enabled", "set_plugin_enabled", "set_agent_connected", "add_program_type",
  };
  // One request of each op, by R(op, id, fields…); attach both ways.
  struct Case {
    std::string op;
    std::string fields;  // Python keyword arguments
  };
  const std::vector<Case> cases = {
      {"list", ""},
      {"list_session_types", ""},
      {"list_commands", ""},
      {"list_recent", "limit=5"},
      {"list_dirs", ""},
      {"spawn", "session_type='claude', cwd='/w'"},
      {"spawn_with_params", "session_type='ssh', params=[['host','h']]"},
      {"resume", "session_type='claude', prior_session_id='p', cwd='/w'"},
      {"fork", "session_type='claude', prior_session_id='p', cwd='/w'"},
      {"grab", "session_type='codex', prior_session_id='p', cwd='/w'"},
      {"check_dirs", "dirs=['/a']"},
      {"browse_dir", "path='/a'"},
      {"make_dir", "parent='/w', name='n'"},
      {"kill", "session_id=SID"},
      {"resume_session", "session_id=SID"},
      {"restart", "session_id=SID"},
      {"put_off_restart", "session_id=SID"},
      {"mute", "session_id=SID, on=True"},
      {"rename_session", "session_id=SID, name='x'"},
      {"set_compact_at", "session_id=SID, percent=50"},
      {"bus_list", ""},
      {"bus_cancel", "msg_id='m-1'"},
      {"bus_remove", "mailbox='mb-abc123'"},
      {"bus_ask_decide", "ask_id='a-1', decision='once'"},
      {"bus_system", "to='mb-abc123', template='status'"},
      {"bus_rule_set", "base_version=3, rule={'from':'*','to':'*','action':'deny'}"},
      {"bus_rule_remove", "base_version=3, rule_id='r-abcdef'"},
      {"bus_gates_set",
       "base_version=5, gates={'internal':'allow','internal_stone':'ask','outbound':'deny',"
       "'inbound':'allow','inbound_stone':'allow'}"},
      {"bus_mail_set", "base_version=1, enabled=True"},
      {"set_session_mail", "session_id=SID, enabled=True"},
      {"bus_provider_add", "name='alpha'"},
      {"bus_provider_renew", "name='alpha'"},
      {"bus_provider_remove", "name='alpha'"},
      {"attach", "session_id=SID, since_seq=None, label='web', kind='browser', access='ro'"},
      {"attach", "session_id=SID, since_seq=None, label='web', kind='browser', access='rw'"},
      {"detach", "session_id=SID, view_id=SID2"},
      {"claim_size", "session_id=SID"},
      {"seen", "session_id=SID"},
      {"redraw", "session_id=SID"},
      {"open_picture_source", "session_id=SID, sha256='ab'"},
      {"list_restorable", ""},
      {"restore_sessions", "session_ids=[SID]"},
      {"restore_session", "session_id=SID"},
      {"upload_begin", "session_id=SID, filename='a.png', total_len=10"},
      {"upload_end", "upload_id=SID2"},
      {"get_runner_settings", ""},
      {"browse_system", ""},
      {"set_browse_roots", "base_version=1, roots=['/a']"},
      {"upsert_session_type", "base_version=1, def_={'id':'claude','enabled':True}"},
      {"remove_session_type", "base_version=1, type_id='mine'"},
      {"set_session_type_enabled", "base_version=1, type_id='codex', enabled=False"},
      {"set_plugin_enabled", "base_version=1, name='updater', enabled=True"},
      {"set_agent_connected", "base_version=1, agent='codex', on=False"},
      {"add_program_type", "base_version=1, type_id='tool', program='/t'"},
  };

  // Every op of the protocol is in exactly one list and has a row.
  std::set<std::string> every(ombrel_proto::kRequestOps.begin(), ombrel_proto::kRequestOps.end());
  every.insert(std::string(ombrel_proto::kListCommandsOp));
  std::set<std::string> listed = refused;
  listed.insert(forwarded.begin(), forwarded.end());
  listed.insert("attach");
  EXPECT_EQ(listed, every);
  EXPECT_EQ(forwarded.size() + refused.size() + 1, every.size());
  std::set<std::string> rowed;
  for (const auto& c : cases) rowed.insert(c.op);
  EXPECT_EQ(rowed, every);

  std::vector<std::string> exprs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    exprs.push_back(fmt::format("R('{}', {}{}{})", cases[i].op, 100 + i, cases[i].fields.empty() ? "" : ", ",
                                cases[i].fields));
  }
  PYTHON_TEXTS(texts, exprs,
               "def R(op, id, **f):\n"
               "  if 'def_' in f: f['def'] = f.pop('def_')\n"
               "  return D(dict(op=op, id=id, **f))\n");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::uint64_t id = 100 + i;
    const std::string& text = texts[i];
    // The runner decodes it as this op (the alias as the op it names).
    const std::string shown = c.op == "list_commands" ? "list_session_types" : c.op;
    EXPECT_EQ(proto_test::outcome(text).rfind(fmt::format("{} id={}", shown, id), 0), 0u)
        << text << " → " << proto_test::outcome(text);

    std::string read_only;
    if (forwarded.contains(c.op)) {
      read_only = "forward";
    } else if (refused.contains(c.op)) {
      read_only = refuse(id, kViewOnly);
    } else {
      read_only = text.find(R"("access":"ro")") != std::string::npos ? "forward" : refuse(id, kViewOnly);
    }
    const Frame frame = control_frame(text);
    EXPECT_EQ(judge(SessionRole::ReadOnly, true, frame), read_only) << text;
    EXPECT_EQ(judge(SessionRole::ReadOnly, false, frame),
              c.op == "open_picture_source" ? desktop_only(id) : read_only) << text;
    EXPECT_EQ(judge(SessionRole::ReadWrite, true, frame), "forward") << text;
    EXPECT_EQ(judge(SessionRole::ReadWrite, false, frame),
              c.op == "open_picture_source" ? desktop_only(id) : "forward") << text;
    expect_runner_agrees(text, read_only);

    // The same op without its fields: the hub follows the runner's reader.
    const std::string bare = fmt::format(R"({{"op":"{}","id":{}}})", c.op, id);
    expect_runner_agrees(bare, judge(SessionRole::ReadOnly, true, control_frame(bare)));
  }
}

TEST(Authz, RoleFromParam) {
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  struct Case {
    std::optional<std::string> param;
    SessionRole expected;
  };
  const std::vector<Case> cases = {
      {" RO ", SessionRole::ReadOnly},
      {"View", SessionRole::ReadOnly},
      {"VIEW_ONLY", SessionRole::ReadOnly},
      {"ReadOnly", SessionRole::ReadOnly},
      {ideographic + "ro" + ideographic, SessionRole::ReadOnly},
      {"\tviewonly\n", SessionRole::ReadOnly},
      {"read_only", SessionRole::ReadOnly},
      {"rO", SessionRole::ReadOnly},
      {"read-only", SessionRole::ReadWrite},
      {"r", SessionRole::ReadWrite},
      {"", SessionRole::ReadWrite},
      {"   ", SessionRole::ReadWrite},
      {std::nullopt, SessionRole::ReadWrite},
      {"r o", SessionRole::ReadWrite},
      {"\xEF\xBC\xB2\xEF\xBC\xAF", SessionRole::ReadWrite},  // fullwidth "RO": only ASCII is lowered
      {"rw", SessionRole::ReadWrite},
  };
  for (const auto& c : cases) {
    const auto param = c.param ? std::optional<std::string_view>(*c.param) : std::nullopt;
    EXPECT_EQ(SessionRole::from_param(param), c.expected) << (c.param ? *c.param : "<none>");
  }
}
