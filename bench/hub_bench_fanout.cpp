// Side-by-side costs of the fan-out table and of client frame authorization
// against the least work each does:
//   - Fanout::dispatch of a 4 KiB Stdout frame to 8 subscribers (with the
//     attention tracker attached, as the hub runs it) against a bare loop
//     that copies the frame and try_sends it to 8 queues of the same kind;
//     both empty their queues after every frame, as clients that keep up
//     do, so each copy is also freed (in larger batches the freed memory
//     goes back to the system and page faults swamp both sides alike);
//   - authorize_upstream on a read-only attach from a WebSocket client (the
//     whole request decoded), and on the same frame from a read-write one
//     (the envelope alone), against nlohmann::json::parse of its body;
//   - authorize_upstream on Stdin frames of 16 B and 32 KiB (kind byte only).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/async/queue.hpp"
#include "hub/attention.hpp"
#include "hub/authz.hpp"
#include "hub/fanout.hpp"
#include "hub_bench_support.hpp"
#include "proto/frame.hpp"

namespace {

namespace fs = std::filesystem;
namespace async = ombrel_config_common::async;
using namespace ombrel_hub_engine;
using ombrel_proto::Frame;
using ombrel_proto::FrameKind;

constexpr int kSubscribers = 8;
constexpr int kDrainEvery = 1;

using bench::ShmDir;

const ombrel_config_common::Uuid kSession = ombrel_config_common::Uuid::v4();

Frame stdout_frame(std::size_t payload) {
  const std::vector<std::uint8_t> bytes(payload, 'x');
  return ombrel_proto::build_stream(FrameKind::Stdout, kSession, 1, bytes);
}

template <class Receiver>
void drain(std::vector<Receiver>& receivers) {
  for (auto& rx : receivers)
    while (auto f = rx.try_receive()) benchmark::DoNotOptimize(f->data());
}

void BM_Dispatch4KiBTo8Subscribers(benchmark::State& state) {
  ShmDir dir;
  fanout::Fanout table{attention::AttentionTracker(dir.path / "attention")};
  std::vector<fanout::FrameReceiver> receivers;
  for (int i = 0; i < kSubscribers; ++i) receivers.push_back(table.subscribe("local").frames);
  const Frame frame = stdout_frame(4096 - ombrel_proto::HEADER_LEN);
  int n = 0;
  for (auto _ : state) {
    table.dispatch("local", frame);
    if (++n % kDrainEvery == 0) drain(receivers);
  }
  if (table.subscriber_count("local") != kSubscribers) state.SkipWithError("a subscriber was cut off");
  state.SetItemsProcessed(state.iterations() * kSubscribers);
  state.SetBytesProcessed(state.iterations() * kSubscribers * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_Dispatch4KiBTo8Subscribers);

void BM_BareCopyTrySend4KiBTo8Queues(benchmark::State& state) {
  std::vector<async::QueueSender<Frame>> senders;
  std::vector<async::QueueReceiver<Frame>> receivers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto [tx, rx] = async::make_queue<Frame>(fanout::kSubscriberSlots);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  const Frame frame = stdout_frame(4096 - ombrel_proto::HEADER_LEN);
  const ombrel_proto::Bytes bytes = frame;
  int n = 0;
  for (auto _ : state) {
    for (auto& tx : senders) {
      if (tx.try_send(Frame(bytes.begin(), bytes.end())) != async::TrySend::sent) state.SkipWithError("full");
    }
    if (++n % kDrainEvery == 0) drain(receivers);
  }
  state.SetItemsProcessed(state.iterations() * kSubscribers);
  state.SetBytesProcessed(state.iterations() * kSubscribers * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_BareCopyTrySend4KiBTo8Queues);

// An attach as the front end sends it.
const std::string kAttachBody =
    R"({"op":"attach","id":1042,"session_id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","since_seq":null,)"
    R"("label":"web","kind":"browser","access":"ro","actor":null,"client_tab":"tab-3f2a","client_load":2})";

void BM_AuthorizeReadOnlyAttach(benchmark::State& state) {
  const Frame frame = ombrel_proto::build_json(FrameKind::Control, kAttachBody);
  for (auto _ : state) {
    auto v = authz::authorize_upstream(authz::SessionRole::ReadOnly, false, frame);
    if (!std::holds_alternative<authz::UpstreamVerdict::Forward>(v.value)) state.SkipWithError("not forwarded");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AuthorizeReadOnlyAttach);

void BM_AuthorizeReadWriteControlFromWebSocket(benchmark::State& state) {
  const Frame frame = ombrel_proto::build_json(FrameKind::Control, kAttachBody);
  for (auto _ : state) {
    auto v = authz::authorize_upstream(authz::SessionRole::ReadWrite, false, frame);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AuthorizeReadWriteControlFromWebSocket);

void BM_NlohmannParseAttachBody(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kAttachBody);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_NlohmannParseAttachBody);

void BM_AuthorizeStdin(benchmark::State& state) {
  const std::vector<std::uint8_t> keys(static_cast<std::size_t>(state.range(0)), 'k');
  const Frame frame = ombrel_proto::build_stream(FrameKind::Stdin, kSession, 7, keys);
  for (auto _ : state) {
    auto v = authz::authorize_upstream(authz::SessionRole::ReadWrite, false, frame);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AuthorizeStdin)->Arg(16)->Arg(32 * 1024);

}  // namespace
