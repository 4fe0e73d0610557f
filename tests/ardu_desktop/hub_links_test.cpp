// The page's connections into a real hub: numbers, the control channel's
// greeting, the end of a connection told to the page once, and the page's
// own close staying quiet.
#include "ardu_desktop/hub_links.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "ardu_desktop/hub_support.hpp"

namespace ombrel_ardu_desktop::hub_links {
namespace {

using namespace hub_test;

bool has_snapshot(Recorder& page) {
  for (const auto& f : page.frames()) {
    std::string text(f.begin(), f.end());
    if (!f.empty() && f[0] == 17 && text.find("\"ev\":\"snapshot\"") != std::string::npos) return true;
  }
  return false;
}

TEST(HubLinks, NumbersCountFromOneAndTheControlGreetingBringsTheSnapshot) {
  Hub hub;
  auto page = std::make_shared<Recorder>();
  const auto first = hub.links().open("control", "", "", page);
  EXPECT_EQ(first, 1u);
  hub.send(first, bytes("\x10{\"op\":\"hello\"}"));
  EXPECT_TRUE(wait_until([&] { return has_snapshot(*page); }));

  auto other = std::make_shared<Recorder>();
  EXPECT_EQ(hub.links().open("control", "x", "rw", other), 2u);
  hub.links().close(2);
  EXPECT_EQ(page->closes_.load(), 0);
}

TEST(HubLinks, AConnectionTheHubEndsIsToldToThePageOnce) {
  Hub hub;
  auto page = std::make_shared<Recorder>();
  // A runner the hub does not know: the session ends without a frame.
  const auto conn = hub.links().open("ws", "nobody", "full", page);
  EXPECT_EQ(conn, 1u);
  EXPECT_TRUE(wait_until([&] { return page->closes_.load() == 1; }));
  // The number stays until the page closes it; frames meanwhile go nowhere.
  hub.send(conn, bytes("\x03{\"op\":\"list\",\"id\":\"a\"}"));
  hub.links().close(conn);
  hub.links().close(conn);
  hub.send(conn, bytes("\x03{}"));
  hub.send(77, bytes("\x03{}"));
  std::this_thread::sleep_for(50ms);  // room for a wrong second call to show
  EXPECT_EQ(page->closes_.load(), 1);
  EXPECT_TRUE(page->frames().empty());
}

TEST(HubLinks, ThePagesOwnCloseEndsTheSessionQuietly) {
  Hub hub;
  auto page = std::make_shared<Recorder>();
  const auto conn = hub.links().open("control", "", "", page);
  hub.send(conn, bytes("\x10{\"op\":\"hello\"}"));
  ASSERT_TRUE(wait_until([&] { return has_snapshot(*page); }));
  hub.links().close(conn);
  // A second connection still works after the first is gone; the first was
  // never told of an end it caused.
  auto next = std::make_shared<Recorder>();
  const auto again = hub.links().open("control", "", "", next);
  EXPECT_EQ(again, 2u);
  hub.send(again, bytes("\x10{\"op\":\"hello\"}"));
  EXPECT_TRUE(wait_until([&] { return has_snapshot(*next); }));
  EXPECT_EQ(page->closes_.load(), 0);
}

TEST(HubLinks, ADropEndsTheSessionFromTheHubsSideAndThePageIsToldOnce) {
  Hub hub;
  auto page = std::make_shared<Recorder>();
  const auto conn = hub.links().open("control", "", "", page);
  hub.send(conn, bytes("\x10{\"op\":\"hello\"}"));
  ASSERT_TRUE(wait_until([&] { return has_snapshot(*page); }));
  EXPECT_TRUE(hub.links().drop(conn));
  EXPECT_TRUE(wait_until([&] { return page->closes_.load() == 1; }));
  // The number stays until the page closes it; sends on it go nowhere.
  EXPECT_TRUE(hub.links().drop(conn));
  hub.send(conn, bytes("\x10{\"op\":\"hello\"}"));
  hub.links().close(conn);
  EXPECT_FALSE(hub.links().drop(conn));
  EXPECT_FALSE(hub.links().drop(99));
  EXPECT_EQ(page->closes_.load(), 1);
}

}  // namespace
}  // namespace ombrel_ardu_desktop::hub_links
