// The user's bus requests over the client connection: a runner with its bus
// serving WebSocket clients on a socket in a temporary folder, the in-process
// Beast client, agent sessions in the runner's session table, and the
// sessions' plugin links a table that records what the bus writes and
// answers withdrawals as a plugin would. The replies' texts are checked as
// they stand; the runner's waits are shortened, never slept through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/host.hpp"
#include "runner/bus/model/asks.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/bus/system_message.hpp"
#include "runner/bus/view_fit.hpp"
#include "runner/pty/doorbell.hpp"
#include "runner/ws/bus_answers.hpp"
#include "runner/ws/sessions_reply.hpp"
#include "runner/ws/ws_link.hpp"
#include "skip_or_fail.hpp"
#include "support.hpp"
#include "ws_client.hpp"

namespace ombrel_runner::test {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using bus::SessionId;

// The plugin links of the sessions: what the bus wrote, and a plugin that
// answers a withdrawal (or keeps silent).
class PluginLinks final : public bus::MailLinks {
 public:
  enum class OnWithdraw { Give, Keep, Silent };

  void open(const SessionId& s, bool whole) {
    std::lock_guard lock(mu_);
    links_[s] = Link{whole, {}, {}};
  }
  void close(const SessionId& s) {
    std::lock_guard lock(mu_);
    links_.erase(s);
  }
  void answer(OnWithdraw how) { on_withdraw_ = how; }
  void attach(std::shared_ptr<bus::Bus> b, boost::asio::any_io_executor ex) {
    bus_ = b;
    ex_ = ex;
  }
  std::vector<std::string> texts(const SessionId& s) {
    std::lock_guard lock(mu_);
    return links_.contains(s) ? links_[s].texts : std::vector<std::string>{};
  }
  std::vector<std::string> ids(const SessionId& s) {
    std::lock_guard lock(mu_);
    return links_.contains(s) ? links_[s].ids : std::vector<std::string>{};
  }
  std::vector<std::string> withdrawals() {
    std::lock_guard lock(mu_);
    return withdrawn_;
  }

  std::optional<std::string> mail_owner(const SessionId& s) const override {
    std::lock_guard lock(mu_);
    if (!links_.contains(s)) return std::nullopt;
    return "1:2";
  }
  bool takes_whole(const SessionId& s) const override {
    std::lock_guard lock(mu_);
    auto it = links_.find(s);
    return it != links_.end() && it->second.whole;
  }
  bool send_mail(const SessionId& s, const ombrel_connector::wire::Mail& mail) override {
    std::lock_guard lock(mu_);
    auto it = links_.find(s);
    if (it == links_.end()) return false;
    it->second.texts.push_back(mail.text);
    it->second.ids.push_back(mail.id);
    return true;
  }
  bool withdraw(const SessionId& s, std::string_view id) override {
    {
      std::lock_guard lock(mu_);
      if (!links_.contains(s)) return false;
      withdrawn_.emplace_back(id);
    }
    const OnWithdraw how = on_withdraw_.load();
    if (how != OnWithdraw::Silent) {
      // The plugin's answer arrives on the link's own task, later.
      boost::asio::post(ex_, [b = bus_, s, id = std::string(id), give = how == OnWithdraw::Give] {
        if (auto bus = b.lock()) bus->mail_withdrawn(s, id, give);
      });
    }
    return true;
  }

 private:
  struct Link {
    bool whole = false;
    std::vector<std::string> texts;
    std::vector<std::string> ids;
  };
  mutable std::mutex mu_;
  std::map<SessionId, Link> links_;
  std::vector<std::string> withdrawn_;
  std::atomic<OnWithdraw> on_withdraw_{OnWithdraw::Give};
  std::weak_ptr<bus::Bus> bus_;
  boost::asio::any_io_executor ex_;
};

// A runner of this edition with the bus on (or off), serving an owner and a
// remote socket.
class BusRunner {
 public:
  explicit BusRunner(bool with_bus = true) : io_(new boost::asio::io_context) {
    // Kept reachable for the whole process, as the runner's own context is.
    static auto* contexts = new std::vector<boost::asio::io_context*>;
    contexts->push_back(io_);
    fs::create_directories(dir_.path() / "state");
    fs::permissions(dir_.path() / "state", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(dir_.path() / "work");
    work_.emplace(io_->get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([io = io_] { io->run(); });

    auto config = resolved_with({{"shell", "/bin/sh", {}}});
    config.bus_offered = with_bus;
    state::StartHooks hooks;
    auto ex = io_->get_executor();
    hooks.start_bus = [this, ex](const state::RunnerState& s, const std::optional<fs::path>& bus_file) {
      bus::BusStart o;
      o.sessions = s.sessions;
      o.claude_home = s.claude_home;
      o.codex_home = s.codex_home;
      o.signals = s.events;
      o.settings = s.settings->bus;
      o.consent = s.settings->connected;
      o.session_types = s.session_types;
      o.pool = s.pool;
      o.links = links;
      o.bus_file = bus_file;
      return bus::Bus::start(ex, std::move(o));
    };
    auto built = boost::asio::co_spawn(*io_, state::RunnerState::build(std::move(config), {}, std::move(hooks)),
                                       boost::asio::use_future);
    state_ = built.get();
    if (state_.bus) links->attach(state_.bus, ex);
    if (state_.settings) state_.settings->connected->store({"claude", "codex"});
    serve(owner_, "owner.sock", ws::conn::ClientKind::owner);
    serve(remote_, "remote.sock", ws::conn::ClientKind::remote);
  }
  ~BusRunner() {
    // The sessions a test started (a shell an answered spawn question
    // started, for one) end with the runner: none outlives its test.
    if (state_.sessions) {
      run([&]() -> boost::asio::awaitable<void> {
        std::vector<session::SessionHandle> running;
        {
          auto lock = co_await state_.sessions->mutex.lock();
          for (auto& [id, h] : state_.sessions->map) running.push_back(std::move(h));
          state_.sessions->map.clear();
        }
        // A session with a process is killed and waited for until its
        // process is reaped; the table's other entries have none.
        boost::asio::steady_timer step(co_await boost::asio::this_coro::executor);
        for (auto& h : running) {
          if (!h.pid || !h.cells) continue;
          co_await h.stop();
          for (int i = 0; i < 2000 && !h.cells->ended.load(); ++i) {
            step.expires_after(std::chrono::milliseconds(5));
            co_await step.async_wait(boost::asio::use_awaitable);
          }
        }
      });
    }
    std::promise<void> closed;
    boost::asio::post(*io_, [&] {
      boost::system::error_code ec;
      if (owner_) owner_->close(ec);
      if (remote_) remote_->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
    work_.reset();
    io_->stop();
    for (auto& t : threads_) t.join();
  }

  fs::path socket(bool remote = false) const { return dir_.path() / (remote ? "remote.sock" : "owner.sock"); }
  state::RunnerState& state() { return state_; }
  bus::Bus& bus() { return *state_.bus; }
  const fs::path& folder() const { return dir_.path(); }

  // An agent session in the session table (no process: the bus reads the
  // handle's fields and cells).
  SessionId add(const std::string& name, const std::string& agent = "claude") {
    const SessionId id = SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(io_->get_executor()), session::Activity::Waiting);
    h.session_type = agent;
    h.agent = agent;
    h.claude_mark = agent == "claude";
    h.set_agent_name(name);
    ends_.push_back(std::move(e));
    run([&]() -> boost::asio::awaitable<void> {
      auto lock = co_await state_.sessions->mutex.lock();
      state_.sessions->map.insert_or_assign(id, std::move(h));
    });
    return id;
  }
  void end(const SessionId& id) {
    run([&]() -> boost::asio::awaitable<void> {
      auto lock = co_await state_.sessions->mutex.lock();
      state_.sessions->map.erase(id);
    });
  }
  std::string mailbox(const SessionId& id) {
    std::string mb;
    run([&]() -> boost::asio::awaitable<void> {
      co_await state_.bus->reconcile();
      mb = state_.bus->mailbox_id(id).value_or("");
    });
    return mb;
  }
  void run(std::function<boost::asio::awaitable<void>()> body) {
    boost::asio::co_spawn(*io_, body(), boost::asio::use_future).get();
  }

  std::shared_ptr<PluginLinks> links = std::make_shared<PluginLinks>();

 private:
  void serve(std::unique_ptr<boost::asio::local::stream_protocol::acceptor>& acceptor, const char* name,
             ws::conn::ClientKind kind) {
    auto listening = ws::conn::listen_local(io_->get_executor(), dir_.path() / name);
    if (!listening) throw std::runtime_error("cannot listen: " + listening.error());
    acceptor = std::make_unique<boost::asio::local::stream_protocol::acceptor>(std::move(*listening));
    boost::asio::co_spawn(*io_, ws::conn::serve_local(*acceptor, state_, kind), boost::asio::detached);
  }

  TempDir dir_;
  // Set for this runner's life only: a later test's programs must not write
  // into this runner's folder once it is gone.
  ombrel_test::ScopedEnv home_{"OMBREL_HOME", (dir_.path() / "state").string()};
  ombrel_test::ScopedEnv claude_{"CLAUDE_CONFIG_DIR", (dir_.path() / "claude").string()};
  ombrel_test::ScopedEnv codex_{"CODEX_HOME", (dir_.path() / "codex").string()};
  boost::asio::io_context* io_;  // never destroyed: tasks may still post to it
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> owner_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> remote_;
  state::RunnerState state_;
  std::vector<session::TaskEnds> ends_;
};

json request(std::uint64_t id, std::string_view op, json fields = json::object()) {
  fields["id"] = id;
  fields["op"] = op;
  return fields;
}

// The message of an error reply, or the reply's op when it is none.
std::string answer_text(const json& reply) {
  if (reply.value("op", "") == "error") return reply.value("message", "");
  return reply.value("op", "");
}

constexpr std::string_view kNoBus = "this runner has no message bus";
constexpr std::string_view kAdmin = "requires admin: use the owner/local client, or enable remote admin on the runner";

// Every bus row on a runner without a bus, from a connection without the
// manage-bus right: the bus refusal, before any grant check.
TEST(BusClient, EveryBusRowWithoutABusAnswersNoBusBeforeTheGrantCheck) {
  BusRunner runner(false);
  WsClient remote(runner.socket(true));
  const std::vector<json> rows = {
      request(1, "bus_list"),
      request(2, "bus_cancel", {{"msg_id", "m-x"}}),
      request(3, "bus_remove", {{"mailbox", "mb-aaaaaa"}}),
      request(4, "bus_ask_decide", {{"ask_id", "a-x"}, {"decision", "always_allow"}}),
      request(5, "bus_system", {{"to", "mb-aaaaaa"}, {"template", "status"}}),
      request(6, "bus_rule_set", {{"base_version", 0}, {"rule", {{"from", "*"}, {"to", "*"}, {"action", "allow"}}}}),
      request(7, "bus_rule_remove", {{"base_version", 0}, {"rule_id", "r-aaaaaa"}}),
      request(8, "bus_mail_set", {{"base_version", 0}, {"enabled", false}}),
      request(9, "bus_provider_add", {{"name", "alpha"}, {"description", "d"}}),
      request(10, "bus_provider_renew", {{"name", "alpha"}}),
      request(11, "bus_provider_remove", {{"name", "alpha"}}),
  };
  for (const auto& r : rows) EXPECT_EQ(answer_text(remote.ask(r)), kNoBus) << r.dump();
}

TEST(BusClient, RightsOnARunnerWithABus) {
  BusRunner runner;
  WsClient remote(runner.socket(true));
  struct Case {
    json req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {request(1, "bus_provider_add", {{"name", "alpha"}, {"description", "d"}}), std::string(kAdmin)},
      {request(2, "bus_mail_set", {{"base_version", 0}, {"enabled", false}}), std::string(kAdmin)},
      {request(3, "bus_ask_decide", {{"ask_id", "a-x"}, {"decision", "always_deny"}}), std::string(kAdmin)},
      // Neither needs the right; both reach the bus.
      {request(4, "bus_list"), "bus"},
      {request(5, "bus_cancel", {{"msg_id", "m-x"}}), "no message of yours with that id is waiting"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_text(remote.ask(c.req)), c.want) << c.req.dump();
}

TEST(BusClient, StatusMessageToAClaudeSessionAndTheAgentsAnswer) {
  BusRunner runner;
  const SessionId a = runner.add("reviewer");
  runner.links->open(a, false);
  const std::string mb = runner.mailbox(a);
  ASSERT_FALSE(mb.empty());
  WsClient client(runner.socket());

  const json sent = client.ask(request(7, "bus_system", {{"to", mb}, {"template", "status"}}));
  ASSERT_EQ(sent.value("op", ""), "bus_sent") << sent.dump();
  const json& m = sent["message"];
  EXPECT_EQ(m["from"], "host");
  EXPECT_EQ(m["to"], mb);
  EXPECT_EQ(m["text"], std::string(*bus::system_template("status")));
  EXPECT_EQ(m["text"].get<std::string>().size(), 443u);
  EXPECT_EQ(m["status"]["kind"], "queued") << m.dump();
  EXPECT_EQ(m["status"]["expires_at_ms"].get<std::uint64_t>(), m["at_ms"].get<std::uint64_t>() + 300'000);
  const std::string id = m["msg_id"];
  // Written to the session's link at once.
  const auto ids = runner.links->ids(a);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], id);

  // The agent answers the user; the user's log shows it delivered.
  runner.run([&]() -> boost::asio::awaitable<void> {
    auto facts = co_await runner.bus().reconcile();
    auto answer = co_await runner.bus().send(bus::Sender::mailbox(mb), ombrel_proto::Chain{}, "host",
                                             R"({"model":"m","doing":"tests"})", facts, id, 0, false,
                                             ombrel_proto::BusLevel::norm);
    EXPECT_EQ(answer.result(), "delivered");
  });
  const auto event = client.until([&](const Received& r) {
    if (!is_event(r)) return false;
    const json e = json::parse(r.bytes.substr(1), nullptr, false);
    return e.value("ev", "") == "bus_message" && e.dump().find("\"re\":\"" + id + "\"") != std::string::npos;
  });
  ASSERT_TRUE(event.has_value());
  const json e = json::parse(event->bytes.substr(1));
  EXPECT_NE(e.dump().find("\"delivered\""), std::string::npos) << e.dump();

  // The list carries the view and the user's log, both entries.
  const json listed = client.ask(request(8, "bus_list"));
  ASSERT_EQ(listed.value("op", ""), "bus") << listed.dump();
  EXPECT_EQ(listed["history"].size(), 2u) << listed.dump();
  EXPECT_NE(listed["state"].dump().find(mb), std::string::npos);
}

// The bus's own workload: 64 mailboxes and a full user's log of status
// messages, some 147 KB together, more than one frame holds. The list keeps
// the view whole and the newest entries that fit, oldest first.
TEST(BusClient, ListOfAFullLogCarriesTheNewestEntriesThatFit) {
  BusRunner runner;
  std::vector<std::string> boxes;
  for (int i = 0; i < 64; ++i) {
    const SessionId s = runner.add(fmt::format("agent {:02}", i));
    runner.links->open(s, false);
    boxes.push_back(runner.mailbox(s));
  }
  const std::string text(*bus::system_template("status"));
  std::vector<std::string> ids;
  runner.run([&]() -> boost::asio::awaitable<void> {
    {
      auto r = runner.bus().registry();
      for (int i = 0; i < 200; ++i) {
        ombrel_proto::BusMessage m;
        m.msg_id = bus::new_id("m");
        m.at_ms = runner.bus().now() + i;
        m.from = "host";
        m.from_name = "you";
        m.to = boxes[i % boxes.size()];
        m.to_name = fmt::format("agent {:02}", i % 64);
        m.text = text;
        m.status = ombrel_proto::BusMessageStatus::Queued{m.at_ms + 300'000};
        ids.push_back(m.msg_id);
        bus::model::log_host(*r, std::move(m));
      }
    }
    runner.bus().commit();
    co_return;
  });
  WsClient client(runner.socket());
  const json listed = client.ask(request(9, "bus_list"));
  ASSERT_EQ(listed.value("op", ""), "bus") << listed.dump().substr(0, 300);
  EXPECT_EQ(listed["state"]["mailboxes"].size(), 64u);

  // The reply's frame as it arrived: within the ceiling.
  std::size_t frame = 0;
  for (const auto& r : client.arrived)
    if (reply_id(r) == 9u) frame = r.bytes.size();
  EXPECT_LE(frame, ombrel_proto::FRAME_MAX);

  // The newest entries, in the log's order, the newest last.
  const json& history = listed["history"];
  ASSERT_GT(history.size(), 50u);
  ASSERT_LT(history.size(), 200u);
  const std::size_t skipped = ids.size() - history.size();
  for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i]["msg_id"], ids[skipped + i]) << i;
  // As many as fit: the next older entry, with its comma, would not.
  const std::size_t entry = history[0].dump().size();
  EXPECT_GT(frame + entry + 1, ombrel_proto::FRAME_MAX) << frame << " + " << entry;
}

// At the ceiling: a log that fills the frame to its last byte goes whole;
// one byte more leaves the oldest entry out; an entry that alone cannot go
// leaves the history empty.
TEST(BusClient, TheListsLogFillsTheFrameToItsLastByte) {
  auto entry = [](std::string id, std::size_t len) {
    ombrel_proto::BusMessage m;
    m.msg_id = std::move(id);
    m.at_ms = 1;
    m.from = "host";
    m.to = "mb-aaaaaa";
    m.text = std::string(len, 'a');
    m.status = ombrel_proto::BusMessageStatus::Delivered{};
    return m;
  };
  auto listed = [](std::vector<ombrel_proto::BusMessage> log) {
    const auto reply = ws::conn::bus_reply(4, ombrel_proto::BusState{}, std::move(log));
    std::vector<std::string> ids;
    for (const auto& m : std::get<ombrel_proto::Reply::Bus>(reply.value).history) ids.push_back(m.msg_id);
    return std::pair{ws::conn::reply_frame(reply).size(), ids};
  };
  const std::size_t at_zero = listed({entry("m-old", 10), entry("m-new", 0)}).first;
  const std::size_t fill = ombrel_proto::FRAME_MAX - at_zero;
  struct Case {
    std::size_t newest;
    std::vector<std::string> kept;
  } cases[] = {
      {fill, {"m-old", "m-new"}},
      {fill + 1, {"m-new"}},
      {ombrel_proto::FRAME_MAX, {}},
  };
  for (const auto& c : cases) {
    const auto [frame, ids] = listed({entry("m-old", 10), entry("m-new", c.newest)});
    EXPECT_EQ(ids, c.kept) << c.newest;
    EXPECT_LE(frame, ombrel_proto::FRAME_MAX) << c.newest;
  }
  EXPECT_EQ(listed({entry("m-old", 10), entry("m-new", fill)}).first, ombrel_proto::FRAME_MAX);
}

// The bus_state event of the latest view, read from what the client got.
std::optional<json> latest_view(WsClient& client, std::size_t* frame = nullptr) {
  std::optional<json> view;
  for (const auto& r : client.arrived) {
    if (!is_event(r) || r.bytes.find(R"("ev":"bus_state")") == std::string::npos) continue;
    view = json::parse(r.bytes.substr(1))["state"];
    if (frame) *frame = r.bytes.size();
  }
  return view;
}

// Waits until the latest view satisfies `pred`.
std::optional<json> view_until(WsClient& client, const std::function<bool(const json&)>& pred,
                               std::size_t* frame = nullptr) {
  for (int i = 0; i < 3000; ++i) {
    if (auto v = latest_view(client, frame); v && pred(*v)) return v;
    client.next(5ms);
  }
  return std::nullopt;
}

std::vector<std::string> ask_ids(const json& view) {
  std::vector<std::string> out;
  for (const auto& a : view["asks"]) out.push_back(a["ask_id"]);
  return out;
}

// Fifty questions of 8,000 bytes each, some 400 KB, in a view that a frame
// holds a few of: the event carries the first asked that fit, the
// connection stays, the list shows the same view, and answering the first
// question brings the next one in.
TEST(BusClient, AViewOverOneFrameCarriesTheFirstQuestionsThatFit) {
  ombrel_test::LogCapture logs("info");
  BusRunner runner;
  const SessionId asker = runner.add("asker");
  runner.links->open(asker, false);
  const std::string mb = runner.mailbox(asker);
  WsClient client(runner.socket());
  ASSERT_EQ(answer_text(client.ask(request(1, "bus_list"))), "bus");

  std::vector<std::string> asked;
  runner.run([&]() -> boost::asio::awaitable<void> {
    {
      auto r = runner.bus().registry();
      for (int i = 0; i < 50; ++i) {
        asked.push_back(fmt::format("a-{:02}", i));
        const std::string why = fmt::format("{:02} ", i) + std::string(8'000, 'w');
        EXPECT_TRUE(bus::model::ask_spawn(*r, mb, "shell", "/work", why, runner.bus().now() + i, asked.back()));
      }
    }
    runner.bus().commit();
    co_return;
  });
  std::size_t frame = 0;
  const auto view = view_until(client, [](const json& v) { return !v["asks"].empty(); }, &frame);
  ASSERT_TRUE(view.has_value());
  EXPECT_LE(frame, ombrel_proto::FRAME_MAX);
  const auto shown = ask_ids(*view);
  ASSERT_GT(shown.size(), 1u);
  ASSERT_LT(shown.size(), asked.size());
  EXPECT_EQ(shown, std::vector<std::string>(asked.begin(), asked.begin() + shown.size()));
  EXPECT_EQ((*view)["mailboxes"].size(), 1u);
  // As many as fit: one more question would not.
  const std::size_t one_ask = (*view)["asks"][0].dump().size();
  EXPECT_GT((*view).dump().size() + 1 + one_ask, bus::view_room());
  // The log says what the view left out.
  const std::string left_out = fmt::format("asks={}", asked.size() - shown.size());
  const auto lines = logs.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find("bus: the view leaves out what does not fit one frame") != std::string::npos &&
           l.find(left_out) != std::string::npos;
  })) << left_out;

  // The link stays, and the list shows what the event showed.
  const json listed = client.ask(request(2, "bus_list"));
  ASSERT_EQ(answer_text(listed), "bus");
  EXPECT_EQ(listed["state"], *view);

  // Answered, the first question leaves room for the first one left out.
  EXPECT_EQ(answer_text(client.ask(request(3, "bus_ask_decide", {{"ask_id", asked[0]}, {"decision", "deny"}}))),
            "ok");
  const std::string next = asked[shown.size()];
  const auto after = view_until(client, [&](const json& v) {
    const auto ids = ask_ids(v);
    return !ids.empty() && ids.front() == asked[1];
  });
  ASSERT_TRUE(after.has_value());
  const auto ids = ask_ids(*after);
  EXPECT_EQ(ids, std::vector<std::string>(asked.begin() + 1, asked.begin() + 1 + ids.size()));
  EXPECT_NE(std::find(ids.begin(), ids.end(), next), ids.end());
}

// Four hundred mailboxes kept offline for the day beside two running
// sessions: the view alone is over a frame. The list answers `bus` with
// both running sessions and the mailboxes that went offline last, as the
// event does.
TEST(BusClient, AListWhoseViewAloneIsOverAFrameShowsTheRunningSessions) {
  BusRunner runner;
  std::vector<std::string> running;
  for (const char* name : {"first", "second"}) {
    const SessionId s = runner.add(name);
    runner.links->open(s, false);
    running.push_back(runner.mailbox(s));
  }
  WsClient client(runner.socket());
  ASSERT_EQ(answer_text(client.ask(request(1, "bus_list"))), "bus");
  // The older a mailbox's number, the earlier it went offline.
  std::vector<std::string> gone;
  runner.run([&]() -> boost::asio::awaitable<void> {
    {
      auto r = runner.bus().registry();
      const std::uint64_t now = runner.bus().now();
      for (int i = 0; i < 400; ++i) {
        bus::model::Mailbox m;
        m.id = fmt::format("mb-x{:05}", i);
        m.name = fmt::format("{:03} {}", i, std::string(60, 'n'));
        m.kind = "claude";
        m.durable = "d-" + m.id;
        m.offline_since = now - 400'000 + i * 1'000;
        m.retention = ombrel_proto::Retention::of_hours(24);
        gone.push_back(m.id);
        r->mailboxes.push_back(std::move(m));
      }
    }
    runner.bus().commit();
    co_return;
  });
  std::size_t frame = 0;
  const auto view = view_until(client, [](const json& v) { return v["mailboxes"].size() > 2; }, &frame);
  ASSERT_TRUE(view.has_value());
  EXPECT_LE(frame, ombrel_proto::FRAME_MAX);

  const json listed = client.ask(request(2, "bus_list"));
  ASSERT_EQ(answer_text(listed), "bus") << listed.dump().substr(0, 300);
  std::size_t list_frame = 0;
  for (const auto& r : client.arrived)
    if (reply_id(r) == 2u) list_frame = r.bytes.size();
  EXPECT_LE(list_frame, ombrel_proto::FRAME_MAX);
  EXPECT_EQ(listed["state"], *view);

  std::vector<std::string> shown;
  for (const auto& m : listed["state"]["mailboxes"]) shown.push_back(m["id"]);
  ASSERT_GT(shown.size(), 2u);
  ASSERT_LT(shown.size(), gone.size());
  // The running sessions in their place, then the last to go offline.
  EXPECT_EQ(std::vector<std::string>(shown.begin(), shown.begin() + 2), running);
  EXPECT_EQ(std::vector<std::string>(shown.begin() + 2, shown.end()),
            std::vector<std::string>(gone.end() - static_cast<std::ptrdiff_t>(shown.size() - 2), gone.end()));
}

TEST(BusClient, SystemMessageRefusals) {
  BusRunner runner;
  const SessionId offline = runner.add("offline");  // no link
  const SessionId quiet = runner.add("quiet");      // its mail switched off
  runner.links->open(quiet, false);
  runner.run([&]() -> boost::asio::awaitable<void> {
    auto lock = co_await runner.state().sessions->mutex.lock();
    runner.state().sessions->map.at(quiet).set_mail(0);
  });
  const std::string mb_offline = runner.mailbox(offline);
  const std::string mb_quiet = runner.mailbox(quiet);
  WsClient client(runner.socket());
  std::uint64_t id = 1;
  auto status_to = [&](const std::string& to, const char* name = "status") {
    return answer_text(client.ask(request(id++, "bus_system", {{"to", to}, {"template", name}})));
  };
  const std::string before = runner.state().bus->bus_file() ? read_file(*runner.state().bus->bus_file()) : "";
  EXPECT_EQ(status_to(mb_offline, "Status"), "no system message `Status`");
  EXPECT_EQ(before, runner.state().bus->bus_file() ? read_file(*runner.state().bus->bus_file()) : "");
  EXPECT_EQ(status_to("pv-alpha"), "no such mailbox");
  EXPECT_EQ(status_to("reviewer"), "no such mailbox");
  // Five wait; the sixth is refused with the queue limit in the text.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_to(mb_offline), "bus_sent");
  EXPECT_EQ(status_to(mb_offline), "the session is offline and already has 5 messages waiting");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_to(mb_quiet), "bus_sent");
  EXPECT_EQ(status_to(mb_quiet), "the session's mail is off and it already has 5 messages waiting");
}

// System messages sent at once to one Codex session, of which half fail:
// each reply carries its own entry of the user's log, never one logged for
// another request meanwhile. Each run of its `codex` takes the next number
// (atomically, by making a folder), writes down its arguments (the message
// line names the message's id) and waits at the round's gate; every second
// run fails. The requests go one at a time, each once its run is waiting, so
// the test knows which run, and so which message, is each request's own;
// then the gate opens and every run of the round ends at the same moment.
TEST(BusClient, ConcurrentSystemMessagesEachReplyWithTheirOwnEntry) {
  BusRunner runner;
  const fs::path codex = runner.folder() / "codex-half";
  const fs::path runs = runner.folder() / "runs";
  fs::create_directories(runs);
  const std::string at = "'" + runs.string() + "'/$n";
  // The gate: a named pipe that the test holds open for writing; a run reads
  // it until the test closes it, which lets every reader go at once.
  const fs::path gate = runner.folder() / "gate";
  write_file(codex,
             "#!/bin/sh\nn=0\nuntil mkdir " + at + " 2>/dev/null; do n=$((n + 1)); done\n" +
                 "exec 3<'" + gate.string() + "'\n" +
                 "printf '%s\\n' \"$*\" >" + at + "/args.part && mv " + at + "/args.part " + at + "/args\n" +
                 "cat <&3 >/dev/null\n" +
                 "[ $((n % 2)) -eq 1 ] && { echo 'thread busy' >&2; exit 1; }\nexit 0\n",
             true);
  // The round's gate, closed; closing it (also when the test stops early)
  // lets its runs go.
  struct Gate {
    int fd = -1;
    void close() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
    ~Gate() { close(); }
  } held;
  const auto close_gate = [&] {
    held.close();
    fs::remove(gate);
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    held.fd = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held.fd, 0);
  };

  const SessionId coder = runner.add("coder", "codex");
  runner.run([&]() -> boost::asio::awaitable<void> {
    auto lock = co_await runner.state().sessions->mutex.lock();
    auto& h = runner.state().sessions->map.at(coder);
    h.conversation = "T";
    h.launch.program = codex.string();
    h.cells->starting.store(false);
  });
  const std::string mb = runner.mailbox(coder);
  runner.run([&]() -> boost::asio::awaitable<void> {
    runner.bus().note_mcp_up(coder, runner.bus().now());
    co_return;
  });
  // Four clients: each connection's requests run on its own strand, so the
  // answers of different clients are logged and looked up side by side.
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int c = 0; c < 4; ++c) clients.push_back(std::make_unique<WsClient>(runner.socket()));
  const auto next = [&](std::chrono::milliseconds limit) {
    for (auto& c : clients) c->next(limit / static_cast<int>(clients.size()));
  };
  constexpr int kRound = 12;
  std::uint64_t n = 1;
  int run = 0;
  std::set<std::string> ids;
  for (int round = 0; round < 4; ++round) {
    ASSERT_NO_FATAL_FAILURE(close_gate());
    // request id → its run and its client
    std::map<std::uint64_t, std::pair<int, WsClient*>> waiting;
    for (int k = 0; k < kRound; ++k, ++run) {
      WsClient& client = *clients[static_cast<std::size_t>(k) % clients.size()];
      waiting[n] = {run, &client};
      ASSERT_TRUE(client.send(control(request(n++, "bus_system", {{"to", mb}, {"template", "status"}}).dump())));
      const fs::path args = runs / std::to_string(run) / "args";
      for (int i = 0; i < 6000 && !fs::exists(args); ++i) next(8ms);
      ASSERT_TRUE(fs::exists(args)) << "run " << run << " did not reach the gate";
    }
    held.close();
    std::map<std::uint64_t, json> replies;
    const auto take = [&] {
      for (const auto& [id, to] : waiting) {
        if (replies.contains(id)) continue;
        for (const auto& r : to.second->arrived)
          if (reply_id(r) == id) replies[id] = json::parse(r.bytes.substr(1));
      }
    };
    for (int i = 0; i < 6000 && (take(), replies.size() < waiting.size()); ++i) next(8ms);
    ASSERT_EQ(replies.size(), waiting.size());
    for (const auto& [id, reply] : replies) {
      const int own = waiting.at(id).first;
      ASSERT_EQ(reply.value("op", ""), "bus_sent") << reply.dump();
      const json& m = reply["message"];
      const std::string msg_id = m.value("msg_id", "");
      EXPECT_TRUE(ids.insert(msg_id).second) << "two replies carry " << msg_id;
      // Its own run's message (the line names it "| id <msg_id> |"), and
      // that run's outcome.
      const std::string args = read_file(runs / std::to_string(own) / "args");
      const auto named = args.find(" | id ");
      ASSERT_NE(named, std::string::npos) << args;
      const std::string own_id = args.substr(named + 6, args.find(' ', named + 6) - (named + 6));
      EXPECT_EQ(msg_id, own_id) << "the reply to request " << id << " carries another request's entry";
      EXPECT_EQ(m["to"], mb);
      if (own % 2 == 1) {
        EXPECT_EQ(m["status"], json({{"kind", "failed"}, {"reason", "codex queue failed: thread busy"}})) << m.dump();
      } else {
        EXPECT_EQ(m["status"], json({{"kind", "delivered"}})) << m.dump();
      }
    }
  }
  // One run per message.
  EXPECT_EQ(std::distance(fs::directory_iterator(runs), fs::directory_iterator()), run);
}

TEST(BusClient, RemovingAMailboxOnlyOnceItsSessionEnded) {
  BusRunner runner;
  const SessionId gone = runner.add("gone");
  const SessionId s1 = runner.add("one");
  const SessionId s2 = runner.add("two");
  runner.links->open(s1, false);
  runner.links->open(s2, false);
  const std::string mb = runner.mailbox(gone);
  const std::string mb1 = runner.mailbox(s1);
  const std::string mb2 = runner.mailbox(s2);
  WsClient client(runner.socket());
  EXPECT_EQ(answer_text(client.ask(request(1, "bus_remove", {{"mailbox", mb}}))),
            "its session is running; a running session keeps its mailbox");
  EXPECT_EQ(answer_text(client.ask(request(2, "bus_remove", {{"mailbox", "mb-zzzzzz"}}))), "no such mailbox");

  // Two messages from other sessions wait for it once it is offline.
  runner.end(gone);
  runner.run([&]() -> boost::asio::awaitable<void> {
    auto facts = co_await runner.bus().reconcile();
    for (const auto& from : {mb1, mb2}) {
      auto answer = co_await runner.bus().send(bus::Sender::mailbox(from), ombrel_proto::Chain{}, mb, "hello",
                                               facts, std::nullopt, 0, false, ombrel_proto::BusLevel::norm);
      EXPECT_EQ(answer.result(), "queued");
    }
  });
  EXPECT_EQ(answer_text(client.ask(request(3, "bus_remove", {{"mailbox", mb}}))), "ok");
  // Each sender hears that the recipient left the bus.
  auto told = [&](const SessionId& s) {
    for (const auto& t : runner.links->texts(s))
      if (t.find("the recipient left the bus.") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 3000 && !(told(s1) && told(s2)); ++i) client.next(5ms);
  EXPECT_TRUE(told(s1));
  EXPECT_TRUE(told(s2));
  EXPECT_EQ(answer_text(client.ask(request(4, "bus_remove", {{"mailbox", mb}}))), "no such mailbox");
}

TEST(BusClient, CancellingTheUsersMessages) {
  BusRunner runner;
  const SessionId offline = runner.add("offline");
  const SessionId held = runner.add("held");
  const SessionId partly = runner.add("partly");
  runner.links->open(held, true);     // takes whole messages: withdrawn from the plugin
  runner.links->open(partly, false);  // written, not yet held whole
  const std::string mb_offline = runner.mailbox(offline);
  const std::string mb_held = runner.mailbox(held);
  const std::string mb_partly = runner.mailbox(partly);
  WsClient client(runner.socket());
  std::uint64_t n = 1;
  auto status_to = [&](const std::string& to, const char* level = "norm") {
    const json r = client.ask(request(n++, "bus_system", {{"to", to}, {"template", "status"}, {"level", level}}));
    EXPECT_EQ(r.value("op", ""), "bus_sent") << r.dump();
    return r["message"].value("msg_id", "");
  };
  auto cancel = [&](const std::string& id) { return answer_text(client.ask(request(n++, "bus_cancel", {{"msg_id", id}}))); };

  // Waiting in a queue: cancelled, no plugin asked; then nothing waits.
  const std::string waiting = status_to(mb_offline);
  EXPECT_EQ(cancel(waiting), "ok");
  EXPECT_EQ(cancel(waiting), "no message of yours with that id is waiting");
  EXPECT_EQ(cancel("m-unknown"), "no message of yours with that id is waiting");
  // Written to a link, not yet held: on its way.
  EXPECT_EQ(cancel(status_to(mb_partly)), "the message is on its way to the session; try again in a moment");
  EXPECT_TRUE(runner.links->withdrawals().empty());

  // An urgent message from the user goes whole into a running turn: held
  // by the plugin, and withdrawn at its word.
  const std::string one = status_to(mb_held, "urg");
  EXPECT_EQ(cancel(one), "ok");
  EXPECT_EQ(runner.links->withdrawals(), std::vector<std::string>{one});
  // The plugin keeps the next one.
  runner.links->answer(PluginLinks::OnWithdraw::Keep);
  EXPECT_EQ(cancel(status_to(mb_held, "urg")), "the message already reached the session");

  // A plugin that never answers: after the wait (3 s) the message is still in the
  // plugin's hands, and a later cancel may ask again; while one withdrawal
  // is in flight a second is refused.
  runner.links->answer(PluginLinks::OnWithdraw::Silent);
  const std::string silent = status_to(mb_held, "urg");
  WsClient other(runner.socket());
  ASSERT_TRUE(client.send(control(request(100, "bus_cancel", {{"msg_id", silent}}).dump())));
  // The first withdrawal has reached the plugin before the second asks.
  for (int i = 0; i < 5000 && runner.links->withdrawals().size() < 3; ++i) other.next(1ms);
  ASSERT_EQ(runner.links->withdrawals().size(), 3u);
  EXPECT_EQ(answer_text(other.ask(request(101, "bus_cancel", {{"msg_id", silent}}))),
            "the message is being withdrawn already");
  const auto first = client.until([](const Received& r) { return reply_id(r) == 100u; });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(answer_text(json::parse(first->bytes.substr(1))), "the message already reached the session");
  runner.links->answer(PluginLinks::OnWithdraw::Give);
  EXPECT_EQ(cancel(silent), "ok");
  EXPECT_EQ(runner.links->withdrawals().size(), 4u);
}

// Whether a session's link was written a text holding `needle`.
bool told(PluginLinks& links, const SessionId& s, std::string_view needle) {
  for (const auto& t : links.texts(s))
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

TEST(BusClient, AnsweringSpawnAndEndQuestions) {
  BusRunner runner;
  const SessionId asker = runner.add("asker");
  runner.links->open(asker, false);
  const std::string mb = runner.mailbox(asker);
  const std::string folder = (runner.folder() / "work").string();
  const std::string spawn_ask = "a-spawn", other_spawn = "a-other", end_ask = "a-end";
  runner.run([&]() -> boost::asio::awaitable<void> {
    {
      auto r = runner.bus().registry();
      bus::model::ask_spawn(*r, mb, "shell", folder + "/.", "to help", runner.bus().now(), spawn_ask);
      bus::model::ask_spawn(*r, mb, "shell", folder, "to help", runner.bus().now(), other_spawn);
      bus::model::ask_end(*r, mb, "done", runner.bus().now(), end_ask);
    }
    runner.bus().commit();
    co_return;
  });
  WsClient client(runner.socket());
  std::uint64_t n = 1;
  auto decide = [&](const std::string& id, const char* decision) {
    return answer_text(client.ask(request(n++, "bus_ask_decide", {{"ask_id", id}, {"decision", decision}})));
  };
  const std::string once_at_a_time = "a session is started or ended once at a time: answer `once` or `deny`";
  // An always-answer is refused and the question stays open.
  EXPECT_EQ(decide(spawn_ask, "always_allow"), once_at_a_time);
  EXPECT_EQ(decide(end_ask, "always_deny"), once_at_a_time);

  // `once` starts the session; the asker hears where it runs.
  EXPECT_EQ(decide(spawn_ask, "once"), "ok");
  EXPECT_EQ(decide(spawn_ask, "once"), "no such question: answered already, or it lapsed");
  const std::string approved = "approved: your request " + spawn_ask + " to start a shell session in " +
                               fs::canonical(folder).string() +
                               " — it is starting; it shows in `ombrel-bus list` once it runs";
  for (int i = 0; i < 3000 && !told(*runner.links, asker, approved); ++i) client.next(5ms);
  EXPECT_TRUE(told(*runner.links, asker, approved));
  std::size_t shells = 0;
  runner.run([&]() -> boost::asio::awaitable<void> {
    auto lock = co_await runner.state().sessions->mutex.lock();
    for (const auto& [id, h] : runner.state().sessions->map) shells += h.session_type == "shell";
  });
  EXPECT_EQ(shells, 1u);

  EXPECT_EQ(decide(other_spawn, "deny"), "ok");
  const std::string refused = "not approved: your request " + other_spawn + " to start a shell session in " +
                              folder + " — the user said no";
  for (int i = 0; i < 3000 && !told(*runner.links, asker, refused); ++i) client.next(5ms);
  EXPECT_TRUE(told(*runner.links, asker, refused));

  // The asker's session is gone by the time the user says yes.
  runner.end(asker);
  EXPECT_EQ(decide(end_ask, "once"), "that session is not running any more");
}

// The first object holding `key`, searched depth first.
const json* first_holding(const json& j, const std::string& key) {
  if (j.is_object()) {
    if (j.contains(key)) return &j;
    for (const auto& [k, v] : j.items())
      if (const json* f = first_holding(v, key)) return f;
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (const json* f = first_holding(v, key)) return f;
  }
  return nullptr;
}

// Connects an agent to the bus in the settings file, as the user does.
void connect_agent(WsClient& c, const std::string& agent, std::uint64_t id) {
  const json settings = c.ask(request(id, "get_runner_settings"));
  const json* agents = first_holding(settings, "agents");
  const json* version = first_holding(settings, "version");
  ASSERT_TRUE(agents && version) << settings.dump();
  std::string scope;
  for (const auto& a : (*agents)["agents"])
    if (a["agent"] == agent) scope = a["scope"].get<std::string>();
  const json connected = c.ask(request(id + 1, "set_agent_connected",
                                       {{"base_version", (*version)["version"]},
                                        {"agent", agent},
                                        {"on", true},
                                        {"scope", scope},
                                        {"text_version", "agent-connect 1"},
                                        {"client", "test"},
                                        {"draws", {"agent_consent"}}}));
  ASSERT_NE(connected["op"], "error") << connected.dump();
}

TEST(BusClient, AlwaysAnswersWriteTheirRuleIntoTheSettings) {
  BusRunner runner;
  const SessionId a = runner.add("A");
  const SessionId b = runner.add("B");
  runner.links->open(a, false);
  runner.links->open(b, false);
  const std::string mb_a = runner.mailbox(a);
  const std::string mb_b = runner.mailbox(b);
  // The user's rule: A's messages to B are put to the user.
  runner_settings::BusRules rules;
  runner_settings::BusRule ask_rule;
  ask_rule.id = "r-askabc";
  ask_rule.from = mb_a;
  ask_rule.to = mb_b;
  ask_rule.action = ombrel_proto::Action::Ask;
  rules.rules.push_back(ask_rule);
  // The settings file, wherever the state root puts it once written.
  auto settings_file = [] {
    for (const auto& e : fs::recursive_directory_iterator(std::getenv("OMBREL_HOME")))
      if (e.path().filename() == "runner-settings.json") return e.path();
    return fs::path();
  };
  std::vector<std::string> asked;
  auto ask_once = [&] {
    runner.state().settings->bus->store(rules);
    runner.run([&]() -> boost::asio::awaitable<void> {
      auto facts = co_await runner.bus().reconcile();
      auto answer = co_await runner.bus().send(bus::Sender::mailbox(mb_a), ombrel_proto::Chain{}, mb_b, "may I",
                                               facts, std::nullopt, 0, false, ombrel_proto::BusLevel::norm);
      EXPECT_EQ(answer.result(), "asked");
      if (const auto* q = std::get_if<ombrel_connector::bus::Answer::Asked>(&answer.value)) asked.push_back(q->msg_id);
    });
    return asked.empty() ? std::string() : asked.back();
  };
  WsClient client(runner.socket());
  // Stored in the file, the consent outlives the settings' reload.
  runner.state().settings->set_agents_passed({{"claude", {"the session's own bus credential"}}});
  connect_agent(client, "claude", 100);
  std::uint64_t n = 1;
  auto decide = [&](const std::string& id, const char* decision) {
    return answer_text(client.ask(request(n++, "bus_ask_decide", {{"ask_id", id}, {"decision", decision}})));
  };
  auto version = [&] { return runner.state().settings->version.load(); };

  // always_allow: an answered allow rule, the version moved, the message through.
  const fs::path file = settings_file();
  ASSERT_FALSE(file.empty());
  const std::string first = ask_once();
  const std::uint64_t v0 = version();
  EXPECT_EQ(decide(first, "always_allow"), "ok");
  EXPECT_EQ(version(), v0 + 1);
  const json saved = json::parse(read_file(file));
  ASSERT_EQ(saved["bus"]["rules"].size(), 1u) << saved.dump();
  const json& rule = saved["bus"]["rules"][0];
  EXPECT_EQ(rule["action"], "allow");
  EXPECT_EQ(rule["from"], mb_a);
  EXPECT_EQ(rule["to"], mb_b);
  EXPECT_EQ(rule["origin"], json({{"kind", "answered"}, {"ask_id", first}}));
  EXPECT_EQ(rule["id"].get<std::string>().size(), 8u);
  EXPECT_EQ(rule["id"].get<std::string>().rfind("r-", 0), 0u);
  EXPECT_EQ(runner.links->ids(b).size(), 1u);

  // The file edited by hand underneath: refused, the question stays open,
  // and the second attempt goes through.
  const std::string second = ask_once();
  json edited = json::parse(read_file(file));
  edited["version"] = edited["version"].get<std::uint64_t>() + 5;
  write_file(file, edited.dump());
  const std::uint64_t live = version();
  EXPECT_EQ(decide(second, "always_deny"),
            fmt::format("runner-settings.json changed underneath us (on disk {}, expected {}) — mutation refused; "
                        "reload and try again",
                        live + 5, live));
  EXPECT_EQ(decide(second, "always_deny"), "ok");
  // One rule for the pair, now a deny; the sender hears the user held it back.
  const json after = json::parse(read_file(file));
  ASSERT_EQ(after["bus"]["rules"].size(), 1u) << after.dump();
  EXPECT_EQ(after["bus"]["rules"][0]["action"], "deny");
  EXPECT_EQ(runner.links->ids(b).size(), 1u);
  for (int i = 0; i < 3000 && !told(*runner.links, a, second); ++i) client.next(5ms);
  EXPECT_TRUE(told(*runner.links, a, second));
}

// Questions about a provider's messages: one to a Codex session is let
// through once at a time, and a renewal of the provider's credential ends
// what was asked under the old one, whichever way the message goes.
TEST(BusClient, QuestionsAboutAProvidersMessages) {
  BusRunner runner;
  const SessionId coder = runner.add("coder", "codex");
  const SessionId a = runner.add("A");
  runner.links->open(a, false);
  const std::string mb_coder = runner.mailbox(coder);
  const std::string mb_a = runner.mailbox(a);
  WsClient client(runner.socket());
  std::uint64_t n = 1;
  ASSERT_EQ(client.ask(request(n++, "bus_provider_add", {{"name", "alpha"}, {"description", "d"}})).value("op", ""),
            "bus_provider_credential");
  auto ask = [&](const std::string& from, const std::string& to, bool no_always_allow) {
    bus::model::Ask q;
    q.id = bus::new_id("m");
    q.from = from;
    q.at = runner.bus().now();
    q.what.value = ombrel_proto::AskMessage{to, "hello", ombrel_proto::Chain{}, ombrel_proto::BusLevel::norm,
                                            no_always_allow};
    runner.run([&]() -> boost::asio::awaitable<void> {
      {
        auto r = runner.bus().registry();
        r->asks.push_back(q);
      }
      runner.bus().commit();
      co_return;
    });
    return q.id;
  };
  auto decide = [&](const std::string& id, const char* decision) {
    return answer_text(client.ask(request(n++, "bus_ask_decide", {{"ask_id", id}, {"decision", decision}})));
  };
  auto open_asks = [&] {
    const json listed = client.ask(request(n++, "bus_list"));
    std::vector<std::string> ids;
    for (const auto& q : listed["state"]["asks"]) ids.push_back(q.value("ask_id", ""));
    return ids;
  };

  // To a Codex session: `always_allow` is refused and the question stays
  // open (the list shows it marked); `always_deny` is taken.
  const std::string to_codex = ask("pv-alpha", mb_coder, true);
  EXPECT_EQ(decide(to_codex, "always_allow"),
            "a provider's message to a codex session is let through once at a time: answer `once`, `deny` or "
            "`always_deny`");
  EXPECT_EQ(open_asks(), std::vector<std::string>{to_codex});
  const json listed = client.ask(request(n++, "bus_list"));
  EXPECT_EQ(listed["state"]["asks"][0]["no_always_allow"], true) << listed["state"]["asks"].dump();
  EXPECT_EQ(decide(to_codex, "always_deny"), "ok");
  EXPECT_TRUE(open_asks().empty());

  // Renewed after the questions: the provider's own question is gone with
  // its old credential, and a message to it is dropped without a receipt.
  const std::string from_alpha = ask("pv-alpha", mb_coder, true);
  const std::string to_alpha = ask(mb_a, "pv-alpha", false);
  ASSERT_EQ(client.ask(request(n++, "bus_provider_renew", {{"name", "alpha"}})).value("op", ""),
            "bus_provider_credential");
  EXPECT_EQ(decide(from_alpha, "once"), "no such question: answered already, or it lapsed");
  EXPECT_EQ(decide(to_alpha, "once"), "the provider was removed or given a new credential since; its message is dropped");
  EXPECT_EQ(decide(to_alpha, "once"), "no such question: answered already, or it lapsed");
  // The sender hears of a later refusal, and never of the dropped message.
  const std::string refused = ask(mb_a, "pv-alpha", false);
  EXPECT_EQ(decide(refused, "deny"), "ok");
  for (int i = 0; i < 3000 && !told(*runner.links, a, refused); ++i) client.next(5ms);
  EXPECT_TRUE(told(*runner.links, a, refused));
  EXPECT_FALSE(told(*runner.links, a, to_alpha));
}

TEST(BusClient, ConnectedProvidersFromTheOwnersConnection) {
  BusRunner runner;
  WsClient client(runner.socket());
  const json added = client.ask(request(1, "bus_provider_add", {{"name", "alpha"}, {"description", "d"}}));
  ASSERT_EQ(added.value("op", ""), "bus_provider_credential") << added.dump();
  EXPECT_EQ(added["name"], "alpha");
  EXPECT_EQ(added["credential"].get<std::string>().size(), 32u);
  const json renewed = client.ask(request(2, "bus_provider_renew", {{"name", "alpha"}}));
  ASSERT_EQ(renewed.value("op", ""), "bus_provider_credential") << renewed.dump();
  EXPECT_NE(renewed["credential"], added["credential"]);
  EXPECT_EQ(answer_text(client.ask(request(3, "bus_provider_remove", {{"name", "alpha"}}))), "ok");
  EXPECT_EQ(client.ask(request(4, "bus_provider_add", {{"name", "Alpha"}, {"description", "d"}})).value("op", ""),
            "error");
}

TEST(BusClient, MailOffAsTheSessionsListShowsIt) {
  struct Case {
    std::string agent;
    bool claude_mark;
    bool ended;
    std::uint8_t own;  // 0 off, 1 on, 2 unset
    bool default_on;
    bool off;
  };
  const std::vector<Case> cases = {
      {"claude", true, false, 2, false, true},  {"claude", true, false, 2, true, false},
      {"codex", false, false, 0, true, true},   {"codex", false, false, 1, false, false},
      {"claude", true, true, 0, false, false},  // ended
      {"shell", false, false, 0, false, false},  // a login shell without an agent
  };
  for (const auto& c : cases) {
    auto [h, e] = session::new_handle(SessionId::v4(), std::make_shared<Doorbell>(io().get_executor()),
                                      session::Activity::Waiting);
    h.agent = c.agent;
    h.claude_mark = c.claude_mark;
    h.set_mail(c.own);
    h.cells->ended.store(c.ended);
    EXPECT_EQ(bus::MailSwitch{c.default_on}.off(h), c.off) << c.agent << " " << int(c.own) << " " << c.default_on;
  }
  EXPECT_FALSE(bus::mail_switch(nullptr).has_value());
}

// The same requests from outside: tools/runner_bus_e2e.py drives the
// harness runner-e2e-serve --bus with python3-websockets.
TEST(BusClient, TheScenarioFromOutside) {
  const fs::path harness = fs::read_symlink("/proc/self/exe").parent_path() / "runner-e2e-serve";
  OMBREL_REQUIRE_REFERENCE(fs::exists(harness), "runner-e2e-serve is not built");
  OMBREL_REQUIRE_REFERENCE(std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") == 0,
                           "python3-websockets is not installed");
  const std::string command = "/usr/bin/python3 " +
                              (fs::path(OMBREL_SOURCE_DIR) / "tools/runner_bus_e2e.py").string() + " " +
                              harness.string() + " 2>&1";
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  EXPECT_EQ(::pclose(out), 0) << text;
  EXPECT_NE(text.find("runner bus e2e: ok"), std::string::npos) << text;
}

}  // namespace
}  // namespace ombrel_runner::test
