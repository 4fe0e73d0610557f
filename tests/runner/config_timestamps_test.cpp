// The agents' timestamps (parse_iso8601_ms) held against GNU date and the
// published days-from-civil points, on the texts launch records and
// listings read.
#include <cstdio>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude_state/time.hpp"
#include "support.hpp"

namespace ombrel_runner {
namespace {

using ombrel_claude_state::days_from_civil;
using ombrel_claude_state::parse_iso8601_ms;

// Holds parse_iso8601_ms against GNU date on 400 random texts and three chosen ones. The texts go
// into a temporary file, one date process converts them all, and its lines are matched to the
// texts by position. The second test needs no outside program: it pins days_from_civil at fixed
// points, then the texts the parser refuses and those it carries over. The generator has a fixed
// seed, so a failing text comes back on the next run.
TEST(ConfigTimestamps, AgreeWithGnuDate) {
  std::mt19937 rng(12345);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) {
    // Years from 1000 to 9999 keep the four-digit form, and days stop at 28 so that each date
    // exists in its month.
    const int year = 1000 + static_cast<int>(rng() % 9000);
    const int month = 1 + static_cast<int>(rng() % 12);
    const int day = 1 + static_cast<int>(rng() % 28);
    const int h = static_cast<int>(rng() % 24), m = static_cast<int>(rng() % 60), s = static_cast<int>(rng() % 60);
    const int ms = static_cast<int>(rng() % 1000);
    // A text without a zone is read as UTC by the parser; TZ=UTC makes date do the same.
    const char* zone = i % 3 == 0 ? "Z" : (i % 3 == 1 ? "" : "+00:00");
    texts.push_back(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", year, month, day, h, m, s, ms, zone));
  }
  texts.push_back("1970-01-01T00:00:00Z");
  texts.push_back("1969-12-31T23:59:59.999Z");
  texts.push_back("2000-02-29T12:00:00Z");

  test::TempDir dir;
  std::string lines;
  for (const auto& t : texts) lines += t + "\n";
  test::write_file(dir / "dates", lines);
  const std::string cmd = "TZ=UTC date -u -f '" + (dir / "dates").string() + "' +%s%3N";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  // GNU date exits with an error when it cannot read a line, so one bad text stops the test here,
  // before the results are compared.
  ASSERT_EQ(::pclose(f), 0);

  std::size_t pos = 0;
  for (const auto& t : texts) {
    const std::size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    // "%s%3N" writes the floor of the seconds, then the milliseconds past it.
    const std::string line = out.substr(pos, nl - pos);
    // One millisecond before 1970 is printed as second -1 and milliseconds 999, which gives -1 *
    // 1000 + 999 = -1.
    const long long want = std::stoll(line.substr(0, line.size() - 3)) * 1000 + std::stoll(line.substr(line.size() - 3));
    pos = nl + 1;
    EXPECT_EQ(parse_iso8601_ms(t), want) << t;
  }
}

TEST(ConfigTimestamps, DaysFromCivilPointsAndRefusals) {
  struct Point {
    int y, m, d;
    long long days;
  };
  const Point points[] = {{1970, 1, 1, 0},        {2000, 3, 1, 11017},    {1969, 12, 31, -1},
                          {0, 3, 1, -719468},     {2000, 1, 1, 10957},    {1600, 2, 29, -135081},
                          {-4800, 3, 1, -2472632}, {9999, 12, 31, 2932896}};
  for (const auto& p : points) EXPECT_EQ(days_from_civil(p.y, p.m, p.d), p.days) << p.y << "-" << p.m << "-" << p.d;

  for (auto bad : {"2025-13-04T05:06:07", "2025-03-00T05:06:07", "2025-03-04T24:06:07", "2025-03-04T05:60:07",
                   "2025-3-4T05:06:07", "2025-03-04 05:06:07", "2025-03-04t05:06:07", "2025-03-04T05:06"})
    EXPECT_EQ(parse_iso8601_ms(bad), std::nullopt) << bad;
  // A day past the end of its month is carried over: February 30 is two days after the 28th in
  // 2023, but one day after the 29th in 2024. Second 60 carries into the next minute in the same
  // way.
  EXPECT_EQ(parse_iso8601_ms("2023-02-30T00:00:00"), parse_iso8601_ms("2023-03-02T00:00:00"));
  EXPECT_EQ(parse_iso8601_ms("2024-02-30T00:00:00"), parse_iso8601_ms("2024-03-01T00:00:00"));
  EXPECT_EQ(parse_iso8601_ms("2024-01-01T00:00:60"), parse_iso8601_ms("2024-01-01T00:01:00"));
  // A single fraction digit adds nothing, while of six digits the first three count.
  EXPECT_EQ(parse_iso8601_ms("2024-01-01T00:00:00.5"), parse_iso8601_ms("2024-01-01T00:00:00"));
  EXPECT_EQ(*parse_iso8601_ms("2024-01-01T00:00:00.123456Z") % 1000, 123);
}

}  // namespace
}  // namespace ombrel_runner
