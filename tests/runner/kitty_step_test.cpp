// The per-chunk graphics step: file pictures put into the output as direct
// data, kept pictures, answers to the program, and a real program's chunked
// transfer through a real pseudo-terminal.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "runner/graphics/kitty/memory.hpp"
#include "runner/graphics/kitty/step.hpp"
#include "runner/graphics/picture_source.hpp"
#include "runner/pty/spawn.hpp"
#include "common/temp_env.hpp"
#include "support.hpp"

namespace ombrel_runner::kitty {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using ombrel_config_common::Uuid;

// Sends whole chunks of program output through step_graphics and checks the three places where the
// result shows: the returned output, the answers written to the control queue and the pictures
// held in memory(). File commands come back as direct data at their place, or vanish with an error
// answer when the file is not read. The pieces behind this, direct_sequences, survival, lasting
// and join_answers, are also tested alone with exact sizes. The last test runs a shell script in a
// pseudo-terminal.
std::string step_apc(std::string_view control, std::optional<std::string_view> payload = std::nullopt) {
  std::string s = "\x1b_G";
  s += control;
  if (payload) {
    s += ';';
    s += *payload;
  }
  s += "\x1b\\";
  return s;
}
std::string step_b64(std::string_view s) { return ombrel_config_common::base64_encode(s); }
std::string file_cmd(std::string_view control, const std::string& path) { return step_apc(control, step_b64(path)); }

// A control queue whose writes the test reads back.
struct Writer {
  // The queue has to come before the sender, which is built from it.
  std::shared_ptr<pty::detail::ControlQueue> queue =
      std::make_shared<pty::detail::ControlQueue>(test::io().get_executor());
  pty::ControlSender sender{queue};
  // Reading empties the queue, so each call returns just what was written since the last one.
  // Messages other than writes are taken out and dropped.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    while (auto m = queue->try_take()) {
      if (auto* w = std::get_if<pty::Write>(&*m)) out.push_back(w->bytes);
    }
    return out;
  }
};

// Sets an environment variable for the length of a scope.
using ombrel_test::ScopedEnv;

struct KittyStep : ::testing::Test {
  // The order of the members matters: home is built from the path of dir, so dir must exist first.
  test::TempDir dir;
  ScopedEnv home{"OMBREL_HOME", (dir.path() / "home").string()};
  Writer writer;
  SessionGraphics graphics{Uuid::v4(), true};
  // memory() does not belong to the fixture, so the pictures of this session have to be dropped by
  // hand or they would stay after the test.
  ~KittyStep() override { forget_pictures(graphics.session); }

  std::string file(const std::string& name, const std::string& content) {
    test::write_file(dir / name, content);
    return (dir / name).string();
  }
  std::string step(std::string chunk) {
    // The lambda captures chunk by reference. That holds because run_async returns the finished
    // string, so the coroutine is done before chunk goes away.
    return test::run_async<std::string>([&]() -> asio::awaitable<std::string> {
      co_return co_await step_graphics(graphics, chunk, writer.sender);
    });
  }
};

TEST(KittyDirect, TheTwentyFiveByteExampleAndTheLengthFormula) {
  GraphicsCommand c = *parse_control("a=T,t=f,i=1");
  const std::string seq = direct_sequences(c, "abc");
  EXPECT_EQ(seq, "\x1b_Ga=T,i=1,t=d,m=0;YWJj\x1b\\");
  EXPECT_EQ(seq.size(), 25u);
  // The 25 bytes are 3 to open, 7 for the control data, 8 for the comma with t=d,m=0, 1 semicolon,
  // 4 of base64 and 2 to close.
  EXPECT_EQ(direct_length(c, 3), 25u);

  GraphicsCommand big = *parse_control("a=T,i=9");
  const std::string data(3'080'192, '\x7f');
  EXPECT_EQ(direct_length(big, data.size()), 4'115'963u);
  // The base64 text is 4,106,924 characters, which takes 1,003 pieces of up to 4,096. The first
  // piece adds 7 for its control data, 1 comma and 13 for the rest of its frame; each of the other
  // 1,002 adds 9.
  EXPECT_EQ(direct_length(big, data.size()), 4'106'924u + 7 + 1 + 13 + 1'002 * 9);
  EXPECT_EQ(direct_sequences(big, data).size(), 4'115'963u);
  EXPECT_LE(direct_length(big, data.size()), kPictureLimits.largest_sequence);
}

TEST(KittyDirect, PicturesAreEncodedAsRfc4648Says) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [raw, text] : vectors)
    EXPECT_EQ(direct_sequences(GraphicsCommand{}, raw), "\x1b_Gt=d,m=0;" + text + "\x1b\\") << raw;
  // File paths arrive the same way, padded or not.
  GraphicsFilter filter(true, Clock::now());
  // The filter only decodes the paths and opens nothing, so these files need not exist.
  for (const char* payload : {"L2Zvb2I=", "L2Zvb2I", "L2Zvb2Jh", "L2Zv", "L2Y="}) {
    auto out = filter.feed(step_apc("t=f", payload), Clock::now());
    ASSERT_EQ(out.reads.size(), 1u) << payload;
    EXPECT_EQ(out.reads[0].path.front(), '/');
  }
  EXPECT_EQ(filter.feed(step_apc("t=f", "L2Zvb2Jh"), Clock::now()).reads.at(0).path, "/fooba");
}

TEST(KittyDirect, PiecesCarryTheQuietKeyAndEmptyBytesGiveOnePiece) {
  GraphicsCommand c = *parse_control("q=1");
  const std::string data(3072 + 1, 'x');  // 4,096 + 4 characters: two pieces
  const std::string seq = direct_sequences(c, data);
  const std::string text = step_b64(data);
  // 3,072 bytes fill one piece exactly, so the extra byte forces a second one of 4 characters. The
  // medium is named in the first piece alone, but the quiet key is repeated, and m=0 marks the
  // last.
  EXPECT_EQ(seq, "\x1b_Gq=1,t=d,m=1;" + text.substr(0, 4096) + "\x1b\\\x1b_Gq=1,m=0;" + text.substr(4096) + "\x1b\\");
  EXPECT_EQ(seq.size(), direct_length(c, data.size()));
  GraphicsCommand none;
  EXPECT_EQ(direct_sequences(none, ""), "\x1b_Gt=d,m=0;\x1b\\");
  EXPECT_EQ(direct_length(none, 0), 13u);
}

TEST_F(KittyStep, FilePictureGoesOutAsDirectDataAtItsPlaceAndIsKept) {
  const auto p = file("p.png", "abc");
  const auto out = step("ab" + file_cmd("a=T,t=f,i=1", p) + "cd");
  const std::string seq = "\x1b_Ga=T,i=1,t=d,m=0;YWJj\x1b\\";
  EXPECT_EQ(out, "ab" + seq + "cd");
  // What is kept is the direct sequence, not the file command, so a replay does not depend on the
  // file still being there.
  EXPECT_EQ(memory().replay(graphics.session), std::vector<std::string>{seq});
  // The file it came from is now a picture source of the session.
  EXPECT_EQ(picture_source::sources().find(graphics.session, ombrel_config_common::sha256(std::string_view("abc")),
                                           Clock::now()),
            p);
  EXPECT_TRUE(writer.writes().empty());
}

TEST_F(KittyStep, TemporaryPictureArrivesAsDirectDataAndIsRemoved) {
  // The kitty protocol lets a reader delete a t=t file only if it lies in a temporary directory
  // and its name contains tty-graphics-protocol, hence the path outside the fixture's directory.
  // The process id keeps parallel runs apart.
  const std::string p = "/tmp/ombrel-" + std::to_string(::getpid()) + "-x-tty-graphics-protocol-1.png";
  const std::string png = "\x89PNG\r\n\x1a\n....";
  test::write_file(p, png);
  const auto out = step(file_cmd("a=T,t=t,f=100", p));
  EXPECT_EQ(out, "\x1b_Ga=T,f=100,t=d,m=0;" + step_b64(png) + "\x1b\\");
  EXPECT_FALSE(std::filesystem::exists(p));
}

TEST_F(KittyStep, QueriesAndUnreadFilesAreAnswered) {
  const auto p = file("q.png", "abc");
  // A query for a file leaves nothing in the output; the OK goes to the program through the
  // control queue.
  EXPECT_EQ(step("x" + file_cmd("a=q,t=f,i=3", p) + "y"), "xy");
  EXPECT_EQ(writer.writes(), std::vector<std::string>{"\x1b_Gi=3;OK\x1b\\"});
  EXPECT_EQ(step(file_cmd("a=T,t=f,i=4", (dir / "missing.png").string())), "");
  EXPECT_EQ(writer.writes(), std::vector<std::string>{"\x1b_Gi=4;EBADF:not read\x1b\\"});
  EXPECT_TRUE(memory().replay(graphics.session).empty());
}

TEST_F(KittyStep, AnEmptyBudgetLeavesTheFileUnopenedAndCountsIt) {
  const std::string p = "/tmp/ombrel-" + std::to_string(::getpid()) + "-budget-tty-graphics-protocol.png";
  test::write_file(p, "abc");
  graphics.filter.budget.tokens = 0;
  // A refill with a time earlier than the last one adds nothing, so setting the last refill an
  // hour ahead keeps the budget at zero.
  graphics.filter.budget.refilled = Clock::now() + 1h;  // no refill during the test
  EXPECT_EQ(step(file_cmd("a=T,t=t,i=2", p)), "");
  EXPECT_EQ(writer.writes(), std::vector<std::string>{"\x1b_Gi=2;EBADF:not read\x1b\\"});
  EXPECT_TRUE(std::filesystem::exists(p));  // never opened, so never removed
  EXPECT_TRUE(graphics.filter.budget.last_notice.has_value());
  // The file lies outside the fixture's directory, so the test has to remove it itself.
  std::filesystem::remove(p);
}

TEST_F(KittyStep, TheSecondPictureOfAChunkUsesWhatTheFirstLeft) {
  const auto a = file("a.png", std::string(600, 'a'));
  const auto b = file("b.png", std::string(600, 'b'));
  graphics.filter.budget.tokens = 1000;
  graphics.filter.budget.refilled = Clock::now() + 1h;
  const auto out = step(file_cmd("a=T,t=f,i=1", a) + file_cmd("a=T,t=f,i=2", b));
  EXPECT_EQ(out, direct_sequences(*parse_control("a=T,i=1"), std::string(600, 'a')));
  EXPECT_EQ(writer.writes(), std::vector<std::string>{"\x1b_Gi=2;EBADF:not read\x1b\\"});
  // The first picture costs its 600 raw bytes, not the 800 of its base64 text. The 400 left are
  // too few for the second, and the refusal costs nothing.
  EXPECT_EQ(graphics.filter.budget.tokens, 400u);
  EXPECT_EQ(memory().ids(graphics.session), std::vector<std::uint32_t>{1});
}

TEST_F(KittyStep, OnlyTheLastSixteenPicturesOfAChunkAreKept) {
  std::string chunk;
  for (int i = 1; i <= 20; ++i) chunk += file_cmd("a=T,t=f,i=" + std::to_string(i), file("p" + std::to_string(i), std::string(1024, 'p')));
  std::vector<ImageAction> actions;
  for (std::size_t i = 0; i < 20; ++i) actions.emplace_back(FromRead{i});
  std::vector<std::optional<Candidate>> candidates;
  // Each picture of 1,024 bytes becomes about 1,390 bytes as a sequence, so 1,400 is close to the
  // real size and the limit of sixteen decides, not the bytes.
  for (std::uint32_t i = 1; i <= 20; ++i) candidates.push_back(Candidate{i, 1400});
  const auto flags = survival(actions, candidates);
  EXPECT_EQ(std::count(flags.begin(), flags.begin() + 4, Survival::DoesNotLast), 4);
  EXPECT_EQ(std::count(flags.begin() + 4, flags.end(), Survival::Lasts), 16);

  const auto out = step(chunk);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 5; i <= 20; ++i) expected.push_back(i);
  EXPECT_EQ(memory().ids(graphics.session), expected);
  // All twenty are shown although sixteen are kept. The length is worked out for a two-digit id,
  // 1,390 bytes, and the nine shorter ids save one byte each.
  EXPECT_EQ(out.size(), 20 * direct_length(*parse_control("a=T,i=10"), 1024) - 9 * 1);  // ids 1-9 are one digit
}

// The results are looked up by the index in FromRead: read 0 gives its Keep, while read 1 has no
// result and disappears. A Keep that would be pushed out anyway turns into a Forget of its id, so
// that an older picture under that id does not remain.
TEST(KittyLasting, KeepsThatDoNotLastBecomeForgets) {
  std::vector<ImageAction> actions{Keep{"a", 1}, FromRead{0}, Forget{3}, FromRead{1}, Keep{"b", 2}};
  std::vector<Survival> flags{Survival::DoesNotLast, Survival::Lasts, Survival::None, Survival::None, Survival::Lasts};
  std::vector<std::optional<ImageAction>> results{ImageAction(Keep{"r", 7}), std::nullopt};
  EXPECT_EQ(lasting(actions, flags, results),
            (std::vector<ImageAction>{Forget{1}, Keep{"r", 7}, Forget{3}, Keep{"b", 2}}));
  // A picture too large to keep never lasts; a ForgetAll empties the queue.
  std::vector<ImageAction> big{Keep{std::string(10, 'x'), 1}, ForgetAll{}, Keep{"y", 2}};
  EXPECT_EQ(survival(big, {}), (std::vector<Survival>{Survival::DoesNotLast, Survival::None, Survival::Lasts}));
  std::vector<std::optional<Candidate>> huge{Candidate{1, 4'194'305}};
  // For a picture from a file the length in its candidate decides, and the border is the same as
  // in ImageMemory: one byte over 4 MiB is too much.
  EXPECT_EQ(survival({FromRead{0}}, huge), std::vector<Survival>{Survival::DoesNotLast});
}

TEST(KittyAnswers, TwoHundredAnswersGoOutInTwoWrites) {
  std::vector<std::string> answers;
  // Starting at 10000 gives each id five digits, so all answers have the same 27 bytes.
  for (int i = 0; i < 200; ++i) answers.push_back("\x1b_Gi=" + std::to_string(10000 + i) + ";EBADF:not read\x1b\\");
  // An empty answer in between must add nothing to the sizes below.
  answers.insert(answers.begin() + 3, "");
  ASSERT_EQ(answers[0].size(), 27u);
  const auto writes = join_answers(answers);
  ASSERT_EQ(writes.size(), 2u);
  // 151 answers of 27 bytes make 4,077, and one more would make 4,104. The remaining 49 make
  // 1,323, so no answer is split between two writes.
  EXPECT_EQ(writes[0].size(), 4'077u);
  EXPECT_EQ(writes[1].size(), 1'323u);
}

TEST_F(KittyStep, ErrorAnswersOfOneChunkAreJoined) {
  std::string chunk;
  // Shared memory is refused by the filter, so these 200 errors need no file, and they reach the
  // queue joined in the same way as above.
  for (int i = 0; i < 200; ++i) chunk += step_apc("t=s,i=" + std::to_string(10000 + i), "AA");
  EXPECT_EQ(step(chunk), "");
  const auto writes = writer.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].size(), 4'077u);
}

TEST_F(KittyStep, AProgramsChunkedTransferThroughARealTerminalIsKept) {
  const std::string first = step_apc("a=T,i=3,m=1", std::string(3000, 'A'));
  const std::string second = step_apc("m=1", std::string(3000, 'B'));
  const std::string last = step_apc("m=0", "CCCC");
  const auto script = dir / "draw.sh";
  // printf uses its format again for each argument, so the three commands come out back to back.
  // No newline is printed, which the terminal could turn into a carriage return and a newline.
  test::write_file(script, "printf '%s' '" + first + "' '" + second + "' '" + last + "'\n", true);
  auto pty = pty::spawn(pty::PtyLaunch{"sh", {script.string()}, {}, std::nullopt, 80, 24}, test::io().get_executor());
  ASSERT_TRUE(pty) << pty.error();
  // The terminal may cut the roughly 6,000 bytes anywhere, so commands can be split between calls.
  // The one filter in graphics has to carry them over, and the loop runs until the output gives no
  // more chunks.
  const auto shown = test::run_async<std::string>([&]() -> asio::awaitable<std::string> {
    std::string all;
    while (auto chunk = co_await pty->output.receive()) all += co_await step_graphics(graphics, chunk->view(), writer.sender);
    co_return all;
  });
  EXPECT_EQ(shown, first + second + last);
  EXPECT_EQ(memory().replay(graphics.session), std::vector<std::string>{first + second + last});
}

}  // namespace
}  // namespace ombrel_runner::kitty
