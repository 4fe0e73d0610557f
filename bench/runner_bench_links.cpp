// Plugin links, each beside its floor in the same run:
//   - `Links::send_mail` of 1,000 mail lines to a session whose link writes
//     to a reading peer over a Unix socket pair, through the link's writer
//     queue and a writer coroutine, beside a bare Asio writer of the same
//     lines on the same kind of socket (target >= 100,000 lines/s and
//     >= 0.5x the bare writer);
//   - one introduction's `gather` + `judge` (the process table, the
//     connecting process's ancestry, Claude Code's registry) beside
//     `ps -e -o pid,ppid,comm,lstart` run from a shell (target <= 1.0x).
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "connector/lines.hpp"
#include "runner/endpoint/link/links.hpp"
#include "runner/endpoint/link/verify.hpp"
#include "runner_bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace link = ombrel_runner::endpoint::link;
namespace wire = ombrel_connector::wire;
using Socket = asio::local::stream_protocol::socket;

constexpr int kBatch = 1000;

// A socket pair whose far end a thread reads, counting line feeds.
struct Peer {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Socket near{io};
  int far = -1;
  std::atomic<std::uint64_t> lines{0};
  std::thread reader, runner;

  Peer() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    near.assign(asio::local::stream_protocol(), sv[0]);
    far = sv[1];
    reader = std::thread([this] {
      char buf[1 << 16];
      for (;;) {
        const ssize_t n = ::read(far, buf, sizeof buf);
        if (n <= 0) return;
        lines.fetch_add(static_cast<std::uint64_t>(std::count(buf, buf + n, '\n')));
      }
    });
    runner = std::thread([this] { io.run(); });
  }
  ~Peer() {
    // Posted before the work guard goes: with nothing else queued, run()
    // returns as soon as the guard is dropped, and a shutdown posted after
    // that would never run, leaving the reader waiting for an end of stream.
    asio::post(io, [this] {
      boost::system::error_code ec;
      near.shutdown(Socket::shutdown_both, ec);
      near.close(ec);
    });
    work.reset();
    runner.join();
    reader.join();
    ::close(far);
  }
  void wait_for(std::uint64_t n) const {
    while (lines.load() < n) std::this_thread::yield();
  }
};

wire::Mail bench_mail() { return wire::Mail{.id = "msg-k3x9qa", .text = std::string(200, 'x')}; }

// The link's writer: what is queued leaves in batches, as the endpoint's does.
asio::awaitable<void> write_queued(ombrel_config_common::async::QueueReceiver<std::string> queue, Socket& out,
                                   std::shared_ptr<link::Outbox> box) {
  std::string batch;
  for (;;) {
    auto item = co_await queue.receive();
    if (!item) co_return;
    batch = std::move(*item);
    link::written(*box, batch.size());
    while (batch.size() < 256 * 1024) {
      auto more = queue.try_receive();
      if (!more) break;
      link::written(*box, more->size());
      batch += *more;
    }
    co_await asio::async_write(out, asio::buffer(batch), asio::use_awaitable);
  }
}

void BM_SendMailToAReadingPeer(benchmark::State& state) {
  Peer peer;
  auto links = std::make_shared<link::Links>();
  auto queue = link::make_writer_queue();
  auto box = queue.sender.box();
  const auto session = ombrel_proto::SessionId::v4();
  {
    std::lock_guard lock(links->mutex);
    link::LinkEntry entry;
    entry.writer = std::move(queue.sender);
    entry.conn = 1;
    entry.pid = 1;
    entry.mail = true;
    links->links.emplace(session, std::move(entry));
  }
  asio::co_spawn(peer.io, write_queued(std::move(queue.receiver), peer.near, box), asio::detached);
  const wire::Mail mail = bench_mail();
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) sent += links->send_mail(session, mail);
    peer.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  std::lock_guard lock(links->mutex);
  links->links.clear();
}
BENCHMARK(BM_SendMailToAReadingPeer)->UseRealTime();

void BM_BareAsioWriterOfTheSameLines(benchmark::State& state) {
  Peer peer;
  const std::string line = wire::to_line(wire::Line(std::in_place_index<wire::kMail>, bench_mail()));
  std::uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      asio::write(peer.near, asio::buffer(line));
      ++sent;
    }
    peer.wait_for(sent);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
}
BENCHMARK(BM_BareAsioWriterOfTheSameLines)->UseRealTime();

// This process as the connecting one: the whole table is read and the
// ancestry walked up to the first process without a parent or 18 levels.
void BM_GatherAndJudge(benchmark::State& state) {
  namespace verify = ombrel_runner::endpoint::verify;
  const auto home = ombrel_runner::bench::scratch_dir("links-claude");
  const std::vector<std::pair<ombrel_proto::SessionId, std::int32_t>> sessions = {
      {ombrel_proto::SessionId::v4(), static_cast<std::int32_t>(::getppid())}};
  const std::optional<std::filesystem::path> connector = std::filesystem::read_symlink("/proc/self/exe");
  for (auto _ : state) {
    auto facts = verify::gather(::getpid(), home, sessions, connector);
    benchmark::DoNotOptimize(verify::judge(facts, ::getpid(), "S1"));
  }
  state.counters["procs"] = static_cast<double>(ombrel_connector::procs::table().size());
}
BENCHMARK(BM_GatherAndJudge)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsWithStartTimes(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = ombrel_runner::bench::time_command("ps -e -o pid,ppid,comm,lstart >/dev/null");
    if (seconds < 0) state.SkipWithError("ps failed");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_PsWithStartTimes)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
