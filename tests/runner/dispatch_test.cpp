// The dispatcher's checks and the small pieces of the connection that need
// no link: picture switch of a start, name cutting, push generations, view
// items as frames, and the event fan-out to view queues.
#include <gtest/gtest.h>

#include <unordered_map>

#include <nlohmann/json.hpp>

#include "runner/session/fanout.hpp"
#include "runner/ws/lists.hpp"
#include "runner/ws/requests/start.hpp"
#include "runner/ws/views.hpp"
#include "runner/ws/writer.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::ws::conn {
namespace {

using json = nlohmann::json;

TEST(HandOver, ThePictureSwitch) {
  using Env = config::EnvPairs;
  // launch_env is what the start already carries, and own is what the lookup passed to hand_over
  // answers. expected_env leaves out the plugin's variable, which the loop appends for every case.
  struct Case {
    Env launch_env;
    std::optional<std::string> own;
    bool pictures;
    Env expected_env;
  };
  const std::string kPic = "CLAUDE_CODE_FORCE_TERMINAL_IMAGES";
  // The value is trimmed and compared without regard to letter case, so " Off " turns pictures off
  // and stays as written. Of two entries with the same name the last decides: 0 then yes is on.
  // The switch is added just when neither source sets it, and the file variable whenever pictures
  // stay on.
  const Case cases[] = {
      {{}, std::nullopt, true, {{kPic, "1"}, {"OMBREL_PICTURE_FILES", "3080192"}}},
      {{{kPic, " Off "}}, std::nullopt, false, {{kPic, " Off "}}},
      {{}, "1", true, {{"OMBREL_PICTURE_FILES", "3080192"}}},
      {{{kPic, "0"}, {kPic, "yes"}}, std::nullopt, true, {{kPic, "0"}, {kPic, "yes"}, {"OMBREL_PICTURE_FILES", "3080192"}}},
      {{}, "false", false, {}},
  };
  for (const auto& c : cases) {
    spawn_resolve::Launch launch;
    launch.env = c.launch_env;
    PluginDecision d;
    d.pictures = true;
    d.env = {{"PLUGIN_VAR", "v"}};
    d.plugins = {{"connector", "/p/connector"}, {"media-support", "/p/media"}};
    hand_over(launch, d, [&](const char*) { return c.own; });
    Env expected = c.expected_env;
    // launch.env is compared in order, so the plugin's variable has to come after the picture
    // variables.
    expected.emplace_back("PLUGIN_VAR", "v");
    EXPECT_EQ(launch.env, expected);
    EXPECT_EQ(launch.pictures, c.pictures);
    EXPECT_EQ(launch.args, (std::vector<std::string>{"--plugin-dir", "/p/connector", "--plugin-dir", "/p/media"}));
  }
  // Without pictures in the decision the switch is not looked at.
  spawn_resolve::Launch plain;
  hand_over(plain, PluginDecision{}, [](const char*) -> std::optional<std::string> { return "1"; });
  EXPECT_TRUE(plain.env.empty());
  EXPECT_FALSE(plain.pictures);
}

TEST(NotStartedText, EveryCase) {
  EXPECT_EQ(NotStarted{NotStarted::Kind::PtyChannelClosed}.to_string(), "pty channel closed");
  EXPECT_EQ(NotStarted{NotStarted::Kind::Stopping}.to_string(), "the runner is stopping, so no session was started");
  EXPECT_EQ(NotStarted{NotStarted::Kind::Updating}.to_string(),
            "the runner is being updated right now — try again in a moment");
  // The extra parentheses keep the preprocessor from reading the comma inside the braces as a
  // separator of macro arguments.
  EXPECT_EQ((NotStarted{NotStarted::Kind::SpawnFailed, "spawn_command: No such file or directory"}.to_string()),
            "spawn failed: spawn_command: No such file or directory");
}

TEST(FirstChars, CutsWholeCharacters) {
  EXPECT_EQ(first_chars("abc", 200), "abc");
  EXPECT_EQ(first_chars(std::string(250, 'x'), 200), std::string(200, 'x'));
  // Each é takes two bytes in UTF-8, so 200 of the 250 characters make 400 bytes: the limit counts
  // characters.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "é";
  EXPECT_EQ(first_chars(wide, 200).size(), 400u);
  // The literal is split because \x80b would be read as a single hex escape. The four-byte
  // character counts as one, so a limit of 2 keeps it whole and drops b.
  EXPECT_EQ(first_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars("", 200), "");
}

// The mark holds the highest generation claimed so far and moves only for a strictly newer one: 2
// is claimed, then 1 and a second 2 are refused, then 3 is claimed.
TEST(PushGenerations, OnlyANewerPushClaimsTheClient) {
  std::atomic<std::uint64_t> mark{0};
  EXPECT_TRUE(claim_generation(mark, 2));
  EXPECT_FALSE(claim_generation(mark, 1));  // an older push finishing late
  EXPECT_FALSE(claim_generation(mark, 2));
  EXPECT_TRUE(claim_generation(mark, 3));
  EXPECT_EQ(mark.load(), 3u);
}

TEST(ViewToMsg, EventsGetTheirKindByteFramesPassUnchanged) {
  const std::string text = R"({"ev":"bell","session_id":"x"})";
  const Message event = view_to_msg(ViewMessage{ViewMessage::Kind::Event, Chunk(text)});
  EXPECT_EQ(event.size(), text.size() + 1);
  EXPECT_EQ(event, "\x02" + text);
  std::string frame(25, '\0');
  frame += "out\xff";
  EXPECT_EQ(view_to_msg(ViewMessage{ViewMessage::Kind::Frame, Chunk(frame)}), frame);
}

// publish_event asks no more of a view than a queue member, so no connection is needed here.
struct FakeView {
  ViewQueue queue;
};

TEST(Fanout, FullAndClosedQueuesMissOnlyTheirCopy) {
  auto [q1, r1] = make_view_queue();
  auto [q2, r2] = make_view_queue();
  auto [q3, r3] = make_view_queue();
  // The map holds copies of the queue handles. They share one queue with the originals, so filling
  // q2 afterwards also fills the queue of view 2.
  std::unordered_map<int, FakeView> views{{1, {q1}}, {2, {q2}}, {3, {q3}}};
  // Its budget used up by texts of the largest frame's size.
  const Chunk filler(std::string(ombrel_proto::FRAME_MAX, 'f'));
  for (std::size_t i = 0; i < kViewQueueFrames; ++i) {
    // Each send must succeed, so that the queue is really filled to its frame limit and the next
    // event finds no room.
    ASSERT_EQ(q2.try_send(ViewMessage{ViewMessage::Kind::Event, filler}), ombrel_config_common::async::TrySend::sent);
  }
  r3.reset();  // its connection went away
  const ombrel_proto::Event ev = ombrel_proto::Event::Bell{ombrel_config_common::Uuid::v4()};
  // The result counts the copies delivered: view 2 is full and view 3 closed, which leaves 1.
  EXPECT_EQ(session::publish_event(views, ev), 1u);
  auto got = r1.try_receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, ViewMessage::Kind::Event);
  EXPECT_EQ(json::parse(got->bytes.view())["ev"], "bell");
  EXPECT_EQ(r2.size(), kViewQueueFrames);
  std::unordered_map<int, FakeView> none;
  EXPECT_EQ(session::publish_event(none, ev), 0u);
}

// The client is remote and lacks admin. A bus request is still answered with the missing bus,
// which shows that this check runs before the one for rights.
TEST(Grants, BusCheckFirstThenRights) {
  test::TestRunner runner(cli::Resolved::for_ardu(), ClientKind::remote);
  test::WsClient c(runner.socket());
  const std::string admin = "requires admin: use the owner/local client, or enable remote admin on the runner";
  EXPECT_EQ(c.ask({{"op", "bus_rule_set"}, {"id", 1}, {"base_version", 0},
                    {"rule", {{"from", "a"}, {"to", "b"}, {"action", "allow"}}}})["message"],
            "this runner has no message bus");
  EXPECT_EQ(c.ask({{"op", "browse_system"}, {"id", 2}})["message"], admin);
  EXPECT_EQ(c.ask({{"op", "set_browse_roots"}, {"id", 3}, {"base_version", 0}, {"roots", json::array()}})["message"],
            admin);
  EXPECT_EQ(c.ask({{"op", "add_program_type"}, {"id", 4}, {"base_version", 0}, {"type_id", "x"}, {"program", "/bin/x"},
                    {"args", json::array()}})["message"],
            admin);
  // No grant is checked for these: the handler decides.
  EXPECT_NE(c.ask({{"op", "set_session_type_enabled"}, {"id", 5}, {"base_version", 0}, {"type_id", "x"},
                    {"enabled", true}})["message"],
            admin);
}

}  // namespace
}  // namespace ombrel_runner::ws::conn
