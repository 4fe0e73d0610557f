// Random binary output through the filters and the screen copy: nothing
// crashes, nothing is lost by the coalescer, and snapshots stay in bounds.
#include <random>

#include <gtest/gtest.h>

#include "runner/session/query.hpp"
#include "runner/session/session.hpp"
#include "runner/session/sync_frame.hpp"
#include "runner/session/vt.hpp"

namespace ombrel_runner {
namespace {

TEST(OutputRandom, BinaryOutputThroughTheRoad) {
  std::mt19937 rng(20261213);
  // Bytes biased towards the ones that start and end sequences.
  const std::string interesting = "\x1b[]?2026hlu3J\a\\;0123456789P_\x9b\r\n";
  for (int round = 0; round < 40; ++round) {
    session::OscScanner osc;
    query::QueryFilter query;
    sync_frame::SyncCoalescer coalescer;
    vt::Vt vt(80, 24);
    std::string passed_total;
    std::string shown_total;
    for (int chunk = 0; chunk < 60; ++chunk) {
      std::string bytes(rng() % 700, '\0');
      for (auto& b : bytes)
        b = (rng() % 3 == 0) ? interesting[rng() % interesting.size()] : static_cast<char>(rng() % 256);
      std::vector<session::OscScanner::Signal> signals;
      osc.scan(bytes, signals);
      auto filtered = query.feed(bytes);
      passed_total += filtered.passed;
      if (auto piece = coalescer.feed(filtered.passed)) {
        shown_total += piece->view();
        vt.feed(piece->view(), 80, 24);
      }
      if (rng() % 10 == 0) vt.set_size(static_cast<std::uint16_t>(1 + rng() % 200), static_cast<std::uint16_t>(1 + rng() % 60));
      if (rng() % 15 == 0) {
        if (auto held = coalescer.take_held()) {
          shown_total += held->view();
          vt.feed(held->view(), 80, 24);
        }
      }
    }
    if (auto rest = coalescer.flush()) shown_total += rest->view();
    EXPECT_EQ(shown_total, passed_total);
    EXPECT_LE(vt.snapshot().size(), vt::kSnapshotCeiling);
  }
}

}  // namespace
}  // namespace ombrel_runner
