// Uploads over a client link, the endpoint's accepts and the program check,
// each beside the reference it is held to, measured in the same run:
//   a 5 MiB upload (begin, 65,494-byte chunks, end) over a WebSocket link
//     vs  `dd bs=65494 count=81 conv=fsync` to the same tmpfs
//   connect, one byte served, close through the endpoint's accept loop
//     vs  the same through a bare Asio local acceptor
//   verify_program of /bin/true (a link to follow and two stats)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/uuid.hpp"
#include "proto/frame.hpp"
#include "runner/endpoint/accept.hpp"
#include "runner/state/state.hpp"
#include "runner/ws/requests/verify_program.hpp"
#include "runner_bench_support.hpp"

namespace ombrel_runner::bench {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
using json = nlohmann::json;

constexpr std::uint64_t kUpload = 5 * 1024 * 1024;

// Both the uploads and dd write here.
fs::path shm_dir() {
  static const fs::path dir = [] {
    auto d = fs::path("/dev/shm") / ("ombrel-bench-uploads-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The handler builds the path again instead of using dir: it is registered before dir is fully
    // constructed, so at exit it runs after dir has been destroyed.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::path("/dev/shm") / ("ombrel-bench-uploads-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  return dir;
}

Runner& runner() {
  static Runner* r = [] {
    const auto dir = shm_dir();
    // Set before the config and the runner are made; a value already in the environment is kept.
    if (!std::getenv("OMBREL_HOME")) ::setenv("OMBREL_HOME", (dir / "state").c_str(), 1);
    auto config = cli::Resolved::for_ardu();
    config.transfer_root = dir / "transfer";
    // Adds a session type under the id that cat_session names in its spawn request.
    config::SessionTypeDef cat;
    cat.id = "cat";
    cat.program = "cat";
    config.session_types.push_back(cat);
    return &serve_runner(config, dir / "runner.sock");
  }();
  return *r;
}

// A `cat` session the uploads go to.
const std::string& cat_session() {
  // Spawned once and kept by id. The client used here closes when the lambda returns, so the
  // uploads reach the session over a different connection.
  static const std::string session = [] {
    Client c(runner().socket);
    return c.ask({{"op", "spawn"}, {"id", 1}, {"session_type", "cat"}})["session_id"].get<std::string>();
  }();
  return session;
}

// The header is written in place into the zeroed first HEADER_LEN bytes, and the data follows
// directly, so one string is one WebSocket message.
std::string chunk_frame(const ombrel_config_common::Uuid& upload, std::uint64_t seq, std::string_view data) {
  std::string f(ombrel_proto::HEADER_LEN, '\0');
  ombrel_proto::write_stream_header(f.data(), ombrel_proto::FrameKind::UploadChunk, upload, seq);
  f.append(data);
  return f;
}

// The runner, the session and the connection are set up before the loop and stay out of the
// timing. Both requests of an iteration take a fresh id, because ask picks out its reply by id
// alone.
void BM_UploadOverLink5MiB(benchmark::State& state) {
  auto& r = runner();
  const std::string& session = cat_session();
  Client c(r.socket);
  const std::string data(ombrel_proto::UPLOAD_CHUNK_MAX, 'u');
  std::uint64_t id = 10;
  for (auto _ : state) {
    const json ready = c.ask({{"op", "upload_begin"},
                              {"id", ++id},
                              {"session_id", session},
                              {"filename", "big.bin"},
                              {"total_len", kUpload}});
    const auto upload = *ombrel_config_common::Uuid::parse(ready["upload_id"].get<std::string>());
    std::uint64_t seq = 0;
    // With 65,494-byte chunks, 5,242,880 bytes take 81 frames: 80 full ones make 5,239,520 and the
    // last carries 3,360. Nothing is read between chunks; a message arriving meanwhile is passed
    // over by the ask for upload_end.
    for (std::uint64_t sent = 0; sent < kUpload; sent += data.size())
      c.send(chunk_frame(upload, seq++, std::string_view(data).substr(0, std::min<std::uint64_t>(data.size(), kUpload - sent))));
    const json done = c.ask({{"op", "upload_end"}, {"id", ++id}, {"upload_id", ready["upload_id"]}});
    if (done["op"] != "upload_done") state.SkipWithError(done.dump().c_str());
    // Removing the file is not part of an upload, but without it each iteration would leave 5 MiB
    // more in memory-backed /dev/shm.
    state.PauseTiming();
    fs::remove(done["path"].get<std::string>());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(kUpload) * state.iterations());
}
// Real time, because much of the work happens on the io() threads, which the benchmark thread's
// CPU time leaves out.
BENCHMARK(BM_UploadOverLink5MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// dd writes 81 full blocks, 5,305,014 bytes, slightly more than the upload's 5,242,880. Each
// benchmark reports its own byte count, so compare the rates rather than the times.
void BM_DdToTheSameTmpfs(benchmark::State& state) {
  const auto f = (shm_dir() / "dd.bin").string();
  const auto cmd = "dd if=/dev/zero of='" + f + "' bs=65494 count=81 conv=fsync status=none";
  for (auto _ : state) {
    // The time covers the whole command, including starting the shell and dd; the removal below
    // falls outside it.
    state.SetIterationTime(time_command(cmd));
    fs::remove(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(65494) * 81 * state.iterations());
}
BENCHMARK(BM_DdToTheSameTmpfs)->UseManualTime()->Unit(benchmark::kMillisecond);

// --- accepts ----------------------------------------------------------------------

asio::awaitable<void> serve_one_byte(endpoint::LocalSocket socket, std::optional<pid_t>, endpoint::Dispatch) {
  // The byte lives in the coroutine frame, so the buffer stays valid while the write is suspended.
  // as_tuple turns a write error into a result, which is ignored; the socket closes when the
  // coroutine ends.
  const char byte = '!';
  co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
}

// Takes the acceptor by value so that the coroutine owns it after listening has returned. An
// accept error ends the loop.
asio::awaitable<void> bare_loop(local::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Detached, so the next accept doesn't wait for this connection's write. The handler is the
    // one the endpoint loop gets, which leaves the accept path as the difference measured.
    asio::co_spawn(acceptor.get_executor(), serve_one_byte(std::move(socket), std::nullopt, {}), asio::detached);
  }
}

fs::path listening(bool bare) {
  const auto path = shm_dir() / (bare ? "bare.sock" : "endpoint.sock");
  // The library may call a benchmark function several times while it settles the iteration count.
  // Later calls find the socket file and use the loop already running, where a second bind to the
  // path would fail.
  if (fs::exists(path)) return path;
  local::acceptor acceptor(io(), local::endpoint(path.string()));
  // The constructor has already bound and started listening; this call sets the backlog to 512.
  acceptor.listen(512);
  if (bare) {
    asio::co_spawn(io(), bare_loop(std::move(acceptor)), asio::detached);
  } else {
    endpoint::spawn_accept_loop(io().get_executor(), std::move(acceptor), {}, serve_one_byte);
  }
  return path;
}

void connect_read_close(const fs::path& path, benchmark::State& state) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr starts zeroed and at most size - 1 bytes are copied, so the path stays null-terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  char byte = 0;
  // The read blocks until the server's byte arrives, so an iteration includes the accept and the
  // handler's write, not just the connect, which can succeed while the connection still waits in
  // the backlog.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::read(fd, &byte, 1) != 1)
    state.SkipWithError("connection failed");
  ::close(fd);
}

void BM_AcceptThroughTheEndpointLoop(benchmark::State& state) {
  const auto path = listening(false);
  for (auto _ : state) connect_read_close(path, state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptThroughTheEndpointLoop)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AcceptThroughABareAcceptor(benchmark::State& state) {
  const auto path = listening(true);
  for (auto _ : state) connect_read_close(path, state);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptThroughABareAcceptor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// --- the program check ------------------------------------------------------------

void BM_VerifyProgram(benchmark::State& state) {
  // The check is called directly on the benchmark thread, without a runner or socket.
  // DoNotOptimize keeps the unused result from being optimized away.
  for (auto _ : state) {
    auto checked = ws::conn::verify_program("/bin/true");
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_VerifyProgram)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ombrel_runner::bench
