// The pieces of a session's output road: ring, coalescer, query filter,
// typed input, OSC scanner and reply writes.
#include <gtest/gtest.h>

#include <cstring>

#include "runner/session/ring.hpp"
#include "runner/session/query.hpp"
#include "runner/session/session.hpp"
#include "runner/session/typed.hpp"
#include "runner/session/sync_frame.hpp"

namespace ombrel_runner {
namespace {

// Each '^' becomes the ESC byte, so these inputs cannot hold a literal caret; other bytes, "\a"
// and "\x01" included, go through unchanged.
std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '^' ? '\x1b' : c;
  return out;
}

// --- ring ------------------------------------------------------------------

TEST(Ring, NumbersFromOneAndEvictsOldest) {
  ring::RingBuffer r(100);
  // On an empty ring both are 1: base_seq is the oldest number still kept, next_seq the number the
  // next push will return.
  EXPECT_EQ(r.base_seq(), 1u);
  EXPECT_EQ(r.next_seq(), 1u);
  EXPECT_EQ(r.push(Chunk(std::string(40, 'a'))), 1u);
  EXPECT_EQ(r.push(Chunk(std::string(40, 'b'))), 2u);
  EXPECT_EQ(r.push(Chunk(std::string(40, 'c'))), 3u);  // 120 > 100: the first goes
  EXPECT_EQ(r.base_seq(), 2u);
  EXPECT_EQ(r.total(), 80u);
  // Eviction stops at the newest chunk. Chunks 2 and 3 go, and 4 stays although its 500 bytes
  // exceed the budget of 100 by themselves.
  EXPECT_EQ(r.push(Chunk(std::string(500, 'd'))), 4u);  // alone over budget: kept alone
  EXPECT_EQ(r.count(), 1u);
  // The total would be 501, still over 100, and chunk 4 is no longer the newest. Numbers are not
  // reused after eviction, so the base moves to 5.
  EXPECT_EQ(r.push(Chunk(std::string(1, 'e'))), 5u);  // evicts the big one
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(r.base_seq(), 5u);
}

TEST(Ring, ReplaySince) {
  ring::RingBuffer r;
  for (int i = 0; i < 5; ++i) r.push(Chunk(std::string(1, static_cast<char>('a' + i))));
  struct Case {
    std::uint64_t since;
    std::vector<std::uint64_t> seqs;
  };
  // The bound is inclusive: since 3 returns 3, 4 and 5. A value below the oldest number returns
  // everything kept, and 6, one past the newest, returns nothing.
  for (const auto& c : {Case{0, {1, 2, 3, 4, 5}}, Case{3, {3, 4, 5}}, Case{5, {5}}, Case{6, {}}}) {
    std::vector<std::uint64_t> got;
    for (auto& [seq, chunk] : r.replay_since(c.since)) got.push_back(seq);
    EXPECT_EQ(got, c.seqs) << c.since;
  }
  ring::RingBuffer empty;
  EXPECT_TRUE(empty.replay_since(0).empty());
}

TEST(Ring, FloodKeepsTheBudget) {
  ring::RingBuffer r;
  // Ten million bytes go in, so the check means something only while kRingBudget is below that.
  for (int i = 0; i < 10000; ++i) r.push(Chunk(std::string(1000, 'x')));
  EXPECT_LE(r.total(), ring::kRingBudget);
}

// --- coalescer -------------------------------------------------------------

std::vector<std::string> feed(sync_frame::SyncCoalescer& c, std::string_view bytes) {
  // A call yields at most one piece, so the vector has zero or one element, and an empty one means
  // the bytes were held. The text is copied out of the piece.
  std::vector<std::string> out;
  if (auto p = c.feed(bytes)) out.emplace_back(p->view());
  return out;
}

TEST(SyncFrame, PlainOutputPassesChunkByChunk) {
  sync_frame::SyncCoalescer c;
  EXPECT_EQ(feed(c, "hello"), (std::vector<std::string>{"hello"}));
  // ESC [ ? 2 0 could be the start of a ?2026 marker, so it waits for the next chunk while the "x"
  // before it goes on.
  EXPECT_EQ(feed(c, esc("x^[?20")), (std::vector<std::string>{"x"}));  // 5 bytes kept back
  // The "y" rules the marker out, and the five waiting bytes come out in front of it, in their
  // original order.
  EXPECT_EQ(feed(c, "y"), (std::vector<std::string>{esc("^[?20y")}));
}

TEST(SyncFrame, FrameInThreePiecesIsOnePieceWithBothMarkers) {
  sync_frame::SyncCoalescer c;
  // The frame is 8 + 3 + 8 bytes. The cut at 4 falls inside the begin marker, and the cut at 11
  // falls right before the end marker, so both a split marker and a split frame are covered.
  const std::string frame = esc("^[?2026hABC^[?2026l");
  EXPECT_TRUE(feed(c, frame.substr(0, 4)).empty());
  EXPECT_TRUE(feed(c, frame.substr(4, 7)).empty());
  EXPECT_TRUE(feed(c, frame.substr(11)).empty());  // complete, held
  // A completed frame is not released at once; the deadline bounds how long it may wait for more
  // output to join it.
  EXPECT_TRUE(c.hold_deadline().has_value());
  EXPECT_TRUE(feed(c, "after").empty());  // joins the held frame
  auto held = c.take_held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->view(), frame + "after");
}

TEST(SyncFrame, NextFrameReleasesTheHeldRun) {
  sync_frame::SyncCoalescer c;
  const std::string a = esc("^[?2026hA^[?2026l"), b = esc("^[?2026hB^[?2026l");
  EXPECT_TRUE(feed(c, a + "x").empty());
  // The begin marker of b ends the run a + "x". Then b, complete too, becomes the held frame, and
  // it takes the flush to bring it out.
  EXPECT_EQ(feed(c, b), (std::vector<std::string>{a + "x"}));
  EXPECT_EQ(c.flush()->view(), b);
}

TEST(SyncFrame, FramesCompletedInOneFeedGoOnAsOnePiece) {
  sync_frame::SyncCoalescer c;
  const std::string a = esc("^[?2026hA^[?2026l"), b = esc("^[?2026hB^[?2026l"), d = esc("^[?2026hD^[?2026l");
  // Each new frame releases what was held before it, but one feed returns one piece, so the
  // releases are joined. The last frame, d, has no successor yet and stays held.
  EXPECT_EQ(feed(c, "pre" + a + "x" + b + d), (std::vector<std::string>{"pre" + a + "x" + b}));
  EXPECT_EQ(c.flush()->view(), d);
}

TEST(SyncFrame, BeginMarkerAtTheStartChangesOnlyTheState) {
  sync_frame::SyncCoalescer c;
  // There is no text before the marker, so the result is no piece at all rather than an empty one.
  EXPECT_TRUE(feed(c, esc("^[?2026h")).empty());
  EXPECT_TRUE(c.inside());
}

TEST(SyncFrame, UnendedFrameOverTheLimitPassesWhole) {
  sync_frame::SyncCoalescer c;
  // The begin marker adds 8 bytes to kMaxPending, so the whole is just over the limit. The first
  // 300000 bytes must stay below it for the empty result that follows.
  std::string big = esc("^[?2026h") + std::string(sync_frame::kMaxPending, 'x');
  auto out = feed(c, big.substr(0, 300000));
  EXPECT_TRUE(out.empty());
  out = feed(c, big.substr(300000));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], big);
  // Giving up on the frame also leaves the inside state. The late end marker then belongs to no
  // frame and passes as plain output instead of completing something.
  EXPECT_FALSE(c.inside());
  EXPECT_EQ(feed(c, esc("^[?2026ly")), (std::vector<std::string>{esc("^[?2026ly")}));
}

TEST(SyncFrame, FlushPassesAPartialFrame) {
  sync_frame::SyncCoalescer c;
  EXPECT_TRUE(feed(c, esc("^[?2026hpart")).empty());
  EXPECT_EQ(c.flush()->view(), esc("^[?2026hpart"));
  // The first flush emptied the coalescer, so a second one has nothing to give.
  EXPECT_FALSE(c.flush());
}

TEST(SyncFrame, MarkersSplitAtEveryByte) {
  const std::string stream = esc("a^[?2026hFRAME^[?2026lb");
  // Both ends are included, so an empty first or second part is fed too. How the pieces are
  // divided depends on the cut, so the joined text is compared: no byte may be lost, doubled or
  // moved.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    sync_frame::SyncCoalescer c;
    std::string got;
    for (auto& p : feed(c, stream.substr(0, cut))) got += p;
    for (auto& p : feed(c, stream.substr(cut))) got += p;
    if (auto rest = c.flush()) got += rest->view();
    EXPECT_EQ(got, stream) << cut;
  }
}

// Plain output passes as pieces of the chunk itself; output with markers
// passes as the copying feed passes it.
TEST(SyncFrame, ChunkFeedSharesPlainOutputAndAgreesWithTheCopyingFeed) {
  // In order: no marker, a possible marker left unfinished, a whole frame between plain bytes, and
  // a frame that never ends.
  const std::vector<std::string> streams = {"hello", esc("x^[?20"), esc("a^[?2026hFRAME^[?2026lb"), esc("^[?2026hAB")};
  for (const auto& stream : streams) {
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
      sync_frame::SyncCoalescer by_chunk, by_view;
      std::string got, want;
      for (const auto& part : {stream.substr(0, cut), stream.substr(cut)}) {
        // The four dashes are room in front and lie outside the view. If the chunk feed took them
        // for output, got would differ from want.
        const Chunk chunk = Chunk::with_room(std::string(4, '-') + part, 4);
        if (auto p = by_chunk.feed(chunk)) got += p->view();
        if (auto p = by_view.feed(std::string_view(part))) want += p->view();
      }
      if (auto rest = by_chunk.flush()) got += rest->view();
      if (auto rest = by_view.flush()) want += rest->view();
      EXPECT_EQ(got, want) << stream << " cut " << cut;
    }
  }
  sync_frame::SyncCoalescer c;
  const Chunk plain = Chunk::with_room("----plain", 4);
  const auto piece = c.feed(plain);
  ASSERT_TRUE(piece);
  // Equal text would also be true of a copy, so this asks whether the piece shares the bytes of
  // the chunk.
  EXPECT_TRUE(piece->same_bytes(plain));
}

// --- chunks ----------------------------------------------------------------

// The room in front of a read chunk takes one header, for the piece that
// starts right after it; every other piece is copied.
TEST(Chunk, RoomInFrontIsClaimedOnceByThePieceRightAfterIt) {
  Chunk read = Chunk::with_room("HHHabcdef", 3);
  EXPECT_EQ(read.view(), "abcdef");
  // tail(2) skips two bytes and gives "cdef", which begins two bytes after the room. A header
  // written there would not touch the piece.
  Chunk second = read.tail(2);
  EXPECT_EQ(second.claim_front(3), nullptr);  // not right after the room
  Chunk first = read.head(4);
  EXPECT_EQ(first.view(), "abcd");
  EXPECT_EQ(first.claim_front(4), nullptr);  // the room is too small
  // The refusal of 4 bytes did not use up the room, so a claim that fits its 3 bytes still
  // succeeds.
  char* front = first.claim_front(3);
  ASSERT_NE(front, nullptr);
  std::memcpy(front, "xyz", 3);
  // with_front(3) moves the start of the view back over the claimed bytes, so header and payload
  // read as one run.
  EXPECT_EQ(first.with_front(3).view(), "xyzabcd");
  // This chunk also starts right after the room, but the claim belongs to the shared buffer. A
  // second header would overwrite the first.
  EXPECT_EQ(read.claim_front(3), nullptr);  // claimed already
  EXPECT_EQ(read.view(), "abcdef");
  EXPECT_EQ(second.view(), "cdef");
  Chunk plain("abc");
  EXPECT_EQ(plain.claim_front(0), nullptr);  // no room at all
}

// --- query filter ----------------------------------------------------------

TEST(Query, AnswersTheFlagQuery) {
  // The vectors run in step: feeding chunks[i] must pass passed[i] and give answers[i] replies.
  // Both need an entry for each chunk, since the loop indexes them by it.
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> passed;
    std::vector<std::size_t> answers;
  };
  // ESC [ ? u is the query; it is removed from the output and answered. In the third case ESC [
  // waits at the end of the first chunk, "?25h" shows it is no query, and the second call passes
  // the whole sequence.
  const Case cases[] = {
      {{esc("a^[?ub")}, {"ab"}, {1}},
      {{esc("x^"), esc("[?uy")}, {"x", "y"}, {0, 1}},
      {{esc("^["), esc("?25h")}, {"", esc("^[?25h")}, {0, 0}},
      {{esc("^[?u^[?u")}, {""}, {2}},
      {{esc("^[?")}, {""}, {0}},  // held back, never passed on
  };
  for (const auto& c : cases) {
    query::QueryFilter f;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      auto r = f.feed(c.chunks[i]);
      EXPECT_EQ(r.passed, c.passed[i]);
      EXPECT_EQ(r.answers.size(), c.answers[i]);
      for (auto a : r.answers) EXPECT_EQ(a, esc("^[?0u"));
    }
  }
}

TEST(Query, QuerySplitAtEveryByte) {
  const std::string stream = esc("a^[?ub");
  // With the cut at 3, "a" passes first while ESC [ waits, and the second call gives "b" and the
  // answer. Sums over both calls hold for each cut.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    query::QueryFilter f;
    auto r1 = f.feed(stream.substr(0, cut));
    auto r2 = f.feed(stream.substr(cut));
    EXPECT_EQ(r1.passed + r2.passed, "ab") << cut;
    EXPECT_EQ(r1.answers.size() + r2.answers.size(), 1u) << cut;
  }
}

// A chunk passes whole exactly when feeding it passes it unchanged,
// answering and holding nothing.
TEST(Query, PassesWholeAgreesWithFeed) {
  const std::string cases[] = {"", "plain", esc("a^[?ub"), esc("x^"), esc("x^["), esc("x^[?"), esc("^[?25h"),
                               esc("^[[?u"), esc("a^[?0u")};
  // The second round starts with ESC [ already held. Then even "plain" does not pass whole,
  // because it comes out with those two bytes in front.
  for (const auto& held : {std::string(), esc("^[")}) {
    for (const auto& chunk : cases) {
      query::QueryFilter f;
      if (!held.empty()) f.feed(held);
      // This must be asked before feed, which changes the held bytes the answer depends on.
      const bool whole = f.passes_whole(chunk);
      auto r = f.feed(chunk);
      EXPECT_EQ(whole, r.passed == chunk && r.answers.empty() && f.held().empty()) << held.size() << " " << chunk;
    }
  }
}

// --- typed input -----------------------------------------------------------

TEST(Typed, RepliesAreNotTyping) {
  struct Case {
    std::string input;
    bool typed;
  };
  // Input counts as replies only if all of it is made of them; one stray byte, like the last "x"
  // or "q", makes it typing. ESC [ 1 ; 5 R is also a terminal's Ctrl+F3, so it counts as typed,
  // while 1;17 is read as a cursor position. Mouse code 35 is 32 for motion plus 3 for no button;
  // the legacy form adds 32, giving 'C', and a space is button 0.
  const Case cases[] = {
      {"", false},
      {esc("^"), true},
      {"a", true},
      {esc("^[12;40R"), false},
      {esc("^[1;5R"), true},
      {esc("^[1;17R"), false},
      {esc("^[?62;22c"), false},
      {esc("^[>1;10;0c"), false},
      {esc("^[=1c"), true},
      {esc("^[I"), false},
      {esc("^[O"), false},
      {esc("^[1I"), true},
      {esc("^[?1004;1$y"), false},
      {esc("^[<35;10;5M"), false},
      {esc("^[<0;10;5M"), true},
      {esc("^[<M"), true},
      {esc("^]11;rgb:0/0/0\a^]10;rgb:f/f/f^\\"), false},
      {esc("^]11;rgb:0/0/0\a^]10;rgb:f/f/f^\\x"), true},
      {esc("^Pabc^x"), true},
      {esc("^[0n^[8;24;80t"), false},
      {esc("^[0nq"), true},
      {esc("^[MC!!"), false},  // legacy motion report, no button
      {esc("^[M !!"), true},   // a click
  };
  for (const auto& c : cases) EXPECT_EQ(typed::by_the_user(c.input), c.typed) << c.input;
}

// --- OSC scanner and replies -----------------------------------------------

std::vector<session::OscScanner::Signal> scan(std::vector<std::string> chunks) {
  // One scanner takes all the chunks, so a sequence begun in one can end in the next.
  session::OscScanner s;
  std::vector<session::OscScanner::Signal> out;
  for (auto& c : chunks) s.scan(c, out);
  return out;
}

TEST(OscScan, TitlesNotificationsAndBells) {
  using K = session::OscScanner::Signal::Kind;
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::pair<K, std::string>> signals;
  };
  // Numbers 0 and 2 set the title, 1 gives no signal, and 9, 99 and 777 notify with all that
  // follows the first semicolon. A BEL that ends a sequence does not ring. The 0x01 inside a title
  // is dropped; its literal is split because "\x01b" would read as one hex escape.
  const Case cases[] = {
      {{esc("^]0;a\a")}, {{K::Title, "a"}}},
      {{esc("^]0;a^\\")}, {{K::Title, "a"}}},
      {{esc("^]1;a\a")}, {}},
      {{esc("^]0\a")}, {}},  // a BEL in the number part: no bell
      {{esc("^]2;T"), esc("itle\a")}, {{K::Title, "Title"}}},
      {{esc("^]9;hi\a^]99;x;y\a^]777;notify;a;b\a")},
       {{K::Notify, "hi"}, {K::Notify, "x;y"}, {K::Notify, "notify;a;b"}}},
      {{"\a"}, {{K::Bell, ""}}},
      {{esc("^]2;a\x01" "b\a")}, {{K::Title, "ab"}}},
      // Plain text around them, longer than any stride of the skip.
      {{std::string(40, 'x') + "\a" + std::string(70, 'y') + esc("^]0;t\a") + "z\az"},
       {{K::Bell, ""}, {K::Title, "t"}, {K::Bell, ""}}},
      {{"ab\acd", esc("ef^[[1mgh\a")}, {{K::Bell, ""}, {K::Bell, ""}}},
  };
  for (const auto& c : cases) {
    auto got = scan(c.chunks);
    // The loop indexes both lists by the size of got, so unequal lengths must stop the test here.
    ASSERT_EQ(got.size(), c.signals.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, c.signals[i].first);
      EXPECT_EQ(got[i].text, c.signals[i].second);
    }
  }
}

TEST(OscScan, PayloadIsCutAt512) {
  // The excess 88 bytes are dropped, and the title is still reported when its BEL arrives.
  auto got = scan({esc("^]2;") + std::string(600, 'x') + "\a"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text.size(), 512u);
}

TEST(OscScan, SplitAtEveryByte) {
  const std::string stream = esc("^]2;T\a");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    auto got = scan({stream.substr(0, cut), stream.substr(cut)});
    // With the cut at 5 the second chunk is a lone BEL. It must end the title; a scanner that
    // forgot its state would report a bell and no title.
    ASSERT_EQ(got.size(), 1u) << cut;
    EXPECT_EQ(got[0].text, "T");
  }
}

TEST(OscScan, ProbeStopsAtAnUnterminatedSequence) {
  // The third sequence has no terminator, so it is not reported, while the two before it are, each
  // with the ending it used.
  auto got = session::probe_osc(esc("^]52;c;abc\a^]2;t^\\^]8;;x"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].osc, "52");
  EXPECT_EQ(got[0].term, "BEL");
  EXPECT_EQ(got[1].osc, "2");
  EXPECT_EQ(got[1].term, "ST");
}

TEST(ReplyWrites, GatheredUpTo4096Bytes) {
  std::string a(3000, 'a'), b(2000, 'b'), c(10, 'c');
  // 3000 + 2000 would pass 4096, so b starts a new write, and c joins it for 2010 bytes. The empty
  // reply makes no write of its own.
  auto writes = session::gather_replies({a, "", b, c});
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], a);
  EXPECT_EQ(writes[1], b + c);
}

TEST(Sizes, Clamped) {
  // A zero in either dimension is raised to 1, and 2000 is lowered to 1000; a value within range
  // is kept.
  EXPECT_EQ(session::clamp_size({0, 0}), (session::Size{1, 1}));
  EXPECT_EQ(session::clamp_size({2000, 5}), (session::Size{1000, 5}));
}

}  // namespace
}  // namespace ombrel_runner
