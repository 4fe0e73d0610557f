// The hub application object, exposure changes and control sessions in
// process: the runner rows, the outlet's rebinds on real loopback sockets,
// the refusals and commits of exposure changes, and control sessions over
// the desktop's in-process queues.
#include <sys/mount.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sched.h>

#include <fstream>
#include <iterator>

#include "common/hostname.hpp"
#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "hub/app.hpp"
#include "hub/control/session.hpp"
#include "hub/links_support.hpp"
#include "hub/stores_support.hpp"
#include "temp_dir.hpp"

namespace {

using namespace links_test;
namespace hub = ombrel_hub_engine;
using hub::app::App;
using tcp = asio::ip::tcp;

// Whether something accepts a connection on 127.0.0.1:port now.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A hub with no runner, no key, in its own state root.
struct Hub {
  explicit Hub(hub::config::HubConfig config = {}) : home("OMBREL_HOME", dir.path().string()) {
    config.no_key = true;
    app.emplace(io.run(App::build(io.ex(), std::move(config))));
  }
  ombrel_test::TempDir dir;
  ombrel_test::ScopedEnv home;
  Io io;
  std::optional<App> app;
};

// One control session over the in-process queues, read from the test.
struct ControlClient {
  ControlClient(Hub& h, hub::app::ControlOptions options) : io(h.io) {
    auto [edge, client] = hub::client_edge::make_in_process();
    up = std::move(client.up);
    down = std::move(client.down);
    h.app->spawn_control(std::move(edge), std::move(options));
  }
  // Ends the session and waits for its end, so no task of it is left parked
  // when the hub goes.
  ~ControlClient() {
    up.close();
    for (std::string s = next(); !s.empty() && s != "end"; s = next()) {
    }
  }
  // The next frame's JSON; "end" when the session closed; "" on time-out.
  std::string next(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto item = down.try_receive()) {
        if (!*item) return "end";
        return std::string(reinterpret_cast<const char*>((*item)->data()) + 1, (*item)->size() - 1);
      }
      if (down.is_finished()) return "end";
      std::this_thread::sleep_for(2ms);
    }
    return "";
  }
  void skip_start() {
    for (int i = 0; i < 6; ++i) ASSERT_NE(next(), "");
  }
  void send(std::string_view json) {
    Frame f{16};
    f.insert(f.end(), json.begin(), json.end());
    ASSERT_EQ(up.try_send(std::move(f)), ombrel_config_common::async::TrySend::sent);
  }
  Io& io;
  ombrel_config_common::async::QueueSender<Frame> up;
  ombrel_config_common::async::QueueReceiver<hub::client_edge::DownItem> down;
};

TEST(RunnerRows, ConfiguredRunnersTakeTheirLabelFromTheAddress) {
  const std::string host = ombrel_config_common::hostname::machine_hostname_short().value_or("");
  struct Row {
    const char* addr;
    const char* label;
    std::string want;
  };
  const Row rows[] = {{"127.0.0.1:7000", "", host}, {"LocalHost:7000", "", host}, {"[::1]:7000", "", host},
                      {"10.0.0.5:7000", "", ""},    {"10.0.0.5:7000", "lab", "lab"}};
  for (const auto& r : rows) {
    const auto got = hub::app::configured_entries({{"r", r.addr, "", r.label}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(hub::control::event_json(hub::control::RunnerAdded{got[0]}),
              R"({"ev":"runner_added","runner":{"id":"r","label":")" + r.want + R"(","provider_id":"","addr":")" +
                  r.addr + R"(","online":false,"kind":"configured","version":""}})")
        << r.addr;
  }
}

TEST(Outlet, RebindMovesTheListenerAndAFailedOneLeavesItDown) {
  Hub h;
  // A port held by another listener without SO_REUSEADDR's help: listening.
  tcp::acceptor holder(h.io.ex(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int taken = holder.local_endpoint().port();
  tcp::acceptor probe(h.io.ex(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = probe.local_endpoint().port();
  probe.close();

  EXPECT_EQ(h.io.run(h.app->rebind_dial_in({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)})),
            std::nullopt);
  EXPECT_TRUE(accepts(port));
  const auto failed =
      h.io.run(h.app->rebind_dial_in({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(taken)}));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, "Address already in use");
  EXPECT_FALSE(accepts(port));  // the old listener closed before the tries
  EXPECT_EQ(h.io.run(h.app->outlet_bound()), std::nullopt);
}

TEST(Exposure, ChangesAreCheckedSavedAndAnnounced) {
  Hub h;
  auto events = h.app->bus().subscribe();
  using hub::control::event_json;
  using hub::control::HubExposureRejected;
  auto refused = h.io.run(h.app->apply_exposure(5, std::nullopt, true));
  ASSERT_TRUE(refused);
  EXPECT_EQ(event_json(HubExposureRejected{*refused}),
            R"({"ev":"hub_exposure_rejected","reason":{"reason":"stale","current":0}})");
  EXPECT_TRUE(hub_test::drain(events).empty());

  // Only `advertise`: saved and announced, and no advertisement starts
  // while remote runners are not allowed.
  EXPECT_EQ(h.io.run(h.app->apply_exposure(0, std::nullopt, true)), std::nullopt);
  EXPECT_FALSE(h.app->advertising());
  // The same pair again still counts as a change.
  EXPECT_EQ(h.io.run(h.app->apply_exposure(1, false, true)), std::nullopt);
  EXPECT_EQ(hub_test::drain(events),
            (std::vector<std::string>{
                R"({"ev":"hub_exposure","version":1,"allow_remote_runners":false,"advertise":true,"persisted":true})",
                R"({"ev":"hub_exposure","version":2,"allow_remote_runners":false,"advertise":true,"persisted":true})"}));
  std::ifstream file(h.dir.path() / ".ombrel" / "hub-settings.toml");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  EXPECT_EQ(text, "allow_remote_runners = false\nadvertise = true\n");
}

TEST(Exposure, TwoChangesFromTheSameVersionCommitOnce) {
  Hub h;
  auto a = asio::co_spawn(h.io.strand(), h.app->apply_exposure(0, true, std::nullopt), asio::use_future);
  auto b = asio::co_spawn(h.io.strand(), h.app->apply_exposure(0, std::nullopt, true), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value());
  const auto& refused = ra ? *ra : *rb;
  EXPECT_EQ(hub::control::event_json(hub::control::HubExposureRejected{refused}),
            R"({"ev":"hub_exposure_rejected","reason":{"reason":"stale","current":1}})");
  EXPECT_EQ(h.app->settings().version(), 1u);
}

// A state root that cannot be written (a read-only bind in a private mount
// namespace of a child): the change still holds and is announced, unsaved.
TEST(Exposure, AChangeOnAReadOnlyStateRootCommitsUnsaved) {
  const auto out = ombrel_test::in_child([]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return "skip: no mount namespace";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: no private mounts";
    ombrel_test::LogCapture log("info");
    std::string result;
    {
      Hub h;
      const std::string root = h.dir.path().native();
      if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return "skip: cannot bind-mount";
      }
      auto events = h.app->bus().subscribe();
      const auto refused = h.io.run(h.app->apply_exposure(0, std::nullopt, true));
      for (const auto& e : hub_test::drain(events)) result += e + "\n";
      result += refused ? "refused\n" : "version " + std::to_string(h.app->settings().version()) + "\n";
      ::umount2(root.c_str(), MNT_DETACH);
    }
    for (const auto& line : log.lines()) {
      if (line.find("hub-settings.toml persist failed") != std::string::npos) result += line + "\n";
    }
    return result;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with(
      R"({"ev":"hub_exposure","version":1,"allow_remote_runners":false,"advertise":true,"persisted":false})"
      "\nversion 1\n"))
      << out;
  // The error line names the file that could not be written.
  const auto error = out.find("hub-settings.toml persist failed");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(out.find("hub-settings.toml", error + 17), std::string::npos) << out;
}

// Advertising that fails (a hub name too long for a service instance, in a
// network namespace of a child): the change commits, discovery stays off.
TEST(Exposure, AFailedAdvertisementLeavesDiscoveryOffAndTheChangeStands) {
  const auto out = ombrel_test::in_child([]() -> std::string {
    if (::unshare(CLONE_NEWNET) != 0) return "skip: no network namespace here (not root?)";
    if (std::system("ip link set lo up multicast on") != 0) return "skip: cannot set up loopback";
    ombrel_test::LogCapture log("info");
    std::string result;
    {
      hub::config::HubConfig config;
      config.name = std::string(64, 'h');
      config.outlet_addr = tcp::endpoint(asio::ip::address_v4::loopback(), 0);
      config.mdns_interfaces = {"lo"};
      Hub h(std::move(config));
      const auto refused = h.io.run(h.app->apply_exposure(0, true, true));
      result = std::string(refused ? "refused" : "committed") + " version " +
               std::to_string(h.app->settings().version()) + (h.app->advertising() ? " advertising" : " not advertising") +
               "\n";
    }
    for (const auto& line : log.lines()) {
      if (line.find("mDNS advertise failed") != std::string::npos) result += line + "\n";
    }
    return result;
  });
  if (out.starts_with("skip")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with("committed version 1 not advertising\n")) << out;
  EXPECT_NE(out.find("mDNS advertise failed — LAN discovery disabled"), std::string::npos) << out;
  EXPECT_NE(out.find("build mDNS service info"), std::string::npos) << out;
}

TEST(ControlSession, RefusalsOfAnExposureChangeFollowTheSessionsTraits) {
  Hub h;
  struct Row {
    bool read_only;
    bool loopback;
    const char* message;
    const char* want;
  };
  const Row rows[] = {
      {true, false, R"({"op":"set_hub_exposure","hub_id":"x","base_version":0})", R"({"reason":"view_only"})"},
      {false, false, R"({"op":"set_hub_exposure","hub_id":"x","base_version":0})", R"({"reason":"not_loopback"})"},
      {false, true, R"({"op":"set_hub_exposure","hub_id":"","base_version":0})", R"({"reason":"foreign_hub"})"},
      {false, true, R"({"op":"set_hub_exposure","base_version":3})", R"({"reason":"stale","current":0})"},
  };
  for (const auto& r : rows) {
    ControlClient c(h, {.user = "local", .read_only = r.read_only, .loopback = r.loopback});
    c.skip_start();
    c.send(r.message);
    EXPECT_EQ(c.next(), std::string(R"({"ev":"hub_exposure_rejected","reason":)") + r.want + "}") << r.message;
  }
}

TEST(ControlSession, WorkspaceEventsReachOnlyTheirOwner) {
  Hub h;
  ControlClient alice(h, {.user = "alice"});
  ControlClient bob(h, {.user = "bob"});
  ControlClient nobody(h, {.user = std::nullopt});
  alice.skip_start();
  bob.skip_start();
  for (int i = 0; i < 2; ++i) ASSERT_NE(nobody.next(), "");  // snapshot, exposure: no baseline
  alice.send(R"({"op":"put_workspace","base_version":0,"workspace":"q\"\n"})");
  EXPECT_EQ(alice.next(), R"({"ev":"workspace","owner":"alice","name":"views","version":1,"workspace":"q\"\n"})");
  nobody.send(R"({"op":"put_workspace","base_version":0,"workspace":"z"})");  // no user: ignored
  h.app->bus().send(hub::control::RunnerRemoved{"r9"});
  EXPECT_EQ(bob.next(), R"({"ev":"runner_removed","id":"r9"})");
  EXPECT_EQ(nobody.next(), R"({"ev":"runner_removed","id":"r9"})");
}

TEST(ControlSession, ASessionTooFarBehindStartsOver) {
  Hub h;
  ControlClient c(h, {.user = "local"});
  // The client reads nothing: 256 frames fill its queue, the session waits
  // on the queue, the bus runs past it.
  ASSERT_TRUE(wait_until([&] { return h.app->bus().subscriber_count() == 1; }));
  for (int i = 0; i < 256 + 300; ++i) h.app->bus().send(hub::control::RunnerRemoved{std::to_string(i)});
  std::vector<std::string> got;
  for (std::string s = c.next(2s); !s.empty() && s != "end"; s = c.next(2s)) got.push_back(s);
  // start (6), then events until the queue was full, then the start again.
  const auto again = std::find(got.begin() + 1, got.end(), got[0]);
  ASSERT_NE(again, got.end());
  EXPECT_EQ(*(again + 5), R"({"ev":"hub_exposure","version":0,"allow_remote_runners":false,"advertise":false,"persisted":true})");
  EXPECT_EQ(got.back(), R"({"ev":"runner_removed","id":"555"})");
}

TEST(ControlSession, TheEndOfTheClientEndsTheSession) {
  Hub h;
  {
    ControlClient c(h, {.user = "local"});
    c.skip_start();
    ASSERT_EQ(h.app->bus().subscriber_count(), 1u);
    c.up.close();
    EXPECT_EQ(c.next(), "end");
  }
  EXPECT_TRUE(wait_until([&] { return h.app->bus().subscriber_count() == 0; }));
}

}  // namespace
