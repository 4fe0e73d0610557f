// Questions to the user about sessions (start, end), their expiry and the
// shape clients see, and the user's log with its changed entries.
#include <gtest/gtest.h>

#include "bus_model_support.hpp"
#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/user_log.hpp"

namespace bus_model_test {
namespace {

using ombrel_proto::BusAsk;
using ombrel_proto::BusMessage;
using ombrel_proto::BusMessageStatus;
using model::AskEnd;

constexpr std::uint64_t kAsksT = 5'000'000;

TEST(BusAsks, LimitsLifeAndWireShape) {
  Registry r = model::new_registry();
  r.mailboxes = {online("mb-a", 1), offline("mb-gone", 1)};
  r.mailboxes[0].name = "alpha";
  EXPECT_TRUE(model::ask_spawn(r, "mb-a", "claude", "/w\x1b[2J\u202e", "because\n\u2066x", kAsksT, "a-1"));
  EXPECT_EQ(model::ask_end(r, "mb-a", "done", kAsksT, "a-2"), AskEnd::Stored);
  EXPECT_EQ(model::ask_end(r, "mb-gone", "done", kAsksT, "a-3"), AskEnd::NoLiveSession);
  EXPECT_EQ(model::ask_end(r, "mb-none", "done", kAsksT, "a-3"), AskEnd::NoLiveSession);
  r.asks.push_back(model::Ask{"m-1", "pv-x", kAsksT, {model::AskWhat::Message{"mb-a", "hello", {}, BusLevel::hi, true}}});

  // The stored question keeps the agent's text; the view escapes controls.
  const auto spawn = model::ask_wire(r, r.asks[0]);
  EXPECT_EQ(spawn.from_name, "alpha");
  EXPECT_EQ(spawn.expires_at_ms, kAsksT + 300'000);
  const auto& s = std::get<BusAsk::Spawn>(spawn.what);
  EXPECT_EQ(s.cwd, "/w\\u{1b}[2J\\u{202e}");
  EXPECT_EQ(s.why, "because\\u{a}\\u{2066}x");
  EXPECT_EQ(std::get<model::AskWhat::Spawn>(r.asks[0].what.value).cwd, "/w\x1b[2J\u202e");
  EXPECT_EQ(std::get<BusAsk::EndSession>(model::ask_wire(r, r.asks[1]).what).session_id, sid(1));
  const auto message = model::ask_wire(r, r.asks[2]);
  EXPECT_EQ(message.from_name, "pv-x");
  EXPECT_EQ(std::get<BusAsk::Message>(message.what), (BusAsk::Message{"mb-a", "alpha", "hello", true, true}));
  // A message's text is the agent's own words too: escaped the same way.
  r.asks.push_back(
      model::Ask{"m-2", "mb-a", kAsksT, {model::AskWhat::Message{"mb-a", "ok\u202e\x1b[8mrm -rf ~\n\u2067", {}, BusLevel::norm, false}}});
  EXPECT_EQ(std::get<BusAsk::Message>(model::ask_wire(r, r.asks[3]).what).text,
            "ok\\u{202e}\\u{1b}[8mrm -rf ~\\u{a}\\u{2067}");
  EXPECT_EQ(std::get<model::AskWhat::Message>(r.asks[3].what.value).text, "ok\u202e\x1b[8mrm -rf ~\n\u2067");

  // Spawn and end questions go at their life's end; a message question stays.
  EXPECT_TRUE(model::expire_asks(r, kAsksT + 299'999).empty());
  const auto gone = model::expire_asks(r, kAsksT + 300'000);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].id, "a-1");
  EXPECT_EQ(gone[1].id, "a-2");
  ASSERT_EQ(r.asks.size(), 2u);
  r.asks.pop_back();

  while (r.asks.size() < 50) r.asks.push_back(r.asks.back());
  EXPECT_FALSE(model::ask_spawn(r, "mb-a", "claude", "/w", "x", kAsksT, "a-9"));
  EXPECT_EQ(model::ask_end(r, "mb-a", "x", kAsksT, "a-9"), AskEnd::TooMany);
  EXPECT_EQ(r.asks.size(), 50u);
}

BusMessage entry(int n, BusMessageStatus status = BusMessageStatus::Delivered{}) {
  BusMessage m;
  m.msg_id = "m-" + std::to_string(n);
  m.at_ms = static_cast<std::uint64_t>(n);
  m.from = "host";
  m.to = "mb-a";
  m.text = "t";
  m.status = std::move(status);
  return m;
}

TEST(BusUserLog, ReplacesInPlaceKeeps200AndReportsChangesOnce) {
  Registry r = model::new_registry();
  for (int i = 1; i <= 3; ++i) model::log_host(r, entry(i));
  auto again = entry(2);
  again.text = "new";
  model::log_host(r, again);
  ASSERT_EQ(r.host.size(), 3u);
  EXPECT_EQ(r.host[1].text, "new");
  EXPECT_EQ(model::take_host_changed(r).size(), 3u);

  const struct {
    BusMessageStatus status;
    bool change;
  } steps[] = {
      {BusMessageStatus::Queued{5}, true},          {BusMessageStatus::Queued{6}, true},
      {BusMessageStatus::Queued{6}, false},         {BusMessageStatus::Queued{std::nullopt}, true},
      {BusMessageStatus::Failed{"x"}, true},        {BusMessageStatus::Failed{"x"}, false},
      {BusMessageStatus::Failed{"y"}, true},        {BusMessageStatus::Taken{}, true},
  };
  for (const auto& st : steps) {
    EXPECT_TRUE(model::host_status(r, "m-1", st.status));
    EXPECT_EQ(model::take_host_changed(r).size(), st.change ? 1u : 0u);
  }
  model::host_status(r, "m-3", BusMessageStatus::Expired{});
  model::host_status(r, "m-3", BusMessageStatus::Canceled{});
  const auto changed = model::take_host_changed(r);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].status, BusMessageStatus(BusMessageStatus::Canceled{}));
  EXPECT_TRUE(model::take_host_changed(r).empty());

  for (int i = 4; i <= 201; ++i) model::log_host(r, entry(i));
  ASSERT_EQ(r.host.size(), 200u);
  EXPECT_EQ(r.host.front().msg_id, "m-2");
  EXPECT_FALSE(model::host_status(r, "m-1", BusMessageStatus::Expired{}));
  EXPECT_EQ(model::take_host_changed(r).size(), 198u);  // m-1 left the log meanwhile
}

// A message delivered, on another thread, before its sender wrote its entry
// shows what it reached, not what the sender saw; a send that ends without
// an entry leaves nothing behind.
TEST(BusUserLog, AStatusReachedBeforeTheEntryIsWrittenIsKept) {
  Registry r = model::new_registry();
  model::host_sending(r, "m-1");
  EXPECT_TRUE(model::host_status(r, "m-1", BusMessageStatus::Taken{}));
  EXPECT_TRUE(model::host_status(r, "m-1", BusMessageStatus::Delivered{}));
  EXPECT_TRUE(r.host.empty());
  model::log_host(r, entry(1, BusMessageStatus::Queued{5}));
  ASSERT_EQ(r.host.size(), 1u);
  EXPECT_EQ(r.host[0].status, BusMessageStatus(BusMessageStatus::Delivered{}));
  model::host_sent(r, "m-1");

  // Sent with nothing reached meanwhile: the sender's own status.
  model::host_sending(r, "m-2");
  model::log_host(r, entry(2, BusMessageStatus::Queued{5}));
  EXPECT_EQ(r.host[1].status, BusMessageStatus(BusMessageStatus::Queued{5}));
  model::host_sent(r, "m-2");

  // Ended without an entry (a full queue, say): a later status of that id
  // is not the log's.
  model::host_sending(r, "m-3");
  model::host_sent(r, "m-3");
  EXPECT_FALSE(model::host_status(r, "m-3", BusMessageStatus::Delivered{}));
  EXPECT_TRUE(r.host_unlogged.empty());
  EXPECT_EQ(r.host.size(), 2u);
}

}  // namespace
}  // namespace bus_model_test
