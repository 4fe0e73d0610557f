// The tokenizer on its own: what it hands to a recording handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "termscreen/helpers.hpp"
#include "termscreen/parser.hpp"

namespace termscreen::parser {
namespace {

// Gives at least two upper-case digits: 7 becomes 07 and U+65E5 becomes 65E5. The eight digits of
// a 32-bit value and the end byte fit the buffer.
std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X", v);
  return buf;
}

// Writes every call as a short line of text.
class Recorder : public Handler {
 public:
  std::vector<std::string> calls;
  // print and print_ascii add to the same string, so the log does not show how the tokenizer cut a
  // run of text. Without that, whole and byte-by-byte feeds could not be compared.
  std::string text;  // printable characters collected between other calls

  void print(char32_t c) noexcept override {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += "<U+" + hex(static_cast<unsigned>(c)) + ">";
    }
  }
  void print_ascii(std::string_view run) noexcept override { text += run; }
  void execute(std::uint8_t b) noexcept override { add("exec " + hex(b)); }
  void esc_dispatch(std::span<const std::uint8_t> inter, std::uint8_t final) noexcept override {
    add("esc " + inters(inter) + static_cast<char>(final));
  }
  void csi_dispatch(const Params& p, std::span<const std::uint8_t> inter, bool overflow,
                    std::uint8_t final) noexcept override {
    // The intermediates are logged first, whatever their place in the input: ESC [ 1 space q comes
    // out as csi, two spaces and 1q.
    add("csi " + inters(inter) + params(p) + static_cast<char>(final) + (overflow ? " ovf" : ""));
  }
  void osc_dispatch(std::span<const std::string_view> fields, bool truncated) noexcept override {
    std::string s = "osc";
    // Fields over 40 bytes are logged by size, which keeps the capped OSC case readable.
    for (auto f : fields) s += " [" + (f.size() > 40 ? std::to_string(f.size()) + " bytes" : std::string(f)) + "]";
    if (truncated) s += " truncated";
    add(s);
  }
  void hook(const Params& p, std::span<const std::uint8_t> inter, bool,
            std::uint8_t final) noexcept override {
    add("hook " + inters(inter) + params(p) + static_cast<char>(final));
  }
  // Bytes of a DCS are counted, not kept. The total is shown at unhook and not reset there, so it
  // runs on over several strings in one recorder.
  void put(std::uint8_t) noexcept override { ++puts; }
  void unhook() noexcept override { add("unhook " + std::to_string(puts)); }

  // Text after the last call is still pending and has to be flushed first, so asking for the log
  // also adds to it.
  std::string all() {
    flush();
    std::string s;
    for (const auto& c : calls) s += (s.empty() ? "" : " | ") + c;
    return s;
  }

 private:
  int puts = 0;
  void flush() {
    if (!text.empty()) calls.push_back("text " + text);
    text.clear();
  }
  // Pending text goes in before the call that ended it, which keeps the log in input order.
  void add(const std::string& s) {
    flush();
    calls.push_back(s);
  }
  static std::string inters(std::span<const std::uint8_t> inter) {
    return std::string(inter.begin(), inter.end());
  }
  static std::string params(const Params& p) {
    std::string s;
    // Semicolons part the groups and colons the values within one. An omitted value shows as 0, an
    // empty list as nothing.
    for (auto g : p) {
      if (!s.empty()) s += ';';
      for (std::size_t i = 0; i < g.size(); ++i) s += (i ? ":" : "") + std::to_string(g[i]);
    }
    return s;
  }
};

std::string run(std::string_view input) {
  Tokenizer t;
  Recorder r;
  t.advance(r, std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  return r.all();
}

// The same input, cut into one-byte feeds.
std::string run_bytewise(std::string_view input) {
  Tokenizer t;
  Recorder r;
  for (char c : input) {
    auto b = static_cast<std::uint8_t>(c);
    // The span covers one local byte that is gone after this turn of the loop, so the tokenizer
    // must itself carry its state and a partly read sequence from one advance to the next.
    t.advance(r, std::span(&b, 1));
  }
  return r.all();
}

struct TokenCase {
  const char* name;
  std::string input;
  std::string want;
};

void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Tokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Tokens, Calls) {
  const auto& c = GetParam();
  EXPECT_EQ(run(c.input), c.want);
  // The same expected log serves both feeds: where the input is cut must not change what the
  // handler sees.
  EXPECT_EQ(run_bytewise(c.input), c.want) << "fed one byte at a time";
}

// Every byte value inside, at the start and at the end of runs of text as
// long as a few wide scans: read as when it comes alone, by the tokenizer
// and on the screen.
TEST(Tokenizer, EveryByteEndsOrJoinsARunOfText) {
  for (int b = 0; b < 256; ++b) {
    // Positions on both sides of 16 and 32, where a scan in blocks of that size would pass from
    // one to the next, plus both ends of the run.
    for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 40u}) {
      std::string input(41, 'a');
      input[at] = static_cast<char>(b);
      // Gives a byte at position 40 something to act on: an ESC there takes z as its final byte.
      input += "z";
      const std::string where = "byte " + hex(static_cast<unsigned>(b)) + " at " + std::to_string(at);
      EXPECT_EQ(run(input), run_bytewise(input)) << where;
      Parser whole(3, 50, 0), bytewise(3, 50, 0);
      whole.feed(input);
      for (char c : input) bytewise.feed(std::string_view(&c, 1));
      EXPECT_EQ(testing::describe(whole.screen()), testing::describe(bytewise.screen())) << where;
    }
  }
}

const std::string k64k(65536, 'u');

// invalid_utf8: ff and the c3 before the bracket give one replacement each. e0 80 gives two and ed
// a0 80 three, because their second byte cannot follow the first; the cut e6 97 in esc_cut_utf8 is
// a valid start and gives one. An ESC ends an OSC at once, so the backslash of ST arrives as its
// own esc call. From the 16th OSC field on, separators are dropped and the rest runs together as
// 161718. In osc_capped the 8 and 65535 of the u bytes are kept, 65536 without the separators.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tokens,
    ::testing::Values(TokenCase{"text_and_controls", "ab\r\ncd\x07", "text ab | exec 0D | exec 0A | text cd | exec 07"},
                      TokenCase{"utf8", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "text <U+E9><U+65E5><U+1F600>"},
                      TokenCase{"invalid_utf8",
                                "a\xff"
                                "b\xc3(\xe0\x80\xed\xa0\x80",
                                "text a<U+FFFD>b<U+FFFD>(<U+FFFD><U+FFFD><U+FFFD><U+FFFD><U+FFFD>"},
                      TokenCase{"c1_code_point_executes", "\xc2\x85\xc2\x9b", "exec 85 | exec 9B"},
                      TokenCase{"raw_c1_bytes_are_not_controls",
                                "\x9b"
                                "1m",
                                "text <U+FFFD>1m"},
                      TokenCase{"esc_cut_utf8",
                                "\xe6\x97\x1b"
                                "7",
                                "text <U+FFFD> | esc 7"},
                      TokenCase{"csi_plain", "\x1b[1;2H", "csi 1;2H"},
                      TokenCase{"csi_empty_params", "\x1b[;5H\x1b[H\x1b[5;H", "csi 0;5H | csi H | csi 5;0H"},
                      TokenCase{"csi_private", "\x1b[?1049h\x1b[>4;1m", "csi ?1049h | csi >4;1m"},
                      TokenCase{"csi_colon_groups", "\x1b[38:2::1:2:3;4m", "csi 38:2:0:1:2:3;4m"},
                      TokenCase{"csi_saturates", "\x1b[99999999C", "csi 65535C"},
                      TokenCase{"csi_intermediates", "\x1b[1 q\x1b[?1$p", "csi  1q | csi ?$1p"},
                      TokenCase{"csi_three_intermediates_overflow", "\x1b[!!!p", "csi !!p ovf"},
                      TokenCase{"csi_private_marker_late_ignored", "\x1b[1?hX", "text X"},
                      TokenCase{"csi_c0_inside_executes", "\x1b[1\n2A", "exec 0A | csi 12A"},
                      TokenCase{"csi_can_cancels",
                                "\x1b[12\x18"
                                "A",
                                "exec 18 | text A"},
                      TokenCase{"csi_sub_cancels",
                                "\x1b[12\x1a"
                                "A",
                                "exec 1A | text A"},
                      TokenCase{"csi_esc_restarts", "\x1b[12\x1b[3A", "csi 3A"},
                      TokenCase{"csi_high_bytes_ignored", "\x1b[1\xc3\xa9m", "csi 1m"},
                      TokenCase{"esc",
                                "\x1b"
                                "7\x1b(B\x1b#8\x1b"
                                "c",
                                "esc 7 | esc (B | esc #8 | esc c"},
                      TokenCase{"osc_bel", "\x1b]0;title\x07x", "osc [0] [title] | text x"},
                      TokenCase{"osc_st", "\x1b]8;id=1;http://a;b\x1b\\", "osc [8] [id=1] [http://a] [b] | esc \\"},
                      TokenCase{"osc_can_sub_end", "\x1b]2;x\x18y\x1b]2;z\x1a",
                                "osc [2] [x] | exec 18 | text y | osc [2] [z] | exec 1A"},
                      TokenCase{"osc_keeps_c1_bytes_in_utf8", "\x1b]8;;http://x/\xc2\x9c\x07",
                                "osc [8] [] [http://x/\xc2\x9c]"},
                      TokenCase{"osc_keeps_c0_as_data", "\x1b]8;;a\tb\x07", "osc [8] [] [a\tb]"},
                      TokenCase{"osc_16_fields", "\x1b]1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18\x07",
                                "osc [1] [2] [3] [4] [5] [6] [7] [8] [9] [10] [11] [12] [13] [14] [15] [161718]"},
                      TokenCase{"osc_capped",
                                "\x1b]8;;" + k64k +
                                    "\x07"
                                    "a",
                                "osc [8] [] [65535 bytes] truncated | text a"},
                      TokenCase{"sos_pm_apc_swallowed",
                                "\x1bXa\x1b\\\x1b^b\x07"
                                "c\x1b\\\x1b_d\x1b\\e",
                                "esc \\ | esc \\ | esc \\ | text e"},
                      TokenCase{"dcs", "\x1bP1;2|abc\x1b\\x", "hook 1;2| | unhook 3 | esc \\ | text x"},
                      TokenCase{"del_in_text",
                                "a\x7f"
                                "b",
                                "text a\x7f"
                                "b"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenizer, MillionParametersStayBounded) {
  std::string s = "\x1b[";
  for (int i = 0; i < 1'000'000; ++i) s += "1;";
  s += "m";
  const std::string got = run(s);
  // The whole input is one CSI call, so the log ends with its final byte and the overflow flag.
  EXPECT_EQ(got.substr(got.size() - 6), "1m ovf");
  // 31 semicolons part 32 values. The others are dropped and flagged as overflow, so the list does
  // not grow with the input.
  EXPECT_EQ(std::count(got.begin(), got.end(), ';'), 31);
}

TEST(Tokenizer, NullHandlerTakesAnything) {
  Tokenizer t;
  NullHandler h;
  std::string s = "plain \x1b[31mred\x1b]8;;x\x07\xe6\x97\xa5\x1bP0q#\x1b\\";
  t.advance(h, std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  // Ending in Ground shows that the DCS at the end was closed by its ST and that no earlier
  // sequence was left open.
  EXPECT_EQ(t.state(), State::Ground);
}

}  // namespace
}  // namespace termscreen::parser
