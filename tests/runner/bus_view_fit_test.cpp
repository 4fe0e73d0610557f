// The bus view cut to one frame: what goes first, that each list keeps its
// order, and that the cut view is the largest that fits, measured against
// the view's own writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proto/event.hpp"
#include "proto/frame.hpp"
#include "proto/reply.hpp"
#include "runner/bus/view_fit.hpp"

namespace ombrel_runner::bus {
namespace {

using ombrel_proto::BusAsk;
using ombrel_proto::BusMailbox;
using ombrel_proto::BusProvider;
using ombrel_proto::BusState;

std::size_t size_of(const BusState& s) {
  std::string text;
  return ombrel_proto::write_bus_state(text, s);
}

BusMailbox mailbox(std::string id, std::optional<std::uint64_t> offline_since) {
  BusMailbox m;
  m.id = std::move(id);
  m.name = "agent " + m.id;
  m.kind = "claude";
  m.offline_since_ms = offline_since;
  if (offline_since) m.expires_at_ms = *offline_since + 86'400'000;
  return m;
}

BusAsk ask(std::string id, std::size_t text) {
  BusAsk a;
  a.ask_id = std::move(id);
  a.from = "mb-aaaaaa";
  a.from_name = "asker";
  a.what = BusAsk::Message{"mb-bbbbbb", "reader", std::string(text, 'q'), false, false};
  return a;
}

BusProvider provider(std::string name) {
  BusProvider p;
  p.id = "pv-" + name;
  p.name = std::move(name);
  p.description = "a provider";
  p.max_per_hour = 60;
  return p;
}

// The ids left in a view, list by list.
std::string ids(const BusState& s) {
  std::string out;
  for (const auto& m : s.mailboxes) out += m.id + " ";
  out += "|";
  for (const auto& a : s.asks) out += " " + a.ask_id;
  out += " |";
  for (const auto& p : s.providers) out += " " + p.id;
  return out;
}

// Two online and two offline mailboxes (mb-old went offline first, though
// listed after mb-new), three questions and two providers, of unequal sizes.
BusState full_view() {
  BusState s;
  s.mailboxes = {mailbox("mb-on1", {}), mailbox("mb-new", 3'000), mailbox("mb-on2", {}), mailbox("mb-old", 1'000)};
  s.asks = {ask("m-1", 900), ask("m-2", 20), ask("m-3", 400)};
  s.queue_max = 5;
  s.providers = {provider("alpha"), provider("beta")};
  return s;
}

TEST(BusViewFit, EntriesLeaveInTheirOrderAndTheRestIsTheLargestThatFits) {
  // What each further step leaves out, as the view goes.
  const std::vector<std::string> leaving = {"mb-old", "mb-new", "m-3", "m-2", "m-1",
                                            "pv-beta", "pv-alpha", "mb-on2", "mb-on1"};
  BusState expected = full_view();
  for (std::size_t step = 0; step <= leaving.size(); ++step) {
    const std::size_t room = size_of(expected);
    // At its own size the view stays; one byte less takes the next entry
    // (and perhaps more), never fewer.
    BusState at_room = full_view();
    const LeftOut left = fit_view(at_room, room);
    EXPECT_EQ(ids(at_room), ids(expected)) << "room " << room;
    EXPECT_EQ(left.mailboxes + left.asks + left.providers, step) << "room " << room;
    EXPECT_EQ(size_of(at_room), room);
    if (step < leaving.size()) {
      BusState tighter = full_view();
      fit_view(tighter, room - 1);
      EXPECT_LT(size_of(tighter), room);
      EXPECT_EQ(ids(tighter).find(leaving[step]), std::string::npos) << ids(tighter);
    }
    if (step == leaving.size()) break;
    const std::string& id = leaving[step];
    std::erase_if(expected.mailboxes, [&](const BusMailbox& m) { return m.id == id; });
    std::erase_if(expected.asks, [&](const BusAsk& a) { return a.ask_id == id; });
    std::erase_if(expected.providers, [&](const BusProvider& p) { return p.id == id; });
  }
  EXPECT_EQ(ids(expected), "| |");
}

TEST(BusViewFit, AViewThatFitsIsLeftAsItIs) {
  BusState s = full_view();
  EXPECT_FALSE(fit_view(s).any());
  EXPECT_EQ(s, full_view());
}

// The room holds the view in the event and in the list's reply with the
// longest id, each behind its kind byte, to the last byte.
TEST(BusViewFit, TheRoomFitsTheEventAndTheReply) {
  BusState s;
  s.queue_max = 5;
  s.asks.push_back(ask("m-1", 0));
  const std::size_t fill = view_room() - size_of(s);
  s.asks[0] = ask("m-1", fill);
  ASSERT_EQ(size_of(s), view_room());
  const std::size_t event = 1 + ombrel_proto::event_text(ombrel_proto::Event::BusState{s}).size();
  const ombrel_proto::Reply reply = ombrel_proto::Reply::Bus{UINT64_MAX, s, {}};
  const std::size_t answer = 1 + ombrel_proto::reply_text(reply).size();
  EXPECT_LE(event, ombrel_proto::FRAME_MAX);
  EXPECT_EQ(std::max(event, answer), ombrel_proto::FRAME_MAX);
}

// The bus's worst case: fifty questions of 8 KiB each whose text is all
// escapes, behind a day of offline mailboxes.
TEST(BusViewFit, TheLargestViewsFit) {
  BusState s;
  s.queue_max = 5;
  for (int i = 0; i < 400; ++i) s.mailboxes.push_back(mailbox(fmt::format("mb-{:06}", i), 1'000 + i % 7));
  for (int i = 0; i < 50; ++i) {
    s.asks.push_back(ask(fmt::format("m-{:02}", i), 0));
    std::get<BusAsk::Message>(s.asks.back().what).text = std::string(8192, '\x01');
  }
  for (int i = 0; i < 32; ++i) s.providers.push_back(provider(fmt::format("p{:02}", i)));
  ASSERT_GT(size_of(s), 10 * ombrel_proto::FRAME_MAX);
  const LeftOut left = fit_view(s);
  EXPECT_LE(size_of(s), view_room());
  // Every offline mailbox went before the first question; the questions
  // left are the first asked.
  EXPECT_EQ(left.mailboxes, 400u);
  EXPECT_TRUE(s.mailboxes.empty());
  ASSERT_FALSE(s.asks.empty());
  for (std::size_t i = 0; i < s.asks.size(); ++i) EXPECT_EQ(s.asks[i].ask_id, fmt::format("m-{:02}", i));
  EXPECT_EQ(s.providers.size(), 32u);
}

}  // namespace
}  // namespace ombrel_runner::bus
