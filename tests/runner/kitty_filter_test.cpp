// The terminal graphics filter: scanning across chunk borders, control data,
// transfers, file commands and the answers the runner gives itself.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "runner/graphics/kitty/filter.hpp"

namespace ombrel_runner::kitty {
namespace {

using namespace std::chrono_literals;

// Builds graphics commands as raw bytes, feeds them to a GraphicsFilter in chosen chunks at chosen
// times, and checks what comes out. Each feed returns the bytes that pass on, the actions for the
// picture memory, the answers to the program and the files to read. A filter carries state from
// one feed to the next, such as a held ESC, a half-read command or an unfinished chunked transfer,
// so the order and the times of the feeds matter. parse_control and answer are also tested on
// their own.
std::string apc(std::string_view control, std::optional<std::string_view> payload = std::nullopt) {
  std::string s = "\x1b_G";
  s += control;
  if (payload) {
    s += ';';
    s += *payload;
  }
  s += "\x1b\\";
  return s;
}

std::string ans(std::uint32_t id, std::string_view msg) {
  return "\x1b_Gi=" + std::to_string(id) + ";" + std::string(msg) + "\x1b\\";
}

std::string b64(std::string_view s) { return ombrel_config_common::base64_encode(s); }

// The abort has two parts: an empty m=0 command closes the transfer the terminal is still
// collecting, and the delete then removes the picture under its id. Both carry q=2 so that the
// terminal sends no reply that the program never asked for.
const std::string kAbort = "\x1b_Gq=2,m=0;\x1b\\";
std::string abort_delete(std::uint32_t id) { return "\x1b_Ga=d,d=I,i=" + std::to_string(id) + ",q=2\x1b\\"; }

// t0 is declared first because both filters are built from it. Times written as t0 plus something
// are then exact ages, and no test has to sleep. GoogleTest builds a new fixture for each test, so
// no held bytes leak from one test into another.
struct KittyFilter : ::testing::Test {
  Instant t0 = Clock::now();
  GraphicsFilter on{true, t0};
  GraphicsFilter off{false, t0};
};

TEST_F(KittyFilter, PlainOutputAndOtherEscapesPassUnchanged) {
  // The APC that starts with X shows that ESC and underscore alone do not make a graphics command;
  // the G must follow.
  const std::string text = "hello \x1b[31mred\x1b[0m \x1b_Xother apc\x1b\\ \x1b]0;t\x07 done";
  EXPECT_EQ(on.feed(text, t0).passed, text);
}

TEST_F(KittyFilter, HeldEscapesCompleteInTheNextChunk) {
  // A trailing ESC could begin a command, so it is held back, and it comes out in front of the
  // next chunk once the byte after it rules that out.
  auto a = on.feed("ab\x1b", t0);
  EXPECT_EQ(a.passed, "ab");
  EXPECT_EQ(on.feed("[1m", t0).passed, "\x1b[1m");

  EXPECT_EQ(on.feed("\x1b\x1b", t0).passed, "\x1b");  // first ESC at once, second held
  EXPECT_EQ(on.feed("x", t0).passed, "\x1bx");

  // Here two bytes are held, since only the third can decide. Z is not G, so all three come out
  // together.
  EXPECT_EQ(on.feed("\x1b_", t0).passed, "");
  EXPECT_EQ(on.feed("Z", t0).passed, "\x1b_Z");
  // The second ESC settles that the first two bytes were no graphics command, so they pass, but
  // that ESC may itself start one and is held in turn.
  EXPECT_EQ(on.feed("\x1b_\x1b", t0).passed, "\x1b_");
  EXPECT_EQ(on.feed("]", t0).passed, "\x1b]");
}

// Long runs are scanned in blocks: a command at every offset, between text
// that holds ESC sequences and underscores, is found wherever it falls.
TEST_F(KittyFilter, CommandsAreFoundAtEveryOffsetOfALongRun) {
  // The filler is 50 bytes long, so the offsets below walk through it four times and also cut it
  // in the middle of its escape sequences.
  const std::string filler = "snake_case \x1b[1mbold\x1b[0m under_score \x1b\x1b[2m_x_\x1b]0;t\x07";
  const std::string command = apc("a=q,i=2,q=2", "AAAA");  // answered quietly, never passed
  const std::string shown = apc("a=T,i=3", "BBBB");
  for (std::size_t before = 0; before < 200; ++before) {
    std::string head, tail;
    while (head.size() < before) head += filler;
    head.resize(before);
    if (!head.empty() && head.back() == '\x1b') head.back() = 'e';  // an ESC right before would start no APC
    while (tail.size() < 150) tail += filler;
    // A new filter for each offset keeps a failure at one offset from disturbing the next.
    GraphicsFilter f(true, t0);
    auto out = f.feed(head + command + tail + shown, t0);
    ASSERT_EQ(out.passed, head + tail + shown) << before;
    ASSERT_EQ(out.actions, (std::vector<ImageAction>{Keep{shown, 3}})) << before;
    // ESC ESC "_": the first ESC passes, the second starts the command.
    GraphicsFilter g(true, t0);
    auto twice = g.feed(head + "\x1b" + command + tail, t0);
    ASSERT_EQ(twice.passed, head + "\x1b" + tail) << before;
  }
}

TEST_F(KittyFilter, AnEscAtAChunksEndWaitsForTheNext) {
  // The length counts the ESC, so 1 means a chunk of nothing but an ESC, and 63, 64 and 65 put it
  // just before, at and just after a 64-byte border.
  for (std::size_t len : {1u, 63u, 64u, 65u, 200u}) {
    GraphicsFilter f(true, t0);
    const std::string text(len - 1, 'x');
    EXPECT_EQ(f.feed(text + "\x1b", t0).passed, text) << len;
    // The held ESC and this chunk's first bytes form one query. With q=2 it yields no answer, so
    // just the text behind it is left.
    EXPECT_EQ(f.feed("_Ga=q,i=1,q=2;AA\x1b\\" + text, t0).passed, text) << len;
  }
}

TEST_F(KittyFilter, CommandSplitOverThreeChunksIsHandledOnceAtItsEnd) {
  const std::string c = apc("a=T,i=4", "AAAA");
  // The cuts fall after the first letter of the control data and right before the semicolon, so
  // neither the control data nor the payload arrives with the command's start.
  auto a = on.feed(c.substr(0, 4), t0);
  auto b = on.feed(c.substr(4, 6), t0);
  EXPECT_EQ(a.passed + b.passed, "");
  auto d = on.feed(c.substr(10), t0);
  // Nothing passes until the terminator is seen, then the whole command passes in one piece and
  // gives a single Keep with the same bytes.
  EXPECT_EQ(d.passed, c);
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0], ImageAction(Keep{c, 4}));
}

TEST_F(KittyFilter, PicturesOffPassesTransmitsAndQueriesAndKeepsNothing) {
  const std::string t = apc("a=T,f=100,i=7", "AAAA");
  auto a = off.feed(t, t0);
  EXPECT_EQ(a.passed, t);
  EXPECT_TRUE(a.actions.empty());
  // With pictures off the filter does not answer the query itself but lets it through like any
  // other output.
  const std::string q = apc("a=q,i=7", "AAAA");
  auto b = off.feed(q, t0);
  EXPECT_EQ(b.passed, q);
  EXPECT_TRUE(b.answers.empty());
}

TEST_F(KittyFilter, QueriesAreAnsweredByTheRunnerWhenPicturesAreOn) {
  struct Case {
    const char* control;
    std::vector<std::string> answers;
  } cases[] = {
      {"a=q,i=7", {ans(7, "OK")}},
      {"a=q,i=7,q=1", {}},
      {"a=q,i=7,q=2", {}},
      {"a=q", {}},
  };
  // A query is taken out of the output even where no answer is due. One filter can serve all the
  // cases because a complete query leaves no transfer open.
  for (const auto& c : cases) {
    auto out = on.feed(apc(c.control, "AAAA"), t0);
    EXPECT_EQ(out.passed, "") << c.control;
    EXPECT_EQ(out.answers, c.answers) << c.control;
  }
}

TEST_F(KittyFilter, ChunkedTransferIsPassedAndKeptUnderItsId) {
  const std::string first = apc("a=T,i=3,m=1", "AAAA");
  const std::string second = apc("m=1", "BBBB");
  const std::string last = apc("m=0", "CCCC");
  // Chunks of a transfer pass as soon as each is complete, while the Keep waits for m=0. The id
  // stands in the first command alone, so the filter has to remember it until the end.
  auto out = on.feed(first + second, t0);
  EXPECT_EQ(out.passed, first + second);
  EXPECT_TRUE(out.actions.empty());
  EXPECT_TRUE(on.has_pending());
  // One second is well within the time a transfer may wait, so the last command still joins the
  // first two, and the kept sequence is all three joined.
  auto end = on.feed(last, t0 + 1s);
  EXPECT_EQ(end.passed, last);
  ASSERT_EQ(end.actions.size(), 1u);
  EXPECT_EQ(end.actions[0], ImageAction(Keep{first + second + last, 3}));
  EXPECT_FALSE(on.has_pending());

  // Without an id the same transfer passes and nothing is kept.
  const std::string anon = apc("a=T,m=1", "AAAA") + second + last;
  auto plain = on.feed(anon, t0 + 2s);
  EXPECT_EQ(plain.passed, anon);
  EXPECT_TRUE(plain.actions.empty());
}

TEST_F(KittyFilter, OversizedTransferIsCutOffWithTheAbortSequencesOnce) {
  const std::string payload(1'000'000, 'A');
  std::string all = apc("a=T,i=3,m=1", payload);
  // The first command is 1,000,017 bytes and each following one 1,000,009. Four make 4,000,044,
  // and a fifth would make 5,000,053.
  for (int i = 0; i < 6; ++i) all += apc("m=1", payload);
  all += apc("m=0", "AAAA");
  auto out = on.feed(all, t0);
  // Four commands fit in 4,194,304 bytes; the fifth crosses the limit.
  std::string expected = apc("a=T,i=3,m=1", payload);
  for (int i = 0; i < 3; ++i) expected += apc("m=1", payload);
  // The abort appears once. The commands after the cut, including the closing m=0, leave no trace
  // in the output, which would otherwise hold chunks without a beginning.
  expected += kAbort + abort_delete(3);
  EXPECT_EQ(out.passed.size(), expected.size());
  EXPECT_EQ(out.passed, expected);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0], ImageAction(Forget{3}));
  EXPECT_FALSE(on.has_pending());
}

TEST_F(KittyFilter, StaleTransferIsAbortedAtTheStartOfTheLateChunk) {
  on.feed(apc("a=T,i=3,m=1", "AAAA"), t0);
  // Exactly 10 s is not stale.
  auto kept = on.feed(apc("m=1", "BBBB"), t0 + 10s);
  EXPECT_EQ(kept.passed, apc("m=1", "BBBB"));
  const std::string late = apc("m=1", "CCCC");
  // This is 11 s after the last command and 21 s after the first. The abort must come before the
  // new bytes, or the terminal would add the late chunk to the old picture.
  auto out = on.feed(late, t0 + 21s);
  EXPECT_EQ(out.passed, kAbort + abort_delete(3) + late);
  ASSERT_EQ(out.actions.size(), 1u);
  EXPECT_EQ(out.actions[0], ImageAction(Forget{3}));
}

// The unfinished command is held at t0 and given up after 11 s. Its held bytes never appear, but
// what arrives later is read as ordinary output, so even the terminator passes.
TEST_F(KittyFilter, StaleCommandFallsBackToPlainOutput) {
  auto a = on.feed("\x1b_Ga=T,i=1;AA", t0);
  EXPECT_EQ(a.passed, "");
  auto b = on.feed("BB\x1b\\x", t0 + 11s);
  EXPECT_EQ(b.passed, "BB\x1b\\x");
  EXPECT_TRUE(b.actions.empty());
}

TEST_F(KittyFilter, CanOrSubInsideACommandDropsItAndThePendingTransfer) {
  for (const char* breaker : {"\x18", "\x1a"}) {
    on.feed(apc("a=T,i=5,m=1", "AAAA"), t0);
    // The breaking byte is swallowed with the half-read command, and the text after it passes. The
    // transfer opened by the earlier command cannot be completed any more, hence the abort for id
    // 5.
    auto out = on.feed(std::string("\x1b_Gm=1;BB") + breaker + "after", t0);
    EXPECT_EQ(out.passed, kAbort + abort_delete(5) + "after");
    EXPECT_FALSE(on.has_pending());
  }
}

TEST_F(KittyFilter, BrokenStringTerminatorDropsTheCommandAndRescansTheByte) {
  // Inside a command an ESC must be followed by a backslash. Here a bracket follows, so the
  // command is dropped, but the ESC and the bracket are kept as the start of a colour sequence;
  // losing them would show 31m as text.
  auto out = on.feed("\x1b_Ga=T,i=1;AA\x1b[31mx", t0);
  EXPECT_EQ(out.passed, "\x1b[31mx");
}

TEST_F(KittyFilter, BadControlDataDropsTheCommandSilently) {
  const std::string big(513, 'x');
  // In order: an item without an equals sign, a key of two letters, a negative number, an empty
  // number, a sign without digits, and 2^64, one more than 64 bits hold.
  const char* bad[] = {"a=T,x", "a=T,ab", "O=-1,a=T,i=1", "S=,a=T,i=1", "O=+,a=T,i=1", "O=18446744073709551616"};
  for (const char* control : bad) {
    auto out = on.feed(apc(control, "AAAA"), t0);
    EXPECT_EQ(out.passed, "") << control;
    EXPECT_TRUE(out.actions.empty() && out.answers.empty()) << control;
  }
  // The part before the filling is 10 characters, so the control data is 513 long and refused. One
  // character less, 512, is accepted, even with a long value under an unknown key.
  std::string control = "a=T,i=1,k=" + std::string(513 - 10, 'x');
  ASSERT_EQ(control.size(), 513u);
  EXPECT_EQ(on.feed(apc(control, "AA"), t0).passed, "");
  control.pop_back();
  EXPECT_EQ(on.feed(apc(control, "AA"), t0).passed, apc(control, "AA"));
}

TEST(KittyParseControl, KeysAndTheRestTheyLeave) {
  // The offset, size, more and medium keys are taken out of rest, and so is the empty item between
  // the two commas. Unknown keys stay in their order. The quiet value is capped at 2 in the field,
  // while rest keeps the 7 as written.
  auto c = parse_control("a=T,f=100,,i=4294967295,q=7,O=+12,S=30,m=1,t=f,x=y");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->action, 'T');
  EXPECT_EQ(c->id, 4294967295u);
  EXPECT_EQ(c->quiet, 2);
  EXPECT_EQ(c->offset, 12u);
  EXPECT_EQ(c->size, 30u);
  EXPECT_TRUE(c->more);
  EXPECT_EQ(c->medium, Medium::FileLike);
  EXPECT_EQ(c->medium_letter, 'f');
  EXPECT_EQ(c->rest, "a=T,f=100,i=4294967295,q=7,x=y");

  // 4294967296 is 2^32 and does not fit an id. Unlike a bad offset or size, a bad id leaves the
  // command valid but without an id, and a later bad value also cancels an earlier good one.
  EXPECT_EQ(parse_control("i=4294967296")->id, std::nullopt);
  EXPECT_EQ(parse_control("i=5,i=x")->id, std::nullopt);
  EXPECT_EQ(parse_control("q=x")->quiet, 0);
  EXPECT_FALSE(parse_control("m=2")->more);
  // Two different media contradict each other and give Unknown, whatever their order, while the
  // same letter twice is fine.
  EXPECT_EQ(parse_control("t=d,t=f")->medium, Medium::Unknown);
  EXPECT_EQ(parse_control("t=f,t=t")->medium, Medium::Unknown);
  EXPECT_EQ(parse_control("t=t,t=t")->medium_letter, 't');
  EXPECT_EQ(parse_control("t=dd")->medium, Medium::Unknown);
  EXPECT_EQ(parse_control("a=")->action, std::nullopt);
}

TEST_F(KittyFilter, DeletesPassOnAndForget) {
  // A delete without d counts as deleting all. One by id but without an id, or one by placement,
  // passes on and leaves the kept pictures alone.
  struct Case {
    const char* control;
    std::vector<ImageAction> actions;
  } cases[] = {
      {"a=d,d=a", {ForgetAll{}}},
      {"a=d", {ForgetAll{}}},
      {"a=d,d=A", {ForgetAll{}}},
      {"a=d,d=i,i=9", {Forget{9}}},
      {"a=d,d=I,i=9", {Forget{9}}},
      {"a=d,d=i", {}},
      {"a=d,d=p", {}},
  };
  for (const auto& c : cases) {
    auto out = on.feed(apc(c.control), t0);
    EXPECT_EQ(out.passed, apc(c.control)) << c.control;
    EXPECT_EQ(out.actions, c.actions) << c.control;
  }
}

TEST_F(KittyFilter, FileCommandsBecomeReadsAtTheirPlace) {
  auto out = on.feed("ab" + apc("a=T,t=f,i=1,S=10,O=2", b64("/tmp/p.png")) + "cd", t0);
  EXPECT_EQ(out.passed, "abcd");
  ASSERT_EQ(out.reads.size(), 1u);
  // The position counts bytes of passed, not of the input: the command is cut out, and 2 is where
  // its picture belongs, between ab and cd.
  EXPECT_EQ(out.reads[0].position, 2u);
  EXPECT_EQ(out.reads[0].path, "/tmp/p.png");
  EXPECT_EQ(out.reads[0].letter, 'f');
  EXPECT_FALSE(out.reads[0].query);
  EXPECT_EQ(out.reads[0].command.rest, "a=T,i=1");
  EXPECT_EQ(out.reads[0].command.offset, 2u);
  EXPECT_EQ(out.reads[0].command.size, 10u);
  // FromRead holds the index of the read, not a picture, which keeps its place among the other
  // actions until the file has been read.
  EXPECT_EQ(out.actions, std::vector<ImageAction>{FromRead{0}});

  // The second command shows that a missing action is accepted and that one padding sign too many
  // at the end does no harm.
  auto two = on.feed(apc("a=q,t=t,i=2", b64("/a")) + apc("t=f", b64("/b") + "="), t0);
  ASSERT_EQ(two.reads.size(), 2u);
  EXPECT_TRUE(two.reads[0].query);
  EXPECT_EQ(two.reads[0].letter, 't');
  EXPECT_EQ(two.actions, (std::vector<ImageAction>{FromRead{0}, FromRead{1}}));
  // Pictures off reads files too.
  EXPECT_EQ(off.feed(apc("a=T,t=f,i=1", b64("/x")), t0).reads.size(), 1u);
}

// The case of stray bits rests on L3g, which is /x without padding. Changing g to h alters just
// the last two bits, which belong to no decoded byte, and the path is still refused.
TEST_F(KittyFilter, RefusedFileCommandsGetTheErrorAnswer) {
  struct Case {
    std::string control, payload;
  } cases[] = {
      {"t=s,i=4", b64("/dev/shm/x")},            // shared memory
      {"t=f,i=4", b64("relative/path.png")},     // not absolute
      {"t=f,i=4", "L3=g"},                        // padding inside
      {"t=f,i=4", "L3h"},                         // stray trailing bits
      {"t=f,i=4", "L3g*"},                        // outside the alphabet
      {"t=f,i=4", ""},                            // empty
      {"t=f,i=4,m=1", b64("/x")},                 // chunked
      {"t=f,i=4,a=p", b64("/x")},                 // another action
      {"t=x,i=4", b64("/x")},                     // unknown medium
      {"t=f,i=4", b64("/\xff\xfe")},              // not UTF-8
  };
  for (const auto& c : cases) {
    auto out = on.feed(apc(c.control, c.payload), t0);
    EXPECT_EQ(out.passed, "") << c.control << " " << c.payload;
    EXPECT_TRUE(out.reads.empty()) << c.payload;
    EXPECT_EQ(out.answers, std::vector<std::string>{ans(4, "EBADF:not read")}) << c.control << " " << c.payload;
  }
  // Without a semicolon, and quiet 2: dropped without an answer.
  EXPECT_EQ(on.feed(apc("t=f,i=4"), t0).answers, std::vector<std::string>{ans(4, "EBADF:not read")});
  EXPECT_TRUE(on.feed(apc("t=s,i=4,q=2", b64("/x")), t0).answers.empty());
  // Quiet 1 holds back an OK but not an error, so this refusal is still answered.
  EXPECT_EQ(on.feed(apc("t=s,i=4,q=1", b64("/x")), t0).answers.size(), 1u);
}

// Without an id there is no answer at all, whatever the message. With one, quiet 1 drops OK alone
// and quiet 2 drops errors too.
TEST(KittyAnswer, OnlyWhenAskedFor) {
  GraphicsCommand c;
  EXPECT_EQ(answer(c, "OK"), std::nullopt);
  c.id = 12;
  EXPECT_EQ(answer(c, "OK"), "\x1b_Gi=12;OK\x1b\\");
  c.quiet = 1;
  EXPECT_EQ(answer(c, "OK"), std::nullopt);
  EXPECT_EQ(answer(c, "EBADF:not read"), "\x1b_Gi=12;EBADF:not read\x1b\\");
  c.quiet = 2;
  EXPECT_EQ(answer(c, "EBADF:not read"), std::nullopt);
}

TEST_F(KittyFilter, OversizedCommandIsSkippedToItsEnd) {
  // With its 11 leading bytes the command goes past the ceiling within this first chunk. The
  // filter then has to go on skipping in the next one, or the last 100 letters would appear as
  // text.
  std::string huge = "\x1b_Ga=T,i=2;" + std::string(kCommandCeiling, 'A');
  auto a = on.feed(huge, t0);
  auto b = on.feed(std::string(100, 'A') + "\x1b\\tail", t0);
  EXPECT_EQ(a.passed + b.passed, "tail");
  EXPECT_TRUE(b.actions.empty());
}

}  // namespace
}  // namespace ombrel_runner::kitty
