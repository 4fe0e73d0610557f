// The bus handle with real sessions: mailboxes made for live agent sessions,
// the bus file saved and the view published only when they change, the bus
// withheld from a session whose agent the user disconnected, and a bus file
// that cannot be saved.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/log_capture.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/send.hpp"
#include "runner/bus/model/user_log.hpp"
#include "runner/session/start.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace async = ombrel_config_common::async;
using session::SessionHandle;

// The tests' shared setup: a bus in a temporary folder, started over a session table, settings and
// consent cells that the test keeps its own pointers to. A test changes one of those, calls the
// bus, then looks at the registry, the file or the events.
struct Stand {
  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  async::BroadcastSender<std::string> signals = async::make_broadcast<std::string>(64);
  // Built from `signals`, so it has to stay declared after it. Subscribing before the constructor
  // body starts the bus means that nothing the bus sends is missed.
  async::BroadcastReceiver<std::string> heard = signals.subscribe();
  std::shared_ptr<SwapCell<runner_settings::BusRules>> settings =
      std::make_shared<SwapCell<runner_settings::BusRules>>(runner_settings::BusRules{});
  std::shared_ptr<SwapCell<runner_settings::ConnectedSet>> consent =
      std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude", "codex"});
  std::shared_ptr<Bus> bus;

  // Without `file` the path lies in a `state` folder that nothing here creates, so the first save
  // also has to make the folder.
  explicit Stand(std::optional<std::filesystem::path> file = std::nullopt) {
    BusStart o;
    o.sessions = sessions;
    o.signals = signals;
    o.settings = settings;
    o.consent = consent;
    o.bus_file = file ? *file : dir.path() / "state/bus.json";
    o.socket_path = dir.path() / "ep.sock";
    bus = Bus::start(test::io().get_executor(), std::move(o));
  }

  // Empties the channel, so a second call returns only what was sent after the first. It stops
  // when nothing is waiting, or at the first result that is not a message.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    while (auto m = heard.try_receive()) {
      if (m->kind != async::BroadcastResult<std::string>::Kind::message) break;
      out.push_back(std::move(*m->message));
    }
    return out;
  }

  // A real session running /bin/sleep 600, put into the table.
  asio::awaitable<SessionId> start(const char* type, std::optional<std::string> agent, bool claude_mark,
                                   std::optional<std::string> thread = std::nullopt) {
    session::SessionLaunch launch;
    launch.program = "/bin/sleep";
    launch.args = {"600"};
    launch.agent = agent;
    const SessionId id = SessionId::v4();
    auto started = co_await session::spawn_session_under(id, launch, session::new_changes(), session::new_events(),
                                                         session::StartOptions{}, test::pool());
    EXPECT_TRUE(started.has_value());
    SessionHandle h = std::move(*started);
    // The handle is filled in before it enters the table, while no one else can see it, so these
    // writes need no lock.
    h.session_type = type;
    h.claude_mark = claude_mark;
    h.conversation = std::move(thread);
    h.cells->starting.store(false);
    // The lock is held to the end of the coroutine and covers the insertion.
    auto lock = co_await sessions->mutex.lock();
    sessions->map.insert_or_assign(id, std::move(h));
    co_return id;
  }

  asio::awaitable<void> quit_all() {
    std::vector<SessionHandle> all;
    {
      // The handles are copied under the lock and quit after it is released, so the table is not
      // blocked while each quit is awaited.
      auto lock = co_await sessions->mutex.lock();
      for (auto& [id, h] : sessions->map) all.push_back(h);
    }
    for (auto& h : all) co_await h.quit();
  }
};

// Counts events, not occurrences: an event holding the needle twice still adds one.
std::size_t count_with(const std::vector<std::string>& events, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& e : events) n += e.find(needle) != std::string::npos;
  return n;
}

TEST(BusCore, LiveAgentSessionsGetMailboxesAndOneSaveAndPublish) {
  Stand s;
  const auto file = s.dir.path() / "state/bus.json";
  test::run_async<int>([&]() -> asio::awaitable<int> {
    co_await s.start("claude", std::string("claude"), true);
    co_await s.start("codex", std::string("codex"), false, std::string("thread-1"));
    co_await s.start("claude", std::string("claude"), false);  // no Claude mark: no mailbox
    // `reconcile` brings the mailboxes in line with the session table; `commit` then saves and
    // publishes the result, so it has to come second.
    co_await s.bus->reconcile();
    s.bus->commit();

    const auto events = s.events();
    // Two mailboxes were made, yet one event is expected: a commit publishes the whole state once,
    // not once per mailbox.
    EXPECT_EQ(count_with(events, R"("ev":"bus_state")"), 1u);
    {
      auto r = s.bus->registry();
      EXPECT_EQ(r->mailboxes.size(), 2u);
      for (const auto& m : r->mailboxes) {
        // Nine characters are the prefix `mb-` and six from the short id alphabet; the search
        // below therefore starts at index 3.
        EXPECT_EQ(m.id.size(), 9u);
        EXPECT_EQ(m.id.rfind("mb-", 0), 0u);
        EXPECT_EQ(m.id.find_first_not_of(kShortIdAlphabet, 3), std::string::npos) << m.id;
      }
    }
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from the mode; what is left must be read and write for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string saved = test::read_file(file);
    EXPECT_NE(saved.find("\"mailboxes\""), std::string::npos);

    // Nothing changed: nothing is written (the removed file stays away)
    // and nothing is sent.
    std::filesystem::remove(file);
    co_await s.bus->reconcile();
    s.bus->commit();
    EXPECT_FALSE(std::filesystem::exists(file));
    // The first pass's events were drained above, so anything found here would come from the
    // second pass.
    EXPECT_TRUE(s.events().empty());
    co_await s.quit_all();
    co_return 0;
  });
}

TEST(BusCore, DisconnectedAgentIsWithheldOnceAndTheUsersMessageFails) {
  ombrel_test::LogCapture log("info");
  Stand s;
  test::run_async<int>([&]() -> asio::awaitable<int> {
    const SessionId codex = co_await s.start("codex", std::string("codex"), false, std::string("thread-2"));
    {
      auto lock = co_await s.sessions->mutex.lock();
      auto& h = s.sessions->map.at(codex);
      // `start` gives the session no credential, so one is set here for the later check that
      // withholding clears it.
      h.bus_credential = std::string(64, 'a');
      h.set_mail(0);  // mail off: the user's message waits in the queue
    }
    co_await s.bus->reconcile();
    std::string mailbox;
    {
      auto r = s.bus->registry();
      mailbox = r->mailboxes.at(0).id;
      ombrel_proto::BusLevel level = ombrel_proto::BusLevel::norm;
      // Queues the message straight in the registry, at time 1000 with the id `m-1`, instead of
      // going through a client.
      const auto out = model::send_in(*r, *s.settings->load(), Sender::host(), mailbox, "hello", 1000, "m-1",
                                      std::nullopt, std::nullopt, level);
      EXPECT_EQ(out.kind, model::Outcome::Kind::Queued);
      // The user's log gets its entry under the same id `m-1`, first as queued; this is the entry
      // that has to turn to failed once the agent is disconnected.
      model::log_host(*r, ombrel_proto::BusMessage{"m-1", 1000, "host", "the user", mailbox, "codex", "hello",
                                                   std::nullopt, ombrel_proto::BusMessageStatus::Queued{}});
    }
    s.bus->commit();
    // Throws away the events so far, so that the count below covers only the disconnection.
    s.events();

    // The bus holds this same cell, so its next `reconcile` finds codex gone from the connected
    // set.
    s.consent->store({"claude"});
    co_await s.bus->reconcile();
    // The second pass has nothing left to withhold. Were it to repeat the work, the event and log
    // counts below would be 2 instead of 1.
    co_await s.bus->reconcile();
    {
      auto lock = co_await s.sessions->mutex.lock();
      const auto& h = s.sessions->map.at(codex);
      EXPECT_TRUE(h.bus_withheld);
      EXPECT_FALSE(h.bus_credential.has_value());
    }
    {
      auto r = s.bus->registry();
      EXPECT_EQ(r->host.at(0).status,
                ombrel_proto::BusMessageStatus(ombrel_proto::BusMessageStatus::Failed{
                    "no_consent: this session's agent is not connected to the bus (Settings, Bus)"}));
      // The mailbox stays in the registry and carries the reason why it cannot be used.
      EXPECT_EQ(r->mailboxes.at(0).cannot_send, std::optional<std::string>("no_consent"));
    }
    EXPECT_EQ(count_with(s.events(), R"("ev":"bus_message")"), 1u);
    co_await s.quit_all();
    co_return 0;
  });
  std::size_t withheld = 0;
  for (const auto& line : log.lines())
    withheld += line.find("bus: its agent was disconnected, the bus is withheld from it") != std::string::npos;
  EXPECT_EQ(withheld, 1u);
}

TEST(BusCore, ASaveThatFailsIsLoggedEachTimeAndTriedAgain) {
  ombrel_test::LogCapture log("warn");
  test::TempDir dir;
  const auto blocker = dir.path() / "state";
  // A plain file in the folder's place makes every save fail until it is removed.
  test::write_file(blocker, "a file where the folder should be");
  Stand s(blocker / "bus.json");
  s.bus->commit();
  s.bus->commit();
  std::filesystem::remove(blocker);
  // Nothing in the registry changed since the failed commits, so this write shows that a failed
  // save is still owed.
  s.bus->commit();
  EXPECT_TRUE(std::filesystem::exists(blocker / "bus.json"));
  std::size_t failed = 0;
  for (const auto& line : log.lines())
    if (line.find("bus: cannot save") != std::string::npos) {
      ++failed;
      EXPECT_NE(line.find("path="), std::string::npos) << line;
      EXPECT_NE(line.find("error="), std::string::npos) << line;
    }
  // One line for each of the two blocked commits, and none for the third.
  EXPECT_EQ(failed, 2u);
}

TEST(BusCore, ACorruptBusFileIsKeptAsideAndTheBusStartsEmpty) {
  test::TempDir dir;
  const auto file = dir.path() / "bus.json";
  // Two ways to be unreadable: text that is not JSON, and valid JSON without the expected content.
  for (const char* text : {"{not json", R"({"something":"else"})"}) {
    test::write_file(file, text);
    Stand s(file);
    EXPECT_TRUE(s.bus->registry()->mailboxes.empty());
    std::size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      aside += e.path().filename().string().rfind("bus.json.unreadable-", 0) == 0;
    EXPECT_GE(aside, 1u) << text;
    // The old file was moved away, so this commit writes a new one under the original name.
    s.bus->commit();
    EXPECT_TRUE(std::filesystem::exists(file));
    // Clears the set-aside files, so the next round counts only its own.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path() != file) std::filesystem::remove(e.path());
  }
}

TEST(BusCore, CredentialIsAppendedLastAndOnlyItsDigestIsReturned) {
  Stand s;
  std::vector<std::pair<std::string, std::string>> env{{"OMBREL_BUS", "old"}, {"A", "1"}};
  // The old `OMBREL_BUS` entry must be replaced, not doubled: two variables go in and two come
  // out, with `A` now first.
  const auto hash = s.bus->issue_credential(env);
  ASSERT_TRUE(hash.has_value());
  ASSERT_EQ(env.size(), 2u);
  EXPECT_EQ(env[0].first, "A");
  EXPECT_EQ(env[1].first, "OMBREL_BUS");
  const std::string prefix = (s.dir.path() / "ep.sock").string() + "#";
  // The value is the socket path, `#`, then the credential. This must hold before the prefix is
  // cut off by its length.
  ASSERT_EQ(env[1].second.rfind(prefix, 0), 0u);
  const std::string credential = env[1].second.substr(prefix.size());
  EXPECT_EQ(credential.size(), 32u);
  EXPECT_EQ(credential.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The digest against the system's own sha256sum.
  const auto input = s.dir.path() / "cred";
  // The text goes in without a line end, which would change the digest.
  test::write_file(input, credential);
  const std::string cmd = "sha256sum " + input.string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // `sha256sum` prints 64 hex digits and then the file name, so only the first 64 characters are
  // compared.
  EXPECT_EQ(out.substr(0, 64), *hash);
}

TEST(BusCore, CodexSessionsWithoutARunningMcpServerCannotBeSentTo) {
  test::TempDir dir;
  auto sessions = session::new_sessions();
  // The bus reads this clock through a reference, so it is declared before the bus and outlives
  // it; being atomic, it may be read from another thread.
  std::atomic<std::uint64_t> clock{500'000};
  BusStart o;
  o.sessions = sessions;
  o.consent =
      std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude", "codex"});
  o.clock = [&] { return clock.load(); };
  auto bus = Bus::start(test::io().get_executor(), std::move(o));
  std::vector<session::TaskEnds> ends;
  // Adds a codex session as a bare handle with no program behind it, which lets each case choose
  // its own MCP, thread and starting state.
  auto add = [&](bool mcp_at_start, std::optional<std::string> thread, bool starting) {
    const SessionId id = SessionId::v4();
    auto [h, e] = session::new_handle(id, std::make_shared<Doorbell>(test::io().get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "codex";
    h.agent = "codex";
    h.conversation = std::move(thread);
    h.mcp_at_start = mcp_at_start;
    h.cells->starting.store(starting);
    sessions->map.insert_or_assign(id, std::move(h));
    ends.push_back(std::move(e));
    return id;
  };
  const SessionId with = add(true, "t-1", false);
  const SessionId without = add(false, "t-2", false);
  const SessionId no_thread = add(true, std::nullopt, false);
  const SessionId coming = add(true, "t-4", true);
  auto reason_of = [&](const SessionId& id) {
    const auto read = test::run_async<SessionsRead>([&]() { return bus->sessions(); });
    for (const auto& r : read.records)
      if (r.session_id == id) return r.cannot_send;
    // Keeps a session absent from the answer apart from one that is listed with no reason, which
    // gives an empty optional.
    return std::optional<std::string>("missing");
  };
  EXPECT_EQ(reason_of(with), std::optional<std::string>("no_mcp"));
  EXPECT_EQ(reason_of(without), std::optional<std::string>("no_mcp_start"));
  // Without a thread, or while still starting, a session is not yet held to having its MCP server
  // up, so no reason is given.
  EXPECT_EQ(reason_of(no_thread), std::nullopt);
  EXPECT_EQ(reason_of(coming), std::nullopt);
  bus->note_mcp_up(with, clock.load());
  // Noted up at 500,000, the server still counts at 559,999. One millisecond later its age is
  // 60,000 and it no longer does, so the limit itself is already too old.
  clock += 59'999;
  EXPECT_EQ(reason_of(with), std::nullopt);
  clock += 1;
  EXPECT_EQ(reason_of(with), std::optional<std::string>("no_mcp"));
}

// Fixes the defaults, so changing one has to be done here as well. The denial window is a bare
// number of milliseconds, the others are durations.
TEST(BusCore, TimingDefaults) {
  const BusTimings t;
  EXPECT_EQ(t.debounce, std::chrono::milliseconds(300));
  EXPECT_EQ(t.not_taken, std::chrono::milliseconds(10'000));
  EXPECT_EQ(t.withdrawal_wait, std::chrono::milliseconds(3'000));
  EXPECT_EQ(t.denial_window_ms, 10'000u);
  EXPECT_EQ(t.denials_per_window, 20u);
}

// The result is unsigned, so a negative count would wrap to a huge time; anything before the epoch
// has to give 0.
TEST(BusCore, TheClockBeforeTheEpochReadsZero) {
  using std::chrono::milliseconds;
  using std::chrono::microseconds;
  const std::chrono::system_clock::time_point epoch{};
  // Part milliseconds are cut off, not rounded: 1,500 microseconds give 1. The last case needs
  // more than 32 bits.
  const std::pair<std::chrono::system_clock::time_point, std::uint64_t> cases[] = {
      {epoch - milliseconds(86'400'000), 0}, {epoch - microseconds(1), 0}, {epoch, 0},
      {epoch + microseconds(1'500), 1},     {epoch + milliseconds(1'765'000'000'000), 1'765'000'000'000},
  };
  for (const auto& [at, want] : cases) EXPECT_EQ(epoch_ms(at), want);
}

}  // namespace
}  // namespace ombrel_runner::bus
