// The pairing exchange on loopback, beside the same five messages over a
// plain Beast pair, in one run:
//
//   exchange   the hub's `pair::respond` up to the code (NX handshake, the
//              runner's commitment, the hub's nonce, the reveal, the code),
//              driven by a C++ NX initiator that commits, reveals and
//              computes the code itself; the hub's code must equal it;
//   reference  a Beast server that reads and writes five binary messages of
//              the same sizes in the same order, no cryptography on either
//              end.
//
// Each iteration is one fresh connection; the time counts from the runner's
// first handshake message to the server's end of the exchange (the TCP
// connect and the WebSocket upgrade stay outside). Counters: p50_us and
// p90_us of the iterations, and runner_compute_us, the mean time the C++
// runner spent computing its side (its handshake, seals, opens and code)
// inside each iteration: the hub's share is the rest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "hub/dial_in/pairing.hpp"
#include "hub_bench_initiator.hpp"
#include "transport/hex.hpp"
#include "transport/noise/keypair.hpp"
#include "transport/pair.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace noise = ombrel_transport::noise;
namespace tpair = ombrel_transport::pair;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Ws = websocket::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kId = "r2";

// A WebSocket as the pairing blocks see it (the shape of the outlet's own).
class BenchChannel final : public tpair::Channel {
 public:
  explicit BenchChannel(Ws& ws) : ws_(ws) {}
  asio::any_io_executor executor() override { return ws_.get_executor(); }
  asio::awaitable<tpair::Incoming> next() override {
    buffer_.clear();
    auto [ec, n] = co_await ws_.async_read(buffer_, kTuple);
    tpair::Incoming m;
    if (ec) {
      m.kind = tpair::Incoming::Kind::Ended;
      co_return m;
    }
    const auto data = buffer_.cdata();
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    m.kind = ws_.got_binary() ? tpair::Incoming::Kind::Binary : tpair::Incoming::Kind::Text;
    m.payload.assign(p, p + data.size());
    co_return m;
  }
  asio::awaitable<std::expected<void, std::string>> send(tpair::Bytes message) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(message), kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }
  void close() override {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  Ws& ws_;
  beast::flat_buffer buffer_;
};

// A loopback server on its own thread; `exchange` runs once per accepted,
// upgraded connection and hands its result (the code, or "" for the
// reference) to the waiting client.
class Server {
 public:
  using Exchange = std::function<asio::awaitable<std::optional<std::string>>(Ws&)>;
  explicit Server(Exchange exchange)
      : exchange_(std::move(exchange)), acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  // The result of the next exchange.
  std::future<std::optional<std::string>> expect() {
    std::lock_guard lock(mutex_);
    done_ = {};
    return done_.get_future();
  }
  std::uint16_t port = 0;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    Ws ws(std::move(sock));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, "ombrel.v1.noise");
    }));
    auto [ec] = co_await ws.async_accept(kTuple);
    std::optional<std::string> result;
    if (!ec) result = co_await exchange_(ws);
    {
      std::lock_guard lock(mutex_);
      done_.set_value(std::move(result));
    }
    beast::flat_buffer rest;
    while (!ec) std::tie(ec, std::ignore) = co_await ws.async_read(rest, kTuple);
  }

  Exchange exchange_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::promise<std::optional<std::string>> done_;
};

std::unique_ptr<Ws> upgraded(asio::io_context& io, std::uint16_t port) {
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws->next_layer().set_option(tcp::no_delay(true));
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(beast::http::field::sec_websocket_protocol, "ombrel.v1, ombrel.v1.noise");
  }));
  ws->handshake("127.0.0.1", "/?id=r2&mode=request");
  ws->binary(true);
  return ws;
}

Bytes read_binary(Ws& ws) {
  beast::flat_buffer buf;
  ws.read(buf);
  const auto* p = static_cast<const std::uint8_t*>(buf.cdata().data());
  return Bytes(p, p + buf.size());
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The runner's first sealed message: its commitment, host name and platform.
std::string first_text(const std::array<std::uint8_t, 32>& commit) {
  nlohmann::json j = nlohmann::json::object();
  j["commit"] = ombrel_transport::encode_hex(commit);
  j["hostname"] = "bench-runner";
  j["platform"] = "linux-x86_64";
  return j.dump();
}

std::string reveal_text(const noise::Nonce& n) {
  nlohmann::json j = nlohmann::json::object();
  j["nonce"] = ombrel_transport::encode_hex(n);
  return j.dump();
}

// Time the runner spends computing (not waiting) in the current iteration.
double g_runner_compute_us = 0;
template <typename F>
auto computed(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = f();
  g_runner_compute_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

// The runner's side of one pairing up to the code; the code it computed.
std::optional<std::string> runner_pairs(Ws& ws) {
  const std::string prologue = noise::pair_prologue("request", kId);
  auto init = hub_bench::Initiator::nx({reinterpret_cast<const std::uint8_t*>(prologue.data()), prologue.size()});
  ws.write(asio::buffer(computed([&] { return init.write_message(); })));
  const auto reply = read_binary(ws);
  if (!computed([&] { return init.read_message(reply); })) return std::nullopt;
  const auto h = init.handshake_hash();
  auto codec = computed([&] { return init.split(); });
  noise::Nonce mine{};
  ombrel_config_common::random_fill(mine);
  ws.write(asio::buffer(computed([&] { return codec.seal(bytes_of(first_text(noise::pair_commit(h, mine)))); })));
  const auto sealed_nonce = read_binary(ws);
  const auto theirs = computed([&]() -> std::optional<noise::Nonce> {
    const auto nonce_msg = codec.open(sealed_nonce);
    if (!nonce_msg) return std::nullopt;
    return tpair::nonce_of(nlohmann::json::parse(nonce_msg->begin(), nonce_msg->end()));
  });
  if (!theirs) return std::nullopt;
  ws.write(asio::buffer(computed([&] { return codec.seal(bytes_of(reveal_text(mine))); })));
  return computed([&] { return noise::pair_code(h, mine, *theirs); });
}

// The same five messages, same sizes, no cryptography.
std::optional<std::string> runner_plain(Ws& ws) {
  noise::Nonce mine{};
  const Bytes hello(32, 1);
  ws.write(asio::buffer(hello));
  if (read_binary(ws).size() != 96) return std::nullopt;
  ws.write(asio::buffer(Bytes(first_text({}).size() + 16, 2)));
  if (read_binary(ws).size() != reveal_text(mine).size() + 16) return std::nullopt;
  ws.write(asio::buffer(Bytes(reveal_text(mine).size() + 16, 3)));
  return std::string();
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  state.counters["runner_compute_us"] = g_runner_compute_us / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p90_us"] = us[us.size() * 9 / 10];
}

template <typename Runner>
void run(benchmark::State& state, Server& server, Runner runner, bool compare_codes) {
  asio::io_context io;
  std::vector<double> us;
  g_runner_compute_us = 0;
  for (auto _ : state) {
    auto done = server.expect();
    auto ws = upgraded(io, server.port);
    const auto t0 = std::chrono::steady_clock::now();
    const auto mine = runner(*ws);
    const auto theirs = done.get();
    const auto t1 = std::chrono::steady_clock::now();
    if (!mine || !theirs || (compare_codes && *mine != *theirs)) {
      state.SkipWithError("the exchange failed or the codes differ");
      break;
    }
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(secs);
    us.push_back(secs * 1e6);
    boost::system::error_code ec;
    ws->close(websocket::close_code::normal, ec);
  }
  report(state, us);
  state.SetItemsProcessed(state.iterations());
}

void BM_PairingExchange(benchmark::State& state) {
  const auto key = noise::generate_static_keypair();
  const auto priv = key->private_key;
  Server server([priv](Ws& ws) -> asio::awaitable<std::optional<std::string>> {
    BenchChannel channel(ws);
    auto done = co_await ombrel_hub_engine::dial_in::pair::respond(channel, "request", kId, std::nullopt, priv,
                                                                   "127.0.0.1", nullptr, std::chrono::seconds(15));
    if (!done || !done->code) co_return std::nullopt;
    co_return *done->code;
  });
  run(state, server, runner_pairs, true);
}
BENCHMARK(BM_PairingExchange)->UseManualTime();

void BM_PairingExchangeReference_PlainBeast(benchmark::State& state) {
  Server server([](Ws& ws) -> asio::awaitable<std::optional<std::string>> {
    beast::flat_buffer buf;
    ws.binary(true);
    // read 1, write 2 (e, s and two tags: 96 bytes), read 3, write 4 (the
    // sealed nonce), read 5.
    const std::size_t sizes[] = {96, reveal_text({}).size() + 16};
    for (int i = 0; i < 3; ++i) {
      buf.clear();
      auto [ec, n] = co_await ws.async_read(buf, kTuple);
      if (ec) co_return std::nullopt;
      if (i == 2) break;
      auto [wec, wn] = co_await ws.async_write(asio::buffer(Bytes(sizes[i], 4)), kTuple);
      if (wec) co_return std::nullopt;
    }
    co_return std::string();
  });
  run(state, server, runner_plain, false);
}
BENCHMARK(BM_PairingExchangeReference_PlainBeast)->UseManualTime();

}  // namespace
