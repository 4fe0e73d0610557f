// The bus model's operations at 1,000 mailboxes, side by side with the floor
// of any registry (a std::map insert, find and erase of the same message ids):
//   cycle      send -> admit (queued) -> to_link -> taken -> done
//   reconcile  200 live sessions, nothing changing
//   decide     500 rules
//   order      a queue of 5
//   short_id   against one bare RAND_bytes of 6 bytes
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <map>

#include "runner/bus/ids.hpp"
#include "runner/bus/model/deliver.hpp"
#include "runner/bus/model/mailboxes.hpp"
#include "runner/bus/model/outcome.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/rules/rules.hpp"

namespace {

namespace bus = ombrel_runner::bus;
namespace model = ombrel_runner::bus::model;
using ombrel_proto::BusLevel;
using ombrel_proto::Sender;

// Builds its inputs ahead of the timed loops, so those loops hold little beyond the model calls
// under test. Times are passed in as plain numbers and no clock is read here, which keeps the runs
// alike. BM_BusCycle carries one registry through all its iterations, taking a single message from
// send_in to done before the next one starts. BM_Reconcile200 also keeps its registry, filled once
// before timing, while the rule and queue benchmarks ask the same question again and again.
constexpr std::size_t kMailboxes = 1000;

// Starting at 100000 keeps the ids the same length: index 0 gives mb-100000 and index 999 gives
// mb-100999, so string compares cost about the same for any box.
std::string mb(std::size_t i) { return "mb-" + std::to_string(100000 + i); }

// Ids are made in advance because making one has a cost of its own, which would otherwise be
// counted in the loops that use them.
std::vector<std::string> message_ids(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(bus::new_id("m"));
  return out;
}

model::Registry offline_registry() {
  auto r = model::new_registry();
  for (std::size_t i = 0; i < kMailboxes; ++i) {
    model::Mailbox m;
    m.id = mb(i);
    m.name = m.id;
    m.kind = "claude";
    m.durable = "conv-" + std::to_string(i);
    m.offline_since = 1;
    m.retention = ombrel_proto::Retention::permanent();
    r.mailboxes.push_back(std::move(m));
  }
  return r;
}

void BM_BusCycle(benchmark::State& state) {
  auto r = offline_registry();
  ombrel_runner::runner_settings::BusRules settings;
  // The ids are reused in a ring: iteration 4096 takes id 0 again, long after that id went through
  // done. With 1,000 boxes beside 4,096 ids, the same id meets the same box again only after
  // 512,000 iterations.
  const auto ids = message_ids(4096);
  std::vector<std::string> boxes;
  for (std::size_t i = 0; i < kMailboxes; ++i) boxes.push_back(mb(i));
  std::size_t i = 0;
  std::uint64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    const auto& id = ids[i % ids.size()];
    const auto& to = boxes[i % kMailboxes];
    BusLevel level = BusLevel::norm;
    // The four calls must stay in this order and share the same id and mailbox, since each later
    // step looks for the message where the one before it left it.
    auto o = model::send_in(r, settings, Sender::host(), to, "hello", now, id, std::nullopt, std::nullopt, level);
    auto out = model::to_link(r, to, "1:2", now);
    model::taken(r, to, id, now);
    auto q = model::done(r, to, id);
    benchmark::DoNotOptimize(o);
    benchmark::DoNotOptimize(q);
    ++i;
    ++now;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BusCycle);

void BM_MapFloor(benchmark::State& state) {
  std::map<std::string, model::Queued> map;
  const auto ids = message_ids(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& id = ids[i % ids.size()];
    model::Queued q;
    q.id = id;
    q.text = "hello";
    map.emplace(id, std::move(q));
    // The find must hit, because erasing end() is undefined; it does, as this id was inserted just
    // above. The map is empty again after the erase, so it holds one entry at most.
    auto it = map.find(id);
    benchmark::DoNotOptimize(it);
    map.erase(it);
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MapFloor);

void BM_Reconcile200(benchmark::State& state) {
  auto r = model::new_registry();
  std::vector<model::LiveSession> live;
  // The counter is a byte because it also becomes the first byte of the session id. The count must
  // stay at 255 or below: at 256 the counter would wrap to 0 and the loop would not end.
  for (std::uint8_t i = 0; i < 200; ++i) {
    model::LiveSession s;
    s.kind = "claude";
    s.name = "session " + std::to_string(i);
    s.folder = "proj";
    s.durable = "conv-" + std::to_string(i);
    s.session_id.bytes[0] = i;
    s.session_id.bytes[1] = 1;
    live.push_back(s);
  }
  // This first call meets an empty registry and takes in all 200 sessions outside the timing. The
  // timed calls pass the same list again, so they measure the case with nothing new.
  model::reconcile(r, live, 1, [] { return bus::short_id("mb-"); });
  for (auto _ : state) benchmark::DoNotOptimize(model::reconcile(r, live, 2, [] { return bus::short_id("mb-"); }));
}
BENCHMARK(BM_Reconcile200);

void BM_Decide500(benchmark::State& state) {
  ombrel_runner::runner_settings::BusRules bus_rules;
  for (std::size_t i = 0; i < 500; ++i) {
    ombrel_runner::runner_settings::BusRule rule;
    rule.id = "r-" + std::to_string(i);
    // The pattern repeats by threes: rule 0 is from "*", rule 1 from "kind:claude", rule 2 from
    // mb-100002. The action below follows the same remainder, so rules with the same kind of
    // sender share an action.
    rule.from = i % 3 == 0 ? "*" : i % 3 == 1 ? "kind:claude" : mb(i);
    rule.to = i % 2 ? "*" : mb(i + 1);
    rule.action = static_cast<ombrel_proto::Action>(i % 3);
    bus_rules.rules.push_back(rule);
  }
  // No rule names either box: 7 % 3 is 1, so rule 7 has a kind as its sender, and the even rules
  // name odd-numbered targets, never box 8. Just the wildcard and kind rules can apply.
  const auto from = mb(7), to = mb(8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(bus::rules::decide(bus_rules, bus::rules::Gate::internal, {from, "claude"}, {to, "codex"}));
  }
}
BENCHMARK(BM_Decide500);

void BM_Order5(benchmark::State& state) {
  std::vector<model::Queued> q(5);
  for (std::size_t i = 0; i < 5; ++i) {
    q[i].id = "m-" + std::to_string(i);
    q[i].from = i % 2 ? Sender::host() : Sender::mailbox("mb-a");
    // Times run backwards, 100 down to 96, so the queue is stored latest first. The levels below
    // go 0, 1, 2, 3, 0, which makes the first and last entries share one, and both come from mb-a.
    q[i].at = 100 - i;
    q[i].level = BusLevel(static_cast<BusLevel::Value>(i % 4));
  }
  for (auto _ : state) benchmark::DoNotOptimize(model::order(q, 1000));
}
BENCHMARK(BM_Order5);

void BM_ShortId(benchmark::State& state) {
  // The returned string is built and destroyed within the iteration, so that cost is counted along
  // with the random bytes.
  for (auto _ : state) benchmark::DoNotOptimize(bus::short_id("mb-"));
}
BENCHMARK(BM_ShortId);

void BM_RandBytes6(benchmark::State& state) {
  unsigned char bytes[6];
  for (auto _ : state) {
    RAND_bytes(bytes, sizeof bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RandBytes6);

}  // namespace
