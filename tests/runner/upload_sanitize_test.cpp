// The names uploaded files get: examples, Unicode's own normalization test
// data for the composed form, and its White_Space list.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "runner/transfer/sanitize.hpp"
#include "skip_or_fail.hpp"

namespace ombrel_runner::transfer {
namespace {

std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(UploadName, Examples) {
  // The long rows show both limits and the extension rule. A short extension survives the cut (124
  // + 4 = 128 characters), while one of 17 letters or with a space inside counts as part of the
  // name and is cut with it.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"../../notes.txt", "notes.txt"},
      {"C:\\Users\\me\\Report.docx", "Report.docx"},
      {"folder/", "file"},
      {"...", "file"},
      {". . .", "file"},
      {"", "file"},
      {".", "file"},
      {"..", "file"},
      {".bashrc", ".bashrc"},
      {"a\tb\nc\r.txt", "abc.txt"},
      {"no\u00a0break.txt", "no break.txt"},
      {"two  spaces .txt", "two  spaces .txt"},
      {"trailing. . ", "trailing"},
      {"  lead and trail  ", "lead and trail"},
      {"e\u0301.txt", "\u00e9.txt"},
      {"../../Report\u202e.txt", "Report.txt"},
      {"a\u200bb\u2066c\u00adD\ufeff\U000e0041.txt", "abcD.txt"},
      {"zw\u200cj\u200d.txt", "zw\u200cj\u200d.txt"},
      {"q\"*:<>?|.txt", "q.txt"},
      {"ideo\u3000graphic\u2003.txt", "ideo graphic .txt"},
      {"\xff\xfe.txt", "\ufffd\ufffd.txt"},
      {rep("a", 300) + ".txt", rep("a", 124) + ".txt"},
      {rep("\u00e9", 200) + ".txt", rep("\u00e9", 109) + ".txt"},
      {rep("a", 300) + "." + rep("b", 17), rep("a", 128)},
      {rep("a", 300) + ".tx t", rep("a", 128)},
      {rep("a", 200) + ". .txt", rep("a", 124) + ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_upload_suffix(c.in), c.out) << c.in;
  const auto long_name = sanitize_upload_suffix(rep("\u00e9", 200) + ".txt");
  // 109 times two bytes plus the four of ".txt"; a 110th é would make 224. With the 32 hex digits
  // and the dash that an upload's file name starts with, 222 comes to 255, the longest file name
  // Linux takes.
  EXPECT_EQ(long_name.size(), 222u);
}

TEST(UploadName, NeverLongerThanTheLimits) {
  // The emoji exceed only the byte limit (100 characters, 400 bytes), the x's exceed both, and the
  // last has 122 characters in 243 bytes with a two-byte extension.
  for (const std::string& s : {rep("\U0001f600", 100), rep("x", 1000), rep("\u00e9", 111) + "." + rep("\u00e9", 10)}) {
    const auto out = sanitize_upload_suffix(s);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < out.size(); i += ombrel_config_common::decode_utf8(out, i).length) ++chars;
    EXPECT_LE(out.size(), kNameBytes);
    EXPECT_LE(chars, kNameChars);
    EXPECT_FALSE(out.empty());
  }
}

// Turns a field such as "0065 0301" into the bytes 65 cc 81. For E9 the two-byte branch gives 0xc0
// | 3 and 0x80 | 0x29, that is c3 a9.
std::string utf8_of(const std::string& hex_list) {
  std::string out;
  std::istringstream in(hex_list);
  for (std::string hex; in >> hex;) {
    const auto cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  return out;
}

// Whether the sanitizer leaves a text alone apart from composing it.
bool plain(const std::string& s) {
  // An empty text would come out as "file", and a long one could be cut, so neither says anything
  // about composing.
  if (s.empty() || s.size() > 200) return false;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = ombrel_config_common::decode_utf8(s, i);
    const char32_t cp = c.code_point;
    // Wider than what the sanitizer drops: U+200C and U+200D stay in names, yet fall in a range
    // left out here. Leaving out too much only costs test lines; leaving out too little would make
    // right results look like failures.
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || ombrel_config_common::is_white_space(cp) || cp == 0xad ||
        cp == 0x61c || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202e) ||
        (cp >= 0x2060 && cp <= 0x206f) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb) || cp >= 0xe0000 ||
        std::string_view("\"*/:<>?\\|.").find(static_cast<char>(cp)) != std::string_view::npos)
      return false;
    i += c.length;
  }
  return true;
}

TEST(UploadName, ComposesLikeUnicodesNormalizationTest) {
  const char* path = "/usr/share/unicode/NormalizationTest.txt.bz2";
  OMBREL_REQUIRE_REFERENCE(std::ifstream(path), "Debian's unicode-data is not installed");
  FILE* pipe = ::popen((std::string("bzcat ") + path).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string data;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) data.append(buf, n);
  ::pclose(pipe);

  std::istringstream lines(data);
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '@') continue;
    std::vector<std::string> cols;
    // The trailing comment has semicolons of its own, so it is cut off before the split. Without a
    // '#', find gives npos and the whole line is kept.
    std::istringstream fields(line.substr(0, line.find('#')));
    for (std::string f; std::getline(fields, f, ';');) cols.push_back(f);
    ASSERT_GE(cols.size(), 5u) << line;
    const auto c1 = utf8_of(cols[0]), c2 = utf8_of(cols[1]), c3 = utf8_of(cols[2]);
    const auto c4 = utf8_of(cols[3]), c5 = utf8_of(cols[4]);
    if (!plain(c1) || !plain(c2) || !plain(c3) || !plain(c4) || !plain(c5)) continue;
    EXPECT_EQ(sanitize_upload_suffix(c1), c2) << line;
    EXPECT_EQ(sanitize_upload_suffix(c3), c2) << line;
    // Columns 4 and 5 are the compatibility forms. For the ligature U+FB01 they are the plain
    // letters "fi", which composing never turns back into the ligature, so c5 is compared with c4
    // and not with c2.
    EXPECT_EQ(sanitize_upload_suffix(c5), c4) << line;
    ++checked;
  }
  // Also catches a bzcat that fails: popen still succeeds then, no line is read, and the loop
  // alone would pass.
  EXPECT_GT(checked, 10000);
}

TEST(UploadName, WhiteSpaceFollowsUnicodesPropList) {
  std::ifstream in("/usr/share/unicode/PropList.txt");
  OMBREL_REQUIRE_REFERENCE(in, "Debian's unicode-data is not installed");
  int checked = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("; White_Space ") == std::string::npos) continue;
    const auto range = line.substr(0, line.find(' '));
    const auto dots = range.find("..");
    // "0009..000D" gives 9 and 13. A single code point has no dots, so the whole field is parsed
    // and hi equals lo.
    const auto lo = std::stoul(range.substr(0, dots), nullptr, 16);
    const auto hi = dots == std::string::npos ? lo : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (auto cp = lo; cp <= hi; ++cp) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%lX", cp);
      // The letters on both sides keep the white space inside the name, where it is not trimmed.
      const auto out = sanitize_upload_suffix("a" + utf8_of(hex) + "b");
      // Controls and line separators go; every other white space is a space.
      const bool gone = cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
      EXPECT_EQ(out, gone ? "ab" : "a b") << hex;
      ++checked;
    }
  }
  // Eight of them go (U+0009 to U+000D, U+0085, U+2028, U+2029) and 17 become a space.
  EXPECT_EQ(checked, 25);
}

}  // namespace
}  // namespace ombrel_runner::transfer
