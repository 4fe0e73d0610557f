// The bus engine's own costs, each beside its floor in the same run:
//   - a commit that finds nothing changed (32 mailboxes x 5 messages of
//     1 KiB, 512 sent notes, 200 entries of the user's log) beside an
//     nlohmann::ordered_json dump of the same document (target <= 1.2x);
//   - a commit that changed something, saved into tmpfs, beside a bare
//     open, write, fsync, rename and folder fsync of the same bytes
//     (target p99 <= 3 ms and <= 1.2x);
//   - reconcile over 200 live sessions (target <= 1 ms);
//   - a refusal once the denial window is full (target <= 5 us);
//   - a session's send to another whose plugin link is free, written to
//     the link and saved into tmpfs (target p99 <= 2 ms);
//   - the user's sends to a session, each written to its link, taken and
//     finished by the plugin (target >= 2,000 per second);
//   - the plugin's mailDone of a message that waited, up to the "delivered"
//     receipt read on the sender's link, beside a bare line echo on the same
//     socket pair (target <= 10x).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/store.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/session/handle.hpp"
#include "runner_bench_support.hpp"

namespace {

namespace asio = boost::asio;
namespace bus = ombrel_runner::bus;
namespace model = ombrel_runner::bus::model;
namespace session = ombrel_runner::session;
using ombrel_runner::bench::Laps;
namespace fs = std::filesystem;
using ombrel_proto::Sender;

fs::path tmpfs_folder() {
  const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  const fs::path dir = base / ("ombrel-bench-bus-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

std::shared_ptr<bus::Bus> new_bus(std::shared_ptr<session::Sessions> sessions, const fs::path& file) {
  bus::BusStart o;
  o.sessions = std::move(sessions);
  o.settings = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::BusRules>>(
      ombrel_runner::runner_settings::BusRules{});
  o.consent = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::ConnectedSet>>(
      ombrel_runner::runner_settings::ConnectedSet{"claude", "codex"});
  o.bus_file = file;
  o.clock = [] { return std::uint64_t{1'800'000'000'000}; };
  return bus::Bus::start(ombrel_runner::bench::io().get_executor(), std::move(o));
}

// The document of the commit benchmarks, put into the bus's registry.
void fill(bus::Bus& b) {
  auto r = b.registry();
  const std::string text(1024, 'x');
  for (int i = 0; i < 32; ++i) {
    model::Mailbox m;
    m.id = "mb-" + std::to_string(100000 + i);
    m.name = "session " + std::to_string(i);
    m.kind = "claude";
    m.durable = "sid:" + std::string(32, static_cast<char>('a' + i % 6));
    m.retention = ombrel_proto::Retention::of_hours(24);
    for (int k = 0; k < 5; ++k) {
      model::Queued q;
      q.id = "m-0190a7a4-1b2c-7d3e-8f40-" + std::to_string(100000000000 + i * 5 + k);
      q.from = Sender::host();
      q.text = text;
      q.at = 1'800'000'000'000;
      r->queues[m.id].push_back(std::move(q));
    }
    r->mailboxes.push_back(std::move(m));
  }
  for (int i = 0; i < 512; ++i)
    r->sent_log.push_back(model::SentNote{Sender::host(), "m-" + std::to_string(i), "mb-100000", {}, 1, false});
  for (int i = 0; i < 200; ++i) {
    ombrel_proto::BusMessage e;
    e.msg_id = "m-log-" + std::to_string(i);
    e.at_ms = 1'800'000'000'000;
    e.from = "host";
    e.from_name = "the user";
    e.to = "mb-100000";
    e.to_name = "session 0";
    e.text = "a message of the user, number " + std::to_string(i);
    e.status = ombrel_proto::BusMessageStatus::Delivered{};
    r->host.push_back(std::move(e));
  }
}

void BM_CommitUnchanged(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "bus.json");
  fill(*b);
  b->commit();
  for (auto _ : state) b->commit();
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitUnchanged)->Unit(benchmark::kMicrosecond);

void BM_OrderedDumpFloor(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "unused.json");
  fill(*b);
  std::string text;
  {
    auto r = b->registry();
    text = bus::store::to_json(*r);
  }
  const auto value = nlohmann::ordered_json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  fs::remove_all(dir);
}
BENCHMARK(BM_OrderedDumpFloor)->Unit(benchmark::kMicrosecond);

void BM_CommitChanged(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "bus.json");
  fill(*b);
  b->commit();
  std::uint32_t hours = 1;
  Laps laps;
  for (auto _ : state) {
    laps.start();
    {
      auto r = b->registry();
      r->mailboxes.front().retention = ombrel_proto::Retention::of_hours(hours++ % 700 + 1);
    }
    b->commit();
    laps.stop();
  }
  laps.report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_CommitChanged)->Unit(benchmark::kMicrosecond);

void BM_DurableWriteFloor(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "unused.json");
  fill(*b);
  std::string text;
  {
    auto r = b->registry();
    text = bus::store::to_json(*r);
  }
  const std::string tmp = (dir / "bus.json.tmp").string(), final_path = (dir / "bus.json").string();
  Laps laps;
  for (auto _ : state) {
    laps.start();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), final_path.c_str());
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(d);
    ::close(d);
    laps.stop();
  }
  laps.report(state);
  fs::remove_all(dir);
}
BENCHMARK(BM_DurableWriteFloor)->Unit(benchmark::kMicrosecond);

void BM_Reconcile200(benchmark::State& state) {
  auto sessions = session::new_sessions();
  std::vector<session::TaskEnds> ends;
  auto& ex = ombrel_runner::bench::io();
  for (int i = 0; i < 200; ++i) {
    const auto id = session::SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<ombrel_runner::Doorbell>(ex.get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "claude";
    h.agent = "claude";
    h.claude_mark = true;
    h.set_agent_name("session " + std::to_string(i));
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
  }
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(sessions, dir / "bus.json");
  auto once = [&] { asio::co_spawn(ex, b->reconcile(), asio::use_future).get(); };
  once();
  for (auto _ : state) once();
  fs::remove_all(dir);
}
BENCHMARK(BM_Reconcile200)->Unit(benchmark::kMicrosecond);

void BM_RefusalInAFullWindow(benchmark::State& state) {
  const fs::path dir = tmpfs_folder();
  auto b = new_bus(session::new_sessions(), dir / "bus.json");
  for (std::uint32_t i = 0; i < b->timings().denials_per_window; ++i) b->denied(Sender::host(), "mb-x", "why");
  for (auto _ : state) b->denied(Sender::mailbox("mb-a"), "mb-x", "limit: messages per minute");
  fs::remove_all(dir);
}
BENCHMARK(BM_RefusalInAFullWindow);

// --- sends and receipts over plugin links --------------------------------------

namespace wire = ombrel_connector::wire;
using Socket = asio::local::stream_protocol::socket;

// The endpoint's link table over socket pairs. The bus writes its lines to
// the runner's end; a reader there hands the plugin's mailTaken and mailDone
// lines to the bus, as the endpoint does, and echoes every other line back
// (the floor). The benchmark is the plugin, at the other end.
class PairLinks final : public bus::MailLinks {
 public:
  struct Link {
    session::SessionId session;
    std::string owner;
    std::unique_ptr<Socket> ours;
    int peer = -1;  // the plugin's end, read and written blocking
    std::string in;
    std::mutex write;
  };

  ~PairLinks() override {
    for (auto& [id, l] : links_) ::close(l->peer);
  }
  // Ends every link from the plugin's side: each reader stops and lets go
  // of the bus.
  void close() {
    std::lock_guard lock(mu_);
    for (auto& [id, l] : links_) ::shutdown(l->peer, SHUT_RDWR);
  }
  Link& open(const session::SessionId& s, std::string owner, std::shared_ptr<bus::Bus> to) {
    auto l = std::make_unique<Link>();
    l->session = s;
    l->owner = std::move(owner);
    l->ours = std::make_unique<Socket>(ombrel_runner::bench::io());
    Socket peer(ombrel_runner::bench::io());
    asio::local::connect_pair(*l->ours, peer);
    l->peer = peer.release();
    Link& made = *l;
    {
      std::lock_guard lock(mu_);
      links_.emplace(s, std::move(l));
    }
    asio::co_spawn(ombrel_runner::bench::io(), serve(made, std::move(to)), asio::detached);
    return made;
  }
  std::optional<std::string> mail_owner(const session::SessionId& s) const override {
    std::lock_guard lock(mu_);
    auto it = links_.find(s);
    if (it == links_.end()) return std::nullopt;
    return it->second->owner;
  }
  bool takes_whole(const session::SessionId&) const override { return false; }
  bool send_mail(const session::SessionId& s, const wire::Mail& mail) override {
    Link* l = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = links_.find(s);
      if (it == links_.end()) return false;
      l = it->second.get();
    }
    return write(*l, wire::to_line(mail));
  }
  bool withdraw(const session::SessionId&, std::string_view) override { return false; }

  // The plugin's side: one line written, one line read.
  static void say(const Link& l, const std::string& line) {
    if (::write(l.peer, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
  }
  static std::string hear(Link& l) {
    for (;;) {
      const auto nl = l.in.find('\n');
      if (nl != std::string::npos) {
        std::string line = l.in.substr(0, nl);
        l.in.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t n = ::read(l.peer, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      l.in.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The id of the next mail line the plugin reads.
  static std::string mail_id(Link& l) {
    auto parsed = wire::parse(hear(l));
    if (!parsed || parsed->index() != wire::kMail) std::abort();
    return std::get<wire::kMail>(*parsed).id;
  }
  // The plugin takes the mail and finishes it.
  static void take_and_finish(const Link& l, const std::string& id) {
    say(l, R"({"v":4,"op":"mailTaken","id":")" + id + "\"}\n" + R"({"v":4,"op":"mailDone","id":")" + id +
               R"(","ok":true})" "\n");
  }

 private:
  static bool write(Link& l, const std::string& text) {
    std::lock_guard lock(l.write);
    boost::system::error_code ec;
    asio::write(*l.ours, asio::buffer(text), ec);
    return !ec;
  }
  static asio::awaitable<void> serve(Link& l, std::shared_ptr<bus::Bus> to) {
    asio::streambuf buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*l.ours, buf, '\n', asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<std::ptrdiff_t>(n));
      buf.consume(n);
      auto parsed = wire::parse(std::string_view(line).substr(0, line.size() - 1));
      if (parsed && parsed->index() == wire::kMailTaken) {
        to->mail_taken(l.session, std::get<wire::kMailTaken>(*parsed).id);
      } else if (parsed && parsed->index() == wire::kMailDone) {
        const auto& d = std::get<wire::kMailDone>(*parsed);
        to->mail_done(l.session, d.id, d.ok);
      } else {
        write(l, line);
      }
    }
  }

  mutable std::mutex mu_;
  std::map<session::SessionId, std::unique_ptr<Link>> links_;
};

// Sessions A and B of Claude Code, each with its plugin link, on a bus
// saving into tmpfs. The clock moves 12 s per send of A, so A stays within
// its messages per minute.
struct LinkStand {
  fs::path dir = tmpfs_folder();
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  std::vector<session::TaskEnds> ends;
  std::shared_ptr<PairLinks> links = std::make_shared<PairLinks>();
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000'000);
  std::shared_ptr<bus::Bus> b;
  session::SessionId a = add("A"), to = add("B");
  bus::LiveFacts facts;
  std::string mb_a, mb_b;
  PairLinks::Link* link_a = nullptr;
  PairLinks::Link* link_b = nullptr;

  LinkStand() {
    bus::BusStart o;
    o.sessions = sessions;
    o.settings = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::BusRules>>(
        ombrel_runner::runner_settings::BusRules{});
    o.consent = std::make_shared<ombrel_runner::SwapCell<ombrel_runner::runner_settings::ConnectedSet>>(
        ombrel_runner::runner_settings::ConnectedSet{"claude"});
    o.links = links;
    o.claude_home = dir / "claude";
    o.bus_file = dir / "bus.json";
    o.clock = [c = clock] { return c->load(); };
    b = bus::Bus::start(ombrel_runner::bench::io().get_executor(), std::move(o));
    link_a = &links->open(a, "10:1", b);
    link_b = &links->open(to, "20:2", b);
    facts = asio::co_spawn(ombrel_runner::bench::io(), b->reconcile(), asio::use_future).get();
    mb_a = b->mailbox_id(a).value_or("");
    mb_b = b->mailbox_id(to).value_or("");
    if (mb_a.empty() || mb_b.empty()) std::abort();
    b->commit();
  }
  ~LinkStand() {
    links->close();
    fs::remove_all(dir);
  }

  session::SessionId add(const std::string& name) {
    const auto id = session::SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<ombrel_runner::Doorbell>(ombrel_runner::bench::io().get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "claude";
    h.agent = "claude";
    h.claude_mark = true;
    h.set_agent_name(name);
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
    return id;
  }
  // A send to B, its answer's result word.
  std::string send(const Sender& from, std::optional<ombrel_proto::Chain> chain, const std::string& text) {
    auto answer = asio::co_spawn(ombrel_runner::bench::io(),
                                 b->send(from, std::move(chain), mb_b, text, facts, std::nullopt, 0, false,
                                         ombrel_proto::BusLevel::norm),
                                 asio::use_future)
                      .get();
    return std::string(answer.result());
  }
  std::string from_a(const std::string& text) {
    *clock += 12'000;
    return send(Sender::mailbox(mb_a), ombrel_proto::Chain{}, text);
  }
  // Whether nothing is in hand or waiting for `mailbox`.
  bool settled(const std::string& mailbox) {
    auto r = b->registry();
    auto p = r->pending.find(mailbox);
    auto q = r->queues.find(mailbox);
    return (p == r->pending.end() || p->second.empty()) && (q == r->queues.end() || q->second.empty());
  }
  void until_settled(const std::string& mailbox) {
    while (!settled(mailbox)) std::this_thread::yield();
  }
};

// The CPU time of the whole process (every thread) per iteration, its
// untimed steps included, beside the wall times: on a loaded machine the
// two part ways. (The timed part of an iteration is its manual time.)
struct ProcessCpu {
  double at = ombrel_runner::bench::cpu_seconds_self();
  void report(benchmark::State& state) const {
    if (state.iterations() == 0) return;
    state.counters["cpu_us"] =
        (ombrel_runner::bench::cpu_seconds_self() - at) * 1e6 / static_cast<double>(state.iterations());
  }
};

void BM_SendOverALink(benchmark::State& state) {
  LinkStand s;
  Laps laps;
  ProcessCpu cpu;
  for (auto _ : state) {
    laps.start();
    const auto at = std::chrono::steady_clock::now();
    const std::string result = s.from_a("a message of A to B");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
    laps.stop();
    if (result != "sent") {
      state.SkipWithError(("the send was " + result).c_str());
      break;
    }
    const std::string id = PairLinks::mail_id(*s.link_b);
    PairLinks::take_and_finish(*s.link_b, id);
    s.until_settled(s.mb_b);
  }
  laps.report(state);
  cpu.report(state);
}
BENCHMARK(BM_SendOverALink)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_UserSendsPerSecond(benchmark::State& state) {
  LinkStand s;
  ProcessCpu cpu;
  for (auto _ : state) {
    const std::string result = s.send(Sender::host(), std::nullopt, "a message of the user");
    if (result != "sent") {
      state.SkipWithError(("the send was " + result).c_str());
      break;
    }
    const std::string id = PairLinks::mail_id(*s.link_b);
    s.b->mail_taken(s.to, id);
    s.b->mail_done(s.to, id, true);
  }
  state.SetItemsProcessed(state.iterations());
  cpu.report(state);
}
BENCHMARK(BM_UserSendsPerSecond)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReceiptRoundTrip(benchmark::State& state) {
  LinkStand s;
  Laps laps;
  ProcessCpu cpu;
  for (auto _ : state) {
    // B holds the user's message while A's waits behind it.
    if (s.send(Sender::host(), std::nullopt, "first") != "sent") {
      state.SkipWithError("the first was not sent");
      break;
    }
    const std::string first = PairLinks::mail_id(*s.link_b);
    if (s.from_a("second") != "queued") {
      state.SkipWithError("the second did not wait");
      break;
    }
    PairLinks::take_and_finish(*s.link_b, first);
    const std::string second = PairLinks::mail_id(*s.link_b);
    laps.start();
    const auto at = std::chrono::steady_clock::now();
    PairLinks::take_and_finish(*s.link_b, second);
    const std::string receipt = PairLinks::mail_id(*s.link_a);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count());
    laps.stop();
    PairLinks::take_and_finish(*s.link_a, receipt);
    s.until_settled(s.mb_a);
    s.until_settled(s.mb_b);
  }
  laps.report(state);
  cpu.report(state);
}
BENCHMARK(BM_ReceiptRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_LineEchoFloor(benchmark::State& state) {
  LinkStand s;
  const std::string line = R"({"v":4,"op":"echo","id":"m-0190a7a4-1b2c-7d3e-8f40-123456789abc"})" "\n";
  Laps laps;
  ProcessCpu cpu;
  for (auto _ : state) {
    laps.start();
    PairLinks::say(*s.link_b, line);
    benchmark::DoNotOptimize(PairLinks::hear(*s.link_b));
    laps.stop();
  }
  laps.report(state);
  cpu.report(state);
}
BENCHMARK(BM_LineEchoFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
