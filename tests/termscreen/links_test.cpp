// The hyperlink table behind OSC 8.
#include <gtest/gtest.h>

#include "termscreen/helpers.hpp"
#include "termscreen/links.hpp"
#include "termscreen/parser.hpp"

namespace termscreen {
namespace {

using parser::Parser;

int link_of(const Parser& p, std::size_t row, std::size_t col) {
  return testing::cell_at(p.screen(), row, col).attrs().link;
}
int current_link(const Parser& p) { return p.screen().attrs.link; }

std::string osc8(std::string_view params, std::string_view uri) {
  return "\x1b]8;" + std::string(params) + ";" + std::string(uri) + "\x1b\\";
}

TEST(Links, OpenAndClose) {
  Parser p(2, 10, 0);
  p.feed(osc8("", "http://u") + "ab" + osc8("", "") + "c");
  EXPECT_EQ(link_of(p, 0, 0), 1);
  EXPECT_EQ(link_of(p, 0, 1), 1);
  EXPECT_EQ(link_of(p, 0, 2), 0);
  EXPECT_TRUE(p.screen().link_seen);
  const auto* l = p.screen().links.get(1);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->uri, "http://u");
  EXPECT_EQ(l->params, "");
}

TEST(Links, EqualLinksShareAnId) {
  Parser p(2, 10, 0);
  p.feed(osc8("id=a", "http://u") + "a" + osc8("id=a", "http://u") + "b" +
         osc8("id=b", "http://u") + "c");
  EXPECT_EQ(link_of(p, 0, 0), 1);
  EXPECT_EQ(link_of(p, 0, 1), 1);
  EXPECT_EQ(link_of(p, 0, 2), 2);
}

struct CheckCase {
  const char* name;
  std::string params, uri;
  bool complete;
  int want;  // the current link after the call, with link 1 open before
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class LinkChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(LinkChecks, CurrentLink) {
  const auto& c = GetParam();
  screen::Screen s(grid::Size{2, 10}, 0);
  s.osc8("", "http://first", true);
  ASSERT_EQ(int{s.attrs.link}, 1);
  s.osc8(c.params, c.uri, c.complete);
  EXPECT_EQ(int{s.attrs.link}, c.want);
  EXPECT_TRUE(s.link_seen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkChecks,
    ::testing::Values(CheckCase{"uri_2048", "", std::string(2048, 'u'), true, 2},
                      CheckCase{"uri_2049", "", std::string(2049, 'u'), true, 0},
                      CheckCase{"params_256", std::string(256, 'p'), "http://x", true, 2},
                      CheckCase{"params_257", std::string(257, 'p'), "http://x", true, 0},
                      CheckCase{"uri_tab", "", "http://a\tb", true, 0},
                      CheckCase{"uri_escape", "", "http://a\x1b" "b", true, 0},
                      CheckCase{"uri_del", "", "http://a\x7f", true, 0},
                      CheckCase{"uri_c1", "", "http://a\xc2\x85", true, 0},
                      CheckCase{"uri_bad_utf8", "", "http://a\xc3", true, 0},
                      CheckCase{"params_control", "id=\n", "http://x", true, 0},
                      CheckCase{"uri_utf8_ok", "", "http://\xc3\xa9\xe2\x80\x9c", true, 2},
                      CheckCase{"incomplete", "", "http://x", false, 0},
                      CheckCase{"empty_uri_with_params_ignored", "id=x", "", true, 1},
                      CheckCase{"empty_uri_blank_params_ends", " \t\r\n\f", "", true, 0},
                      CheckCase{"same_link_again", "", "http://first", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Links, ThroughTheTokenizer) {
  Parser p(2, 80, 0);
  // ";" inside the URI comes back whole; a 0x9C byte inside UTF-8 is data.
  p.feed(osc8("", "http://a/b;c;d?\xc4\x9c") + "x");
  ASSERT_EQ(link_of(p, 0, 0), 1);
  EXPECT_EQ(p.screen().links.get(1)->uri, "http://a/b;c;d?\xc4\x9c");
  // A tab inside the URI reaches the check and ends the link.
  p.feed("\x1b]8;;http://a\tb\x07y");
  EXPECT_EQ(link_of(p, 0, 1), 0);
  // Sixteen fields or more: passed as incomplete, no link.
  p.feed(osc8("", "http://a") + "z");
  EXPECT_EQ(current_link(p), 2);
  p.feed("\x1b]8;;a;b;c;d;e;f;g;h;i;j;k;l;m;n\x07");
  EXPECT_EQ(current_link(p), 0);
  // An OSC 8 with fewer than three fields changes nothing.
  p.feed(osc8("", "http://a") + "\x1b]8\x07");
  EXPECT_EQ(current_link(p), 2);
  // One longer than 64 KiB: no link.
  p.feed("\x1b]8;;http://" + std::string(70000, 'a') + "\x07");
  EXPECT_EQ(current_link(p), 0);
  // Titles and clipboard requests change nothing.
  p.feed(osc8("", "http://a") + "\x1b]0;title\x07\x1b]52;c;aGk=\x07\x1b]52;c;?\x07");
  EXPECT_EQ(current_link(p), 2);
}

TEST(Links, SgrAndResetsKeepTheLink) {
  Parser p(2, 80, 0);
  p.feed(osc8("", "http://a") + "\x1b[31m\x1b[m\x1b[0m");
  EXPECT_EQ(current_link(p), 1);
}

// Fills the table with 1024 links, each used by a cell, or by none.
void fill(Parser& p, bool used) {
  for (int i = 0; i < 1024; ++i) {
    p.feed(osc8("", "http://" + std::to_string(i)) + (used ? "x" : ""));
  }
  p.feed(osc8("", ""));
  ASSERT_EQ(p.screen().links.live_count(), 1024u);
}

TEST(Links, FullTableSweepsWithCooldown) {
  Parser p(20, 80, 0);  // 1600 cells: room for every link
  fill(p, true);
  p.feed(osc8("", "http://new0"));
  EXPECT_EQ(current_link(p), 0);
  EXPECT_EQ(p.screen().link_cooldown, 255u);
  for (int i = 1; i <= 255; ++i) {
    p.feed(osc8("", "http://new" + std::to_string(i)));
    EXPECT_EQ(current_link(p), 0);
  }
  EXPECT_EQ(p.screen().link_cooldown, 0u);
  // An existing link is still found while the table is full.
  p.feed(osc8("", "http://7"));
  EXPECT_EQ(current_link(p), 8);
  // Free some cells: the next refusal sweeps and the link gets a slot.
  p.feed("\x1b[H\x1b[2K");  // row 0 held links 1 to 80
  p.feed(osc8("", "http://fresh"));
  EXPECT_EQ(current_link(p), 1);
  EXPECT_EQ(p.screen().link_cooldown, 256u - 80u);
}

TEST(Links, SweepOfAnUnusedTableReleasesAll) {
  Parser p(2, 10, 0);
  fill(p, false);
  p.feed(osc8("", "http://new"));
  EXPECT_EQ(current_link(p), 1);
  EXPECT_EQ(p.screen().link_cooldown, 0u);
  EXPECT_EQ(p.screen().links.live_count(), 1u);
}

TEST(Links, SweepCountsScrollbackAndAlternateScreen) {
  Parser p(2, 600, 10);
  for (int i = 0; i < 1024; ++i) {
    if (i == 512) p.feed("\r\n\r\n");  // first half into the scrollback
    if (i == 700) p.feed("\x1b[?1049h");
    p.feed(osc8("", "http://" + std::to_string(i)) + "x");
  }
  p.feed(osc8("", "http://new"));
  EXPECT_EQ(current_link(p), 0);  // every entry is still carried by a cell
  EXPECT_EQ(p.screen().links.live_count(), 1024u);
}

TEST(Links, WriteChange) {
  links::Links t;
  ASSERT_EQ(t.add("", "http://a"), 1);
  ASSERT_EQ(t.add("id=1", "http://b"), 2);
  ASSERT_EQ(t.add("", "http://a"), 3);  // the table itself does not look for equals
  struct Case {
    std::uint16_t before, after;
    const char* want;
  };
  for (const Case& c : {Case{0, 1, "\x1b]8;;http://a\x1b\\"}, Case{1, 2, "\x1b]8;id=1;http://b\x1b\\"},
                        Case{2, 0, "\x1b]8;;\x1b\\"}, Case{3, 1, ""}, Case{0, 0, ""},
                        Case{9, 0, ""}, Case{0, 9, ""}}) {
    std::string out;
    t.write_change(out, c.before, c.after);
    EXPECT_EQ(out, c.want) << c.before << " -> " << c.after;
  }
  t.release(1);
  EXPECT_FALSE(t.is_live(1));
  EXPECT_EQ(t.add("", "http://c"), 1);  // the freed slot is reused
}

}  // namespace
}  // namespace termscreen
