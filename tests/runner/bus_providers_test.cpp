// Connected providers on the bus: the user's add, renew and remove with the
// file they leave, the provider's hello and its welcome, a message handed
// over its connection and settled by its mailDone, replaced and revoked
// connections, and the minute windows on hellos and calls. A connection is
// a recording of the lines the bus queues on it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "connector/lines.hpp"
#include "runner/bus/bus.hpp"
#include "runner/bus/model/names.hpp"
#include "runner/bus/model/outcome.hpp"
#include "support.hpp"

namespace ombrel_runner::bus {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ombrel_connector::bus::Answer;

// One provider connection: the lines written to it and its stop signal.
struct Conn {
  // The bus may write from another thread than the one on which the test reads, so the two
  // callbacks and the readers below take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  bool stopped = false;
  bool open = true;
  std::size_t count() {
    std::lock_guard lock(mu);
    return lines.size();
  }
  std::string line(std::size_t i) {
    std::lock_guard lock(mu);
    return lines.at(i);
  }
};

// Both callbacks hold the shared pointer, so the recording lives as long as the bus keeps the
// connection. The write callback reports whether it took the line, and the number is what later
// tells this connection from an older one of the same provider.
ProviderConn handle(const std::shared_ptr<Conn>& c, std::uint64_t number) {
  return ProviderConn{[c](std::string line) {
                        std::lock_guard lock(c->mu);
                        if (!c->open) return false;
                        c->lines.push_back(std::move(line));
                        return true;
                      },
                      [c] {
                        std::lock_guard lock(c->mu);
                        c->stopped = true;
                      },
                      number};
}

// Gives the executor back between checks, so that the send running as its own task can get on. A
// plain loop would hold the thread that the send may need.
asio::awaitable<void> providers_until(const std::function<bool()>& done) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!done()) {
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// Gets the hash from the system's tool, so the file is checked against something other than the
// runner's own code. The text is written without a line end, which would change the hash, and the
// stream is a temporary that closes before the tool reads the file.
std::string sha256sum(const std::string& text) {
  test::TempDir tmp;
  const fs::path in = tmp.path() / "in";
  std::ofstream(in) << text;
  // One byte more than the 64 hex digits of a SHA-256; the file name that the tool prints after
  // them is left unread.
  FILE* p = ::popen(("sha256sum " + in.string()).c_str(), "r");
  char buf[65] = {};
  const std::size_t n = std::fread(buf, 1, 64, p);
  ::pclose(p);
  return std::string(buf, n);
}

// Compared byte for byte, so the order of the fields and the closing line end are part of what is
// expected.
constexpr std::string_view kWelcome = R"({"v":4,"op":"welcome","accepted":true,"identity":"claimed","caps":[]})"
                                      "\n";

struct ProvidersStand {
  test::TempDir dir;
  std::shared_ptr<session::Sessions> sessions = session::new_sessions();
  std::shared_ptr<Bus> bus;
  SessionId a = SessionId::v4();
  // Keeps the session's other ends alive as long as the stand.
  std::vector<session::TaskEnds> ends;

  ProvidersStand() {
    BusStart o;
    o.sessions = sessions;
    runner_settings::BusRules rules;
    // This gate asks by default, which would turn each send from A to the provider into a question
    // and leave nothing to hand over.
    rules.gates.internal_stone = ombrel_proto::Action::Allow;
    o.settings = std::make_shared<SwapCell<runner_settings::BusRules>>(rules);
    o.consent = std::make_shared<SwapCell<runner_settings::ConnectedSet>>(runner_settings::ConnectedSet{"claude"});
    o.bus_file = dir.path() / "bus.json";
    // Longer than the tests need, so a hand-off ends by the event under test and not because the
    // wait ran out.
    o.timings.provider_wait = std::chrono::milliseconds(10'000);
    bus = Bus::start(test::io().get_executor(), std::move(o));
    auto [h, e] = session::new_handle(a, std::make_shared<Doorbell>(test::io().get_executor()),
                                      session::Activity::Waiting);
    h.session_type = "claude";
    h.agent = "claude";
    h.claude_mark = true;
    h.set_agent_name("A");
    // The session must be in the map before the first reconcile, from which on the tests ask for
    // its mailbox.
    sessions->map.insert_or_assign(a, std::move(h));
    ends.push_back(std::move(e));
  }
  // Reconciles first and looks up the mailbox after it, since the session's address is not known
  // to the test beforehand. The facts that reconcile returns go on into the send. The provider
  // added as alpha is addressed as pv-alpha.
  asio::awaitable<Answer> send_from_a(std::string text) {
    auto facts = co_await bus->reconcile();
    co_return co_await bus->send(Sender::mailbox(bus->mailbox_id(a).value_or("")), Chain{}, "pv-alpha",
                                 std::move(text), facts, std::nullopt, 0, false, ombrel_proto::BusLevel::norm);
  }
  // Program stands in for "no such provider", so a test can tell a removed provider from one that
  // is merely Down.
  model::Provider::Link link() {
    auto r = bus->registry();
    const auto* p = model::provider_by_id(*r, "pv-alpha");
    return p ? static_cast<model::Provider::Link>(p->link) : model::Provider::Program;
  }
};

// Sends from session A in a task of its own; the answer lands in `into`.
asio::awaitable<void> send_into(ProvidersStand& s, std::shared_ptr<std::optional<Answer>> into, std::string text) {
  *into = co_await s.send_from_a(std::move(text));
}

TEST(BusConnected, AddWritesTheFileAndAHelloIsWelcomed) {
  ProvidersStand s;
  // No hourly limit is given, and the file below shows the default of 60.
  auto credential = s.bus->host_provider_add("alpha", "d", std::nullopt);
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->size(), 32u);
  EXPECT_EQ(credential->find_first_not_of("0123456789abcdef"), std::string::npos);
  const fs::path folder = s.dir.path() / "bus-providers";
  const std::string text = test::read_file(folder / "connected.json");
  // The file holds the SHA-256 of the credential's 32 characters as text, not the credential, so
  // the return value of the add is where the caller gets it.
  EXPECT_EQ(text, R"({"providers":[{"name":"alpha","description":"d","maxPerHour":60,"hash":")" +
                      sha256sum(*credential) + R"("}]})");
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The folder is open to the owner alone and so is the file, since both concern credentials.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "connected.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto c = std::make_shared<Conn>();
  // A credential of the right form but the wrong value. Nothing may be written to the connection,
  // which is why the count after the good hello is exactly 1.
  EXPECT_EQ(s.bus->provider_take("alpha", "0123456789abcdef0123456789abcdef", handle(c, 1)),
            std::unexpected(std::string("no provider with that name and credential")));
  EXPECT_EQ(s.bus->provider_take("alpha", *credential, handle(c, 1)), std::string("pv-alpha"));
  ASSERT_EQ(c->count(), 1u);
  EXPECT_EQ(c->line(0), kWelcome);
  EXPECT_EQ(s.link(), model::Provider::Up);
}

TEST(BusConnected, AMessageIsSettledOnlyByTheCurrentConnectionsMailDone) {
  ProvidersStand s;
  const auto credential = s.bus->host_provider_add("alpha", "d", std::nullopt).value_or("");
  auto first = std::make_shared<Conn>();
  auto second = std::make_shared<Conn>();
  ASSERT_TRUE(s.bus->provider_take("alpha", credential, handle(first, 1)).has_value());
  // A second hello with the same credential takes over. The first connection has then seen two
  // lines, its welcome and the end.
  ASSERT_TRUE(s.bus->provider_take("alpha", credential, handle(second, 2)).has_value());
  // The older connection is told and stopped; its end changes nothing.
  ASSERT_EQ(first->count(), 2u);
  EXPECT_EQ(first->line(1), R"({"v":4,"op":"end","reason":"replaced"})"
                            "\n");
  EXPECT_TRUE(first->stopped);
  // The end of the replaced connection may be reported late. Its number 1 is no longer the current
  // one, so the link stays Up.
  s.bus->provider_down("pv-alpha", 1);
  EXPECT_EQ(s.link(), model::Provider::Up);

  test::run_async<int>([&]() -> asio::awaitable<int> {
    auto answer = std::make_shared<std::optional<Answer>>();
    // The send does not finish until the provider settles the message, so it runs beside this
    // coroutine, which plays the provider.
    asio::co_spawn(co_await asio::this_coro::executor, send_into(s, answer, "hi"), asio::detached);
    co_await providers_until([&] { return second->count() == 2; });
    const auto mail = nlohmann::json::parse(second->line(1));
    EXPECT_EQ(mail["op"], "mail");
    EXPECT_EQ(mail["text"], "hi");
    EXPECT_FALSE(mail.value("whole", false));
    EXPECT_EQ(mail["from"]["kind"], "claude");
    const std::string id = mail["id"];
    s.bus->provider_mail_done("pv-alpha", 1, id, true);  // an older connection: ignored
    s.bus->provider_mail_done("pv-other", 2, id, true);  // another provider: ignored
    EXPECT_FALSE(answer->has_value());
    // Now provider, connection number and message id all fit, and just this settles the waiting
    // send.
    s.bus->provider_mail_done("pv-alpha", 2, id, true);
    co_await providers_until([&] { return answer->has_value(); });
    EXPECT_EQ((*answer)->result(), "delivered");
    const std::string mb = s.bus->mailbox_id(s.a).value_or("");
    auto r = s.bus->registry();
    // The sender can ask for the status later too; it is kept in the registry under the message
    // id.
    EXPECT_EQ(model::status_of(*r, Sender::mailbox(mb), id), "delivered");
    co_return 0;
  }, 2);
}

TEST(BusConnected, HandOffOutcomesOfAConnectedProvider) {
  ProvidersStand s;
  const auto credential = s.bus->host_provider_add("alpha", "d", std::nullopt).value_or("");
  test::run_async<int>([&]() -> asio::awaitable<int> {
    // Not connected: at once.
    auto down = co_await s.send_from_a("x");
    EXPECT_EQ(down.result(), "failed");
    // The check above does not stop the test, and std::get on another outcome would throw, so the
    // reason is read just when it is there.
    if (down.result() == "failed") {
      EXPECT_EQ(std::get<Answer::Failed>(down.value).reason, "the provider is not connected");
    }

    auto c = std::make_shared<Conn>();
    EXPECT_TRUE(s.bus->provider_take("alpha", credential, handle(c, 7)).has_value());
    // Refused by the provider.
    auto answer = std::make_shared<std::optional<Answer>>();
    asio::co_spawn(co_await asio::this_coro::executor, send_into(s, answer, "y"), asio::detached);
    co_await providers_until([&] { return c->count() == 2; });
    // The false at the end is the provider's refusal, which the sender gets as a failure with its
    // own reason.
    s.bus->provider_mail_done("pv-alpha", 7, nlohmann::json::parse(c->line(1))["id"].get<std::string>(), false);
    co_await providers_until([&] { return answer->has_value(); });
    EXPECT_EQ(std::get<Answer::Failed>((*answer)->value).reason, "the provider refused the message");

    // The connection ends while the hand-off waits: it ends at once.
    answer->reset();
    asio::co_spawn(co_await asio::this_coro::executor, send_into(s, answer, "z"), asio::detached);
    // The welcome, y and z make three lines: z has been handed over and its send is waiting.
    co_await providers_until([&] { return c->count() == 3; });
    // With the current number 7 the end counts: it takes the link down and also wakes the waiting
    // send, which does not sit out the 10 seconds.
    s.bus->provider_down("pv-alpha", 7);
    co_await providers_until([&] { return answer->has_value(); });
    EXPECT_EQ(std::get<Answer::Failed>((*answer)->value).reason, "the provider is not connected");
    EXPECT_EQ(s.link(), model::Provider::Down);
    co_return 0;
  }, 2);
}

TEST(BusConnected, RenewRevokesTheConnectionAndTheOldCredential) {
  ProvidersStand s;
  const auto old = s.bus->host_provider_add("alpha", "d", 5).value_or("");
  auto c = std::make_shared<Conn>();
  ASSERT_TRUE(s.bus->provider_take("alpha", old, handle(c, 1)).has_value());
  // Renewing does two things at once: the old credential stops working and the connection made
  // with it is ended, so the provider has to come back with the new one.
  const auto fresh = s.bus->host_provider_renew("alpha");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(c->line(c->count() - 1), R"({"v":4,"op":"end","reason":"revoked"})"
                                     "\n");
  EXPECT_TRUE(c->stopped);
  EXPECT_EQ(s.link(), model::Provider::Down);
  auto again = std::make_shared<Conn>();
  EXPECT_FALSE(s.bus->provider_take("alpha", old, handle(again, 2)).has_value());
  // Number 2 can be used again because the refused hello before it did not become a connection.
  EXPECT_TRUE(s.bus->provider_take("alpha", *fresh, handle(again, 2)).has_value());

  EXPECT_TRUE(s.bus->host_provider_remove("alpha").has_value());
  EXPECT_EQ(s.link(), model::Provider::Program);  // no party any more
  EXPECT_EQ(s.bus->host_provider_remove("alpha"), std::unexpected(std::string("no such provider")));
  EXPECT_EQ(s.bus->host_provider_renew("alpha"), std::unexpected(std::string("no such provider")));
}

TEST(BusConnected, SixHellosAndTwelveCallsAMinute) {
  ProvidersStand s;
  const auto credential = s.bus->host_provider_add("alpha", "d", std::nullopt).value_or("");
  auto c = std::make_shared<Conn>();
  EXPECT_FALSE(s.bus->provider_take("alpha", "wrong", handle(c, 100)).has_value());  // not counted
  // Each hello replaces the one before, and all six count, so the window is about hellos and not
  // about connections open at the same time.
  for (std::uint64_t n = 1; n <= 6; ++n) EXPECT_TRUE(s.bus->provider_take("alpha", credential, handle(c, n)).has_value());
  EXPECT_EQ(s.bus->provider_take("alpha", credential, handle(c, 7)),
            std::unexpected(std::string("connected too often in the last minute, try again later")));
  // Calls have a window of their own for each provider: the thirteenth for pv-alpha is refused
  // while pv-beta still has all of its own.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(s.bus->provider_call_counted("pv-alpha"));
  EXPECT_FALSE(s.bus->provider_call_counted("pv-alpha"));
  EXPECT_TRUE(s.bus->provider_call_counted("pv-beta"));
}

TEST(BusConnected, AddRefusals) {
  ProvidersStand s;
  struct Case {
    std::string name;
    std::string description;
    std::optional<std::uint32_t> per_hour;
    std::string want;
  };
  const std::string bad_name =
      "a provider's name is lowercase letters, digits and -, at most 32, and not bus or host";
  // The name rows cover upper case, an underscore, a hyphen in front, a double hyphen, the two
  // reserved words and 33 letters. The hourly limit fails on both sides of its range, at 0 and at
  // 3601.
  const std::vector<Case> cases = {
      {"Alpha", "d", {}, bad_name},
      {"a_b", "d", {}, bad_name},
      {"-a", "d", {}, bad_name},
      {"a--b", "d", {}, bad_name},
      {"bus", "d", {}, bad_name},
      {"host", "d", {}, bad_name},
      {std::string(33, 'a'), "d", {}, bad_name},
      {"alpha", std::string(201, 'x'), {}, "a description is at most 200 characters on one line"},
      {"alpha", "two\nlines", {}, "a description is at most 200 characters on one line"},
      {"alpha", "d", 0, "a provider takes 1 to 3600 messages an hour"},
      {"alpha", "d", 3601, "a provider takes 1 to 3600 messages an hour"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(s.bus->host_provider_add(c.name, c.description, c.per_hour), std::unexpected(c.want)) << c.name;
  // The largest values that pass: 200 characters and 3600 an hour. It also shows that the refused
  // adds of alpha above left nothing behind.
  EXPECT_TRUE(s.bus->host_provider_add("alpha", std::string(200, 'x'), 3600).has_value());
  EXPECT_EQ(s.bus->host_provider_add("alpha", "d", {}), std::unexpected(std::string("a provider of that name exists")));
  // alpha and p1 to p31 make 32, so p32 is the first one too many.
  for (int i = 1; i < 32; ++i) EXPECT_TRUE(s.bus->host_provider_add("p" + std::to_string(i), "d", {}).has_value());
  EXPECT_EQ(s.bus->host_provider_add("p32", "d", {}), std::unexpected(std::string("at most 32 connected providers")));
}

TEST(BusConnected, AFileThatCannotBeReadRefusesEveryChange) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "bus-providers");
  // A link to a device instead of a plain file stands for saved providers that cannot be read. It
  // is put there before the bus starts.
  fs::create_symlink("/dev/null", dir.path() / "bus-providers" / "connected.json");
  BusStart o;
  o.bus_file = dir.path() / "bus.json";
  auto bus = Bus::start(test::io().get_executor(), std::move(o));
  const std::string refused = "the runner could not read its saved providers and does not write over them";
  EXPECT_EQ(bus->host_provider_add("alpha", "d", {}), std::unexpected(refused));
  // The refused add must not have put a new file in its place, which would have lost whatever was
  // saved there.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "bus-providers" / "connected.json"));
}

}  // namespace
}  // namespace ombrel_runner::bus
