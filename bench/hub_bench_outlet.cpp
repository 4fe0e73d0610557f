// The outlet's per-connection checks, each beside a reference in one run:
//
//   check_upgrade  a Noise connect upgrade of a registered runner (query,
//                  headers, registry lookup), beside copying its target into
//                  a std::string (the least any request handling does);
//   responder      the responder's reading of an initiator's NKpsk0 message
//                  (psk, e, es: one X25519 derivation, then the tag check,
//                  which fails here since no initiator is built in C++),
//                  beside one X25519 derivation through OpenSSL's EVP;
//   pairing        the hub's side of an NX pairing handshake (the runner's
//                  "-> e" needs no key, so a fresh public key stands for it:
//                  read, reply, hash, codec), beside three X25519
//                  derivations (its two DH operations and the ephemeral
//                  key); `pair_code` and `pair_commit` beside the HKDF and
//                  SHA-256 calls they are made of;
//   handshake      the whole NKpsk0 responder (read the runner's message,
//                  reply, transport keys), on a message a reference initiator
//                  (dissononce) made once for a fixed hub key, beside one
//                  X25519 derivation (`openssl speed ecdhx25519` is the
//                  outside figure: ops/s / 3 is the bar);
//   connect legs   the whole outlet on loopback (accept, checks, NKpsk0,
//                  pool entry, runner_added, the runner's close; on 3
//                  runtime threads, and on 1), with the time of each phase
//                  (upgrade_us, noise_us, close_us), beside a
//                  bare Beast loop that accepts, upgrades, reads one message,
//                  answers it and closes; both driven by the same Beast
//                  client and C++ NKpsk0 initiator (hub_bench_initiator.hpp);
//   idle links     the resident memory that 200 plain dial-in links hold
//                  (counter "KiB_per_link"; the bar is 20 MiB for 200).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/crypto.hpp"
#include "hub/dial_in/accept.hpp"
#include "hub/dial_in/upgrade.hpp"
#include "hub/fanout.hpp"
#include "hub/upstream/pool.hpp"
#include "hub/registry.hpp"
#include "transport/noise/handshaker.hpp"
#include "transport/noise/keypair.hpp"
#include "transport/noise/labels.hpp"
#include "transport/noise/psk.hpp"
#include "transport/pair.hpp"
#include "transport/noise/primitives.hpp"
#include "hub_bench_initiator.hpp"

namespace {

using namespace ombrel_hub_engine;
namespace noise = ombrel_transport::noise;

constexpr std::string_view kTarget = "/?id=r1&mode=connect&ver=1.2.3&inst=abc&provider_id=p1";

void BM_CheckUpgrade(benchmark::State& state) {
  registry::Registry reg("/nonexistent", registry::ClientMap{{"r1", std::string(64, 'a')}});
  const std::optional<std::string> local;
  dial_in::UpgradeContext ctx{.peer_ip = "10.9.9.1",
                              .peer_is_loopback = false,
                              .is_configured = [](std::string_view) { return false; },
                              .registry = &reg,
                              .pending = nullptr,
                              .local_secret = &local,
                              .hub_has_key = true,
                              .key_enrolment_enabled = false};
  const dial_in::UpgradeRequest req{.target = kTarget, .has_origin = false, .authorization = std::nullopt,
                                    .protocols = "ombrel.v1, ombrel.v1.noise"};
  for (auto _ : state) benchmark::DoNotOptimize(dial_in::check_upgrade(req, ctx));
}
BENCHMARK(BM_CheckUpgrade);

void BM_CheckUpgradeReference_CopyTarget(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy(kTarget);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CheckUpgradeReference_CopyTarget);

void BM_X25519Reference(benchmark::State& state) {
  EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  unsigned char out[32];
  for (auto _ : state) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
    EVP_PKEY_derive_init(ctx);
    EVP_PKEY_derive_set_peer(ctx, b);
    std::size_t n = sizeof out;
    EVP_PKEY_derive(ctx, out, &n);
    EVP_PKEY_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
}
BENCHMARK(BM_X25519Reference);

void BM_ResponderReadsAMessage(benchmark::State& state) {
  auto pair = noise::generate_static_keypair();
  auto other = noise::generate_static_keypair();
  const auto psk = noise::derive_psk(std::string(64, 'a'), noise::kRunnerLegLabel, "r1");
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(noise::kConnectPrologue.data()),
                                  noise::kConnectPrologue.size());
  // psk, e, es: 32 bytes of ephemeral key, then the 16-byte tag of the empty payload.
  std::vector<std::uint8_t> message(other->public_key.begin(), other->public_key.end());
  message.resize(48, 0);
  for (auto _ : state) {
    auto hs = noise::Handshaker::responder(psk, pair->private_key, prologue);
    benchmark::DoNotOptimize(hs->read_message(message));
  }
}
BENCHMARK(BM_ResponderReadsAMessage);

void BM_PairResponderHandshake(benchmark::State& state) {
  auto pair = noise::generate_static_keypair();
  auto runner = noise::generate_static_keypair();
  const std::string prologue = noise::pair_prologue("request", "r2");
  const auto prologue_bytes = std::span(reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size());
  const std::vector<std::uint8_t> hello(runner->public_key.begin(), runner->public_key.end());
  for (auto _ : state) {
    auto hs = noise::Handshaker::pair_responder(std::nullopt, pair->private_key, prologue_bytes);
    if (!hs->read_message(hello)) state.SkipWithError("read");
    benchmark::DoNotOptimize(hs->write_message({}));
    benchmark::DoNotOptimize(hs->handshake_hash());
    benchmark::DoNotOptimize(std::move(*hs).into_codec());
  }
}
BENCHMARK(BM_PairResponderHandshake);

void BM_PairResponderReference_ThreeX25519(benchmark::State& state) {
  EVP_PKEY* b = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  unsigned char out[32];
  for (auto _ : state) {
    EVP_PKEY* a = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    for (int i = 0; i < 2; ++i) {
      EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(a, nullptr);
      EVP_PKEY_derive_init(ctx);
      EVP_PKEY_derive_set_peer(ctx, b);
      std::size_t n = sizeof out;
      EVP_PKEY_derive(ctx, out, &n);
      EVP_PKEY_CTX_free(ctx);
    }
    EVP_PKEY_free(a);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_free(b);
}
BENCHMARK(BM_PairResponderReference_ThreeX25519);

void BM_PairCode(benchmark::State& state) {
  const std::vector<std::uint8_t> h(32, 7);
  noise::Nonce a{}, b{};
  ombrel_config_common::random_fill(a);
  ombrel_config_common::random_fill(b);
  for (auto _ : state) benchmark::DoNotOptimize(noise::pair_code(h, a, b));
}
BENCHMARK(BM_PairCode);

void BM_PairCodeReference_Hkdf(benchmark::State& state) {
  const std::vector<std::uint8_t> h(32, 7);
  std::vector<std::uint8_t> ikm(64, 3);
  const std::string_view info = noise::kPairCodeLabel;
  const auto info_bytes = std::span(reinterpret_cast<const std::uint8_t*>(info.data()), info.size());
  for (auto _ : state) benchmark::DoNotOptimize(ombrel_config_common::hkdf_sha256(ikm, h, info_bytes, 8));
}
BENCHMARK(BM_PairCodeReference_Hkdf);

void BM_PairCommit(benchmark::State& state) {
  const std::vector<std::uint8_t> h(32, 7);
  noise::Nonce a{};
  ombrel_config_common::random_fill(a);
  for (auto _ : state) benchmark::DoNotOptimize(noise::pair_commit(h, a));
}
BENCHMARK(BM_PairCommit);

// A hub key pair fixed for the benchmark (private key bytes 1..32), and one
// NKpsk0 message of a runner "r1" holding the secret "a" * 64 for it, made by
// dissononce's initiator.
std::array<std::uint8_t, 32> fixed_private() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 1);
  return k;
}
constexpr std::string_view kFixedPublicHex = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
constexpr std::string_view kRunnerMessageHex =
    "c8ff2e9811959b6f5e35da00b328b475c4c380f5ef5f3553aa558f5774c8f235c29a549017c9367dce04e36ce7f1d909";
const std::string kSecret(64, 'a');

std::vector<std::uint8_t> runner_message() {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < kRunnerMessageHex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(kRunnerMessageHex.substr(i, 2)), nullptr, 16)));
  return out;
}

void BM_ResponderHandshake(benchmark::State& state) {
  const auto key = fixed_private();
  const auto psk = noise::derive_psk(kSecret, noise::kRunnerLegLabel, "r1");
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(noise::kConnectPrologue.data()),
                                  noise::kConnectPrologue.size());
  const auto message = runner_message();
  for (auto _ : state) {
    auto hs = noise::Handshaker::responder(psk, key, prologue);
    if (!hs->read_message(message)) {
      state.SkipWithError("the runner's message did not read");
      break;
    }
    benchmark::DoNotOptimize(hs->write_message({}));
    benchmark::DoNotOptimize(std::move(*hs).into_codec());
  }
}
BENCHMARK(BM_ResponderHandshake);

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The hub's outlet on loopback, on three threads, r1 registered.
struct Outlet {
  explicit Outlet(registry::ClientMap clients = {{"r1", kSecret}}, int threads_running = 3) {
    auto reg = std::make_shared<registry::Registry>("/nonexistent", std::move(clients));
    dial_in::AcceptContext ctx;
    ctx.ex = io.get_executor();
    ctx.registry = reg;
    ctx.pool.emplace(fanout::Fanout());
    pool = ctx.pool;
    ctx.identity = dial_in::Identity{fixed_private(), std::string(kFixedPublicHex)};
    listener = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = listener->local_endpoint().port();
    asio::co_spawn(io, dial_in::accept_loop(listener, std::move(ctx)), asio::detached);
    for (int i = 0; i < threads_running; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Outlet() {
    asio::post(io, [this] { listener->close(); });
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<tcp::acceptor> listener;
  std::uint16_t port = 0;
  std::optional<upstream::pool::RunnerPool> pool;
  std::vector<std::thread> threads;
};

// The reference: Beast alone accepts, upgrades, reads one message, answers
// it with 48 bytes and reads on until the client's close.
struct BareBeast {
  BareBeast() : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor.local_endpoint().port();
    thread = std::thread([this] {
      for (;;) {
        tcp::socket sock(io);
        boost::system::error_code ec;
        acceptor.accept(sock, ec);
        if (ec || stopping) return;
        websocket::stream<tcp::socket> ws(std::move(sock));
        ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
          res.set(beast::http::field::sec_websocket_protocol, "ombrel.v1.noise");
        }));
        ws.accept(ec);
        if (ec) continue;
        beast::flat_buffer buf;
        ws.binary(true);
        ws.read(buf, ec);
        if (ec) continue;
        const std::vector<std::uint8_t> reply(48, 1);
        ws.write(asio::buffer(reply), ec);
        while (!ec) ws.read(buf, ec);
      }
    });
  }
  ~BareBeast() {
    // A blocked accept wakes on a connection, not on a close from elsewhere.
    stopping = true;
    asio::io_context wake_io;
    tcp::socket wake(wake_io);
    boost::system::error_code ec;
    wake.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    thread.join();
  }
  std::atomic<bool> stopping{false};
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::thread thread;
};

// One runner's connect leg, as the runner drives it: the C++ NKpsk0
// initiator writes a fresh first message and reads the reply. Against the
// bare Beast loop the reply is no Noise message, so only the outlet's must
// authenticate; the initiator's work is the same on both.
// Where a leg's time goes, summed over the iterations: connect and upgrade,
// the Noise exchange (the runner's work included), the close handshake up
// to the server's end of the TCP connection.
struct LegPhases {
  double upgrade_us = 0, noise_us = 0, close_us = 0;
};

bool connect_leg(asio::io_context& io, std::uint16_t port, bool reply_must_read, LegPhases& phases) {
  using clock = std::chrono::steady_clock;
  const auto us = [](clock::time_point a, clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
  };
  const auto t0 = clock::now();
  static const auto hub_public = [] {
    auto k = noise::detail::X25519Key::from_private(fixed_private());
    return k->public_key();
  }();
  static const auto psk = noise::derive_psk(kSecret, noise::kRunnerLegLabel, "r1");
  const auto prologue = std::span(reinterpret_cast<const std::uint8_t*>(noise::kConnectPrologue.data()),
                                  noise::kConnectPrologue.size());
  websocket::stream<tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return false;
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "ombrel.v1, ombrel.v1.noise");
  }));
  ws.handshake("127.0.0.1", "/?id=r1&mode=connect&inst=A", ec);
  if (ec) return false;
  const auto t1 = clock::now();
  auto init = hub_bench::Initiator::nkpsk0(psk, hub_public, prologue);
  ws.binary(true);
  ws.write(asio::buffer(init.write_message()), ec);
  if (ec) return false;
  beast::flat_buffer reply;
  ws.read(reply, ec);
  if (ec || reply.size() != 48) return false;
  const auto* p = static_cast<const std::uint8_t*>(reply.cdata().data());
  const bool read = init.read_message(std::span(p, reply.size()));
  if (reply_must_read && !read) return false;
  const auto t2 = clock::now();
  ws.close(websocket::close_code::normal, ec);
  const auto t3 = clock::now();
  phases.upgrade_us += us(t0, t1);
  phases.noise_us += us(t1, t2);
  phases.close_us += us(t2, t3);
  return true;
}

template <typename Server>
void run_connect_legs(benchmark::State& state, Server& server) {
  asio::io_context io;
  LegPhases phases;
  for (auto _ : state) {
    if (!connect_leg(io, server.port, std::is_same_v<Server, Outlet>, phases)) {
      state.SkipWithError("a connect leg failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  const auto n = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  state.counters["upgrade_us"] = phases.upgrade_us / n;
  state.counters["noise_us"] = phases.noise_us / n;
  state.counters["close_us"] = phases.close_us / n;
}

// The outlet on as many runtime threads as the argument: 3 as in the app on
// a small machine; 1 shows what the hand-offs between threads cost.
void BM_ConnectLegs(benchmark::State& state) {
  Outlet outlet({{"r1", kSecret}}, static_cast<int>(state.range(0)));
  run_connect_legs(state, outlet);
}
BENCHMARK(BM_ConnectLegs)->ArgName("threads")->Arg(3)->Arg(1)->UseRealTime();

void BM_ConnectLegsReference_BareBeast(benchmark::State& state) {
  BareBeast server;
  run_connect_legs(state, server);
}
BENCHMARK(BM_ConnectLegsReference_BareBeast)->UseRealTime();

std::size_t resident_kib() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

// 200 plain connect legs from loopback (raw sockets on the runner's side, so
// the growth is the hub's), each left idle in the pool.
void BM_IdleDialInLinks(benchmark::State& state) {
  constexpr int kLinks = 200;
  for (auto _ : state) {
    registry::ClientMap clients;
    for (int i = 0; i < kLinks; ++i) clients.emplace(fmt::format("r{}", i), kSecret);
    Outlet outlet(std::move(clients));
    asio::io_context io;
    std::vector<tcp::socket> links;
    links.reserve(kLinks);
    const std::size_t before = resident_kib();
    for (int i = 0; i < kLinks; ++i) {
      tcp::socket sock(io);
      sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), outlet.port));
      const std::string req = "GET /?id=r" + std::to_string(i) + "&mode=connect" +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Authorization: Bearer " +
                              kSecret + "\r\n\r\n";
      asio::write(sock, asio::buffer(req));
      asio::streambuf head;
      asio::read_until(sock, head, "\r\n\r\n");
      links.push_back(std::move(sock));
    }
    // Entered in the pool after the upgrade's answer: wait until all are.
    while (asio::co_spawn(outlet.io, outlet.pool->live(), asio::use_future).get().size() < kLinks)
      std::this_thread::yield();
    const std::size_t after = resident_kib();
    state.counters["KiB_per_link"] = static_cast<double>(after - before) / kLinks;
    state.counters["MiB_for_200"] = static_cast<double>(after - before) / 1024;
  }
}
BENCHMARK(BM_IdleDialInLinks)->Iterations(1)->UseRealTime();

}  // namespace
