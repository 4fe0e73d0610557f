// Golden table of replies: every kind written from values, compared byte for
// byte, and the same lines re-dumped by Python's json must come back equal.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/canon.hpp"
#include "proto/reply.hpp"
#include "skip_or_fail.hpp"

using namespace ombrel_proto;

namespace {

// The ids are macros because the compiler joins only neighbouring literals: a row sets SID between
// two raw string pieces and gets one expected text. In those pieces the quote just before the
// closing parenthesis belongs to the JSON, not to the C++ string.
#define SID "6f9619ff-8b86-d011-b42d-00c04fc964ff"
#define VID "0f1c2d3e-0000-4000-8000-00000000000b"
#define UID "7c9e6679-7425-40de-944b-e07fc1f90ae7"

// Unwraps the parse result without checking it first, so pass well-formed ids such as the three
// macros above.
Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

// Leaves the members not named here at their defaults, and the "sessions" row shows how those are
// written: base_seq as 0, last_prompt, agent_uuid and target as empty strings, while mail,
// compact_at, peer_ref and the restart members do not appear at all.
SessionInfo bare_session() {
  SessionInfo s;
  s.session_id = uuid(SID);
  s.cwd = "/w";
  s.title = "t";
  s.session_name = "n";
  s.state = SessionActivity::Working;
  s.next_seq = 5;
  s.owned = true;
  s.session_type = "claude";
  return s;
}

// Starts from bare_session, so the two entries of the "sessions" row differ only by what is set
// here. A value changed in bare_session has to be changed in both expected entries unless it is
// overwritten below.
SessionInfo full_session() {
  SessionInfo s = bare_session();
  s.state = SessionActivity::Waiting;
  // This is 2^64 - 1 and must come out digit for digit. Through a signed 64-bit integer it would
  // read -1, and a double would round it up to 18446744073709551616.
  s.base_seq = 18446744073709551615ull;
  s.last_prompt = "fix it";
  s.agent_uuid = "a1";
  s.target = "x";
  s.restart_recommended = true;
  s.plugins_outdated = true;
  s.restart_planned = RestartPlan{90000, "plugins updated"};
  // A negative time checks that at_ms is written as a signed number.
  s.restarted_by_runner = RunnerRestart{-1, "idle"};
  s.restarting = true;
  s.starting = true;
  s.compacting = true;
  s.peer_ref = "mb-abc123";
  s.peer_name = "alpha";
  // False is still written here, and so is the zero of compact_at below: these two members depend
  // on having been set, not on their value. A flag such as restarting works the other way and is
  // left out when false, as the bare session shows.
  s.mail = false;
  s.compact_at = 0;
  s.mail_off = true;
  return s;
}

// With full false, live_session_id, external and state are missing from the text, but owned,
// dir_exists, under_root and transcript_exists are still written as false. With full true the same
// members appear between and after the common ones, which fixes their order.
RecentSession recent(bool full) {
  RecentSession r;
  r.session_id = "conv-1";
  r.project = "/p";
  r.title = "T";
  r.last_prompt = "go";
  r.last_ts = -5;
  // Taken from numeric_limits because the minus sign is not part of a C++ literal:
  // 9223372036854775808 alone is already one above the largest signed 64-bit value.
  r.first_ts = std::numeric_limits<std::int64_t>::min();
  // The largest 32-bit unsigned value, which a signed 32-bit conversion would turn into -1.
  r.count = 4294967295u;
  r.machine = "m";
  r.session_type = "codex";
  if (full) {
    r.owned = true;
    r.live_session_id = uuid(SID);
    r.external = ExternalProcess{4242, "claude", "cli", 1700000000000, "2.1.0"};
    r.state = SessionActivity::Dead;
    r.dir_exists = true;
    r.under_root = true;
    r.transcript_exists = true;
  }
  return r;
}

ViewInfo view() {
  return ViewInfo{uuid(VID), "web", ViewKind::Browser, ViewAccess::Ro, Size{120, 40}, true};
}

// Leaves re unset, so the text of a plain message has no "re" member. The "bus" row sets it on a
// copy to show where it goes, between text and status.
BusMessage message() {
  BusMessage m;
  m.msg_id = "m1";
  m.at_ms = 1000;
  m.from = "host";
  m.from_name = "you";
  m.to = "mb-abc123";
  m.to_name = "alpha";
  m.text = "hi";
  m.status = BusMessageStatus::Queued{};
  return m;
}

// The name only labels a failure; text holds the exact bytes the reply must produce.
struct Golden {
  const char* name;
  Reply reply;
  std::string text;
};

// Both table tests below walk these rows, and GoldenTexts also demands at least one row for each
// reply kind, so a new kind needs a row here. The order of members in a text matters, since the
// comparison is by bytes and not by JSON value.
std::vector<Golden> golden() {
  std::vector<Golden> g;
  g.push_back({"ok", Reply::Ok{7}, R"({"op":"ok","id":7})"});
  g.push_back({"ok largest id", Reply::Ok{18446744073709551615ull},
               R"({"op":"ok","id":18446744073709551615})"});
  g.push_back({"sessions empty", Reply::Sessions{1, {}}, R"({"op":"sessions","id":1,"sessions":[]})"});
  g.push_back(
      {"sessions", Reply::Sessions{2, {bare_session(), full_session()}},
       R"({"op":"sessions","id":2,"sessions":[)"
       R"({"session_id":")" SID R"(","cwd":"/w","title":"t","session_name":"n","state":"working",)"
       R"("base_seq":0,"next_seq":5,"owned":true,"session_type":"claude","last_prompt":"",)"
       R"("agent_uuid":"","target":""},)"
       R"({"session_id":")" SID R"(","cwd":"/w","title":"t","session_name":"n","state":"waiting",)"
       R"("base_seq":18446744073709551615,"next_seq":5,"owned":true,"session_type":"claude",)"
       R"("last_prompt":"fix it","agent_uuid":"a1","target":"x","restart_recommended":true,)"
       R"("plugins_outdated":true,"restart_planned":{"in_ms":90000,"why":"plugins updated"},)"
       R"("restarted_by_runner":{"at_ms":-1,"why":"idle"},"restarting":true,"starting":true,)"
       R"("compacting":true,"peer_ref":"mb-abc123","peer_name":"alpha","mail":false,)"
       R"("compact_at":0,"mail_off":true}]})"});
  {
    // Completes what full_session covers: mail is true here and false there, compact_at is 255
    // here and 0 there.
    SessionInfo s = bare_session();
    s.mail = true;
    s.compact_at = 255;
    g.push_back({"session mail on, threshold 255", Reply::Sessions{3, {s}},
                 R"({"op":"sessions","id":3,"sessions":[{"session_id":")" SID
                 R"(","cwd":"/w","title":"t","session_name":"n","state":"working","base_seq":0,)"
                 R"("next_seq":5,"owned":true,"session_type":"claude","last_prompt":"",)"
                 R"("agent_uuid":"","target":"","mail":true,"compact_at":255}]})"});
  }
  {
    // The initializers go by position, in the order the text shows: id, type, cwd, name, last_ts,
    // then the members that may be absent. An empty cwd or name is still written, while an unset
    // refusal and false flags are left out.
    RestorableInfo plain{uuid(SID), "claude", "/w", "n", -1, {}, {}, false, false};
    RestorableInfo refused{uuid(SID), "codex", "", "", 0, "already running", {}, false, false};
    RestorableInfo full{uuid(SID), "claude", "/w", "n", 1700000000000, "r", "d", true, true};
    g.push_back({"restorable", Reply::Restorable{3, {plain, refused, full}},
                 R"({"op":"restorable","id":3,"sessions":[)"
                 R"({"session_id":")" SID R"(","session_type":"claude","cwd":"/w","name":"n","last_ts":-1},)"
                 R"({"session_id":")" SID R"(","session_type":"codex","cwd":"","name":"","last_ts":0,)"
                 R"("refused":"already running"},)"
                 R"({"session_id":")" SID R"(","session_type":"claude","cwd":"/w","name":"n",)"
                 R"("last_ts":1700000000000,"refused":"r","refused_detail":"d","resume_anyway":true,)"
                 R"("modes":true}]})"});
  }
  g.push_back({"spawned", Reply::Spawned{4, uuid(SID)},
               R"({"op":"spawned","id":4,"session_id":")" SID R"("})"});
  {
    // The seven flags of shell and ssh are opposite in each position, so both values of each flag
    // are written once. False is spelled out for these flags, and a type without parameters still
    // gets an empty params array.
    SessionTypeInfo shell{"shell", "Shell", false, false, false, true, false, true, false, {}};
    SessionTypeInfo ssh{"ssh", "SSH", true, true, true, false, true, false, true,
                        {{"host", "text", true}, {"port", "number", false}}};
    g.push_back({"session types", Reply::SessionTypes{5, {shell, ssh}},
                 R"({"op":"session_types","id":5,"types":[)"
                 R"({"id":"shell","label":"Shell","resumable":false,"forkable":false,"grabbable":false,)"
                 R"("renamable":true,"needs_params":false,"reattaches":true,"takes_compact_at":false,)"
                 R"("params":[]},)"
                 R"({"id":"ssh","label":"SSH","resumable":true,"forkable":true,"grabbable":true,)"
                 R"("renamable":false,"needs_params":true,"reattaches":false,"takes_compact_at":true,)"
                 R"("params":[{"name":"host","kind":"text","required":true},)"
                 R"({"name":"port","kind":"number","required":false}]}]})"});
  }
  g.push_back({"recent", Reply::Recent{6, {recent(false), recent(true)}},
               R"({"op":"recent","id":6,"recent":[)"
               R"({"session_id":"conv-1","project":"/p","title":"T","last_prompt":"go","last_ts":-5,)"
               R"("first_ts":-9223372036854775808,"count":4294967295,"machine":"m","owned":false,)"
               R"("dir_exists":false,"under_root":false,"transcript_exists":false,"session_type":"codex"},)"
               R"({"session_id":"conv-1","project":"/p","title":"T","last_prompt":"go","last_ts":-5,)"
               R"("first_ts":-9223372036854775808,"count":4294967295,"machine":"m","owned":true,)"
               R"("live_session_id":")" SID R"(","external":{"pid":4242,"name":"claude","kind":"cli",)"
               R"("started_at":1700000000000,"version":"2.1.0"},"state":"dead","dir_exists":true,)"
               R"("under_root":true,"transcript_exists":true,"session_type":"codex"}]})"});
  // An empty default folder and an empty roots list drop out of the text, whereas the next row
  // shows that an empty dirs list stays as [].
  g.push_back({"dirs bare", Reply::Dirs{7, {"/a", "/b"}, "", {}, false},
               R"({"op":"dirs","id":7,"dirs":["/a","/b"],"settings_api":false})"});
  g.push_back({"dirs full", Reply::Dirs{8, {}, "/home/u", {"/home/u", "/srv"}, true},
               R"({"op":"dirs","id":8,"dirs":[],"default_cwd":"/home/u","roots":["/home/u","/srv"],)"
               R"("settings_api":true})"});
  {
    // The root has no parent, so that member is left out. The three entries show two opposite
    // defaults: is_dir is written only when false and executable only when true, so /etc carries
    // neither and /run.sh carries both.
    DirListing root{"/", {}, {}, false, true};
    root.entries.push_back({"etc", "/etc", 2, 1, true, false});
    root.entries.push_back({"a", "/a", 0, 0, false, false});
    root.entries.push_back({"run.sh", "/run.sh", 0, 0, false, true});
    g.push_back({"dir listing", Reply::DirListing{9, root},
                 R"({"op":"dir_listing","id":9,"listing":{"path":"/","entries":[)"
                 R"({"name":"etc","path":"/etc","session_count":2,"running_count":1},)"
                 R"({"name":"a","path":"/a","session_count":0,"running_count":0,"is_dir":false},)"
                 R"({"name":"run.sh","path":"/run.sh","session_count":0,"running_count":0,)"
                 R"("is_dir":false,"executable":true}],"truncated":false,"fs_root":true}})"});
    DirListing empty{"/home/u/x", "/home/u", {}, true, false};
    g.push_back({"dir listing empty", Reply::DirListing{9, empty},
                 R"({"op":"dir_listing","id":9,"listing":{"path":"/home/u/x","parent":"/home/u",)"
                 R"("entries":[],"truncated":true,"fs_root":false}})"});
  }
  g.push_back({"dir made", Reply::DirMade{10, "/a/new"},
               R"({"op":"dir_made","id":10,"path":"/a/new"})"});
  // The unknown member appears only when true, so a plain answer such as the one for /a stays
  // short.
  g.push_back({"dirs checked", Reply::DirsChecked{11, {{"/a", true, false}, {"/b", false, true}}},
               R"({"op":"dirs_checked","id":11,"exists":[{"dir":"/a","exists":true},)"
               R"({"dir":"/b","exists":false,"unknown":true}]})"});
  g.push_back({"dirs checked empty", Reply::DirsChecked{11, {}},
               R"({"op":"dirs_checked","id":11,"exists":[]})"});
  // An empty snapshot removes snapshot_b64 altogether, but a 0 by 0 size and an empty present list
  // are still written.
  g.push_back({"attached without snapshot",
               Reply::Attached{12, uuid(VID), 3, 9, Size{0, 0}, {}, false, ""},
               R"({"op":"attached","id":12,"view_id":")" VID R"(","base_seq":3,"next_seq":9,)"
               R"("effective_size":{"cols":0,"rows":0},"present":[],"cursor_visible":false})"});
  g.push_back({"attached", Reply::Attached{12, uuid(VID), 3, 9, Size{120, 40}, {view()}, true, "G1tI"},
               R"({"op":"attached","id":12,"view_id":")" VID R"(","base_seq":3,"next_seq":9,)"
               R"("effective_size":{"cols":120,"rows":40},"present":[{"view_id":")" VID
               R"(","label":"web","kind":"browser","access":"ro","size":{"cols":120,"rows":40},)"
               R"("is_size_owner":true}],"cursor_visible":true,"snapshot_b64":"G1tI"})"});
  g.push_back({"upload ready", Reply::UploadReady{13, uuid(UID)},
               R"({"op":"upload_ready","id":13,"upload_id":")" UID R"("})"});
  g.push_back({"upload done", Reply::UploadDone{14, "/t/f.png"},
               R"({"op":"upload_done","id":14,"path":"/t/f.png"})"});
  // The settings arrive as the text of a JSON object, and its members are spliced into the reply
  // after the id: the outer braces go, the inner text stays as it was.
  g.push_back({"runner settings", Reply::RunnerSettings{15, R"({"version":1,"catalog":[]})"},
               R"({"op":"runner_settings","id":15,"version":1,"catalog":[]})"});
  // With no members to splice there must be no comma after the id, or the reply would not be valid
  // JSON.
  g.push_back({"runner settings without members", Reply::RunnerSettings{15, "{}"},
               R"({"op":"runner_settings","id":15})"});
  g.push_back({"bus empty", Reply::Bus{16, {}, {}},
               R"({"op":"bus","id":16,"state":{"mailboxes":[],"asks":[],"queue_max":0},"history":[]})"});
  {
    BusState state;
    state.queue_max = 50;
    // No argument here is a literal true, yet the text says "online":true; the writer supplies it
    // for a mailbox whose other members are left empty.
    state.mailboxes.push_back(BusMailbox{"mb-abc123", "alpha", "claude", uuid(SID), {}, {}, false, 2, {}, {}});
    BusMessage failed = message();
    failed.re = "m0";
    // The reason is written even when empty, so a failed status keeps the same shape.
    failed.status = BusMessageStatus::Failed{""};
    g.push_back({"bus", Reply::Bus{16, state, {message(), failed}},
                 R"({"op":"bus","id":16,"state":{"mailboxes":[{"id":"mb-abc123","name":"alpha",)"
                 R"("kind":"claude","session_id":")" SID R"(","online":true,"permanent":false,"queued":2}],)"
                 R"("asks":[],"queue_max":50},"history":[)"
                 R"({"msg_id":"m1","at_ms":1000,"from":"host","from_name":"you","to":"mb-abc123",)"
                 R"("to_name":"alpha","text":"hi","status":{"kind":"queued"}},)"
                 R"({"msg_id":"m1","at_ms":1000,"from":"host","from_name":"you","to":"mb-abc123",)"
                 R"("to_name":"alpha","text":"hi","re":"m0","status":{"kind":"failed","reason":""}}]})"});
  }
  g.push_back({"provider credential", Reply::BusProviderCredential{17, "alpha", "00ff00ff00ff00ff00ff00ff00ff00ff"},
               R"({"op":"bus_provider_credential","id":17,"name":"alpha",)"
               R"("credential":"00ff00ff00ff00ff00ff00ff00ff00ff"})"});
  g.push_back({"bus sent", Reply::BusSent{18, message()},
               R"({"op":"bus_sent","id":18,"message":{"msg_id":"m1","at_ms":1000,"from":"host",)"
               R"("from_name":"you","to":"mb-abc123","to_name":"alpha","text":"hi",)"
               R"("status":{"kind":"queued"}}})"});
  g.push_back({"error", Reply::Error{19, "runner 0.8.7 cannot handle request `x`"},
               R"({"op":"error","id":19,"message":"runner 0.8.7 cannot handle request `x`"})"});
  // An ordinary literal, since raw strings do not read \x escapes. The quote, backslash, newline
  // and byte 0x1F are escaped in the output, while 0x7F and U+2028 (E2 80 A8) pass through as they
  // are.
  g.push_back({"error escapes", Reply::Error{19, "a \"q\" \\ b\nc\x1f\x7f\xE2\x80\xA8"},
               "{\"op\":\"error\",\"id\":19,\"message\":\"a \\\"q\\\" \\\\ b\\nc\\u001f\x7f\xE2\x80\xA8\"}"});
  return g;
}

}  // namespace

TEST(Reply, GoldenTexts) {
  bool seen[kReplyKinds] = {};
  for (const auto& g : golden()) {
    SCOPED_TRACE(g.name);
    // The buffer starts with six bytes because write_reply appends: the reply is compared from
    // offset 6, and the returned length must count the added bytes only, not the whole buffer.
    std::string out = "prefix";
    const std::size_t len = write_reply(out, g.reply);
    EXPECT_EQ(out.substr(6), g.text);
    EXPECT_EQ(len, g.text.size());
    EXPECT_EQ(reply_text(g.reply), g.text);  // two writes, the same bytes
    seen[static_cast<std::size_t>(g.reply.kind())] = true;
  }
  // A kind that no row produced fails here under its op name, so the table cannot fall behind the
  // list of kinds.
  for (std::size_t k = 0; k < kReplyKinds; ++k) EXPECT_TRUE(seen[k]) << kReplyOps[k];
}

TEST(Reply, PythonRedumpGivesTheSameBytes) {
  std::vector<std::string> lines;
  for (const auto& g : golden()) lines.push_back(reply_text(g.reply));
  auto canon = proto_test::python_canon(lines);
  // Must stand before canon is dereferenced, because without Python there is no result to read.
  OMBREL_REQUIRE_REFERENCE(canon, "python3 is not installed");
  EXPECT_EQ(*canon, proto_test::joined_lines(lines));
}

TEST(Reply, KindOpAndId) {
  Reply r = Reply::Error{42, "x"};
  EXPECT_EQ(r.kind(), ReplyKind::Error);
  EXPECT_EQ(r.op(), "error");
  EXPECT_EQ(r.id(), 42u);
}

TEST(Reply, InvalidUtf8BecomesReplacementCharacter) {
  // A title, a working folder, a file name and a view label with bytes that
  // are not UTF-8: each bad sequence is one U+FFFD, and nothing throws.
  SessionInfo s = bare_session();
  s.title = "a\xFF";
  s.cwd = "/w\xC3";
  Reply::Attached a{1, uuid(VID), 0, 0, Size{}, {view()}, false, ""};
  // These three bytes would encode the surrogate U+D800, which UTF-8 forbids. After ED only 80 to
  // 9F may follow, so ED, A0 and 80 are each bad on their own and give three replacement
  // characters, not one.
  a.present[0].label = "\xED\xA0\x80";
  DirListing l{"/", {}, {{"f\x80", "/f\x80", 0, 0, false, false}}, false, true};
  const std::string sessions = reply_text(Reply::Sessions{1, {s}});
  EXPECT_NE(sessions.find("\"title\":\"a\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(sessions.find("\"cwd\":\"/w\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_NE(reply_text(a).find("\"label\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos);
  // The expected text is split in two because the raw piece would keep \xEF as four plain
  // characters.
  EXPECT_NE(reply_text(Reply::DirListing{1, l}).find(R"("name":"f)" "\xEF\xBF\xBD\""), std::string::npos);
  // The results stay valid JSON that Python reads back unchanged.
  std::vector<std::string> lines = {sessions, reply_text(a),
                                    reply_text(Reply::DirListing{1, l})};
  auto canon = proto_test::python_canon(lines);
  // Without Python only this last comparison is left out; the checks above have already run.
  if (canon) {
    EXPECT_EQ(*canon, proto_test::joined_lines(lines));
  }
}

TEST(Reply, FrameLimit) {
  // FRAME_MAX - 1 is the longest text that fits, which leaves one byte, the size of the type byte
  // in front of a Control frame's text.
  EXPECT_TRUE(fits_one_frame(FRAME_MAX - 1));
  EXPECT_FALSE(fits_one_frame(FRAME_MAX));
  // A large snapshot makes a reply that the sender must refuse to send.
  Reply::Attached a{1, uuid(VID), 0, 0, Size{80, 24}, {}, true, std::string(FRAME_MAX, 'A')};
  std::string out;
  // The snapshot alone fills FRAME_MAX bytes. The writer still produces the whole text, so a
  // sender has to check the returned length itself.
  EXPECT_FALSE(fits_one_frame(write_reply(out, a)));
}

#undef SID
#undef VID
#undef UID
