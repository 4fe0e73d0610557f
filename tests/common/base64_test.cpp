/*
 * Checks the base64 encoder and its two decoders. base64_decode takes text with full padding or
 * with none, while base64_decode_strict accepts just the canonical form and names the problem and
 * its offset in the error. Fixed vectors and the coreutils base64 program serve as references
 * independent of the code.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/crypto.hpp"

namespace {

using ombrel_config_common::base64_decode;
using ombrel_config_common::base64_encode;

// Turns decoded bytes into a string for comparison with text. It works for whatever container has
// begin() and end().
template <class Bytes>
std::string as_string(const Bytes& v) {
  return {v.begin(), v.end()};
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), coded);
    auto back = base64_decode(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(as_string(*back), plain);
    // Without its padding the text decodes the same.
    std::string bare = coded;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    back = base64_decode(bare);
    ASSERT_TRUE(back) << bare;
    EXPECT_EQ(as_string(*back), plain);
  }
}

TEST(Base64, RefusesBadInput) {
  // One character over a multiple of four can never be right: it carries six bits, too few for a
  // byte. Padding may be left out altogether, but what is there has to complete the group.
  const char* bad[] = {
      "Z",          // one character left over
      "Zm9vY",      // five
      "Zg=",        // padding that does not complete a group
      "Zg===",      "====",  "Zm9v====", "Z===",
      "Zm=v",       // padding inside
      "=Zm9",       "Zm9v\n", "Zm 9v", "Zm9-", "Zm9_",  // URL alphabet is not ours
      "Zm9v!",
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text)) << text;
}

TEST(Base64, AgreesWithCoreutilsOnRandomInput) {
  // The process id and six random bytes keep test runs that go on at the same time out of each
  // other's folder.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ombrel-b64-" + std::to_string(::getpid()) + "-" +
                    ombrel_config_common::hex_encode(ombrel_config_common::random_bytes(6)));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(42);
  // 1 to 5 cover each remainder modulo 3. 57 bytes make 76 characters, the width at which base64
  // wraps by default, and 4099 make 5468, more than one fill of the read buffer.
  for (std::size_t len : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 59u, 1000u, 4099u}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto in = dir / "in";
    {
      // The inner scope closes the stream, so the bytes are in the file before the program reads
      // it.
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    }
    // With -w0 the output has neither line breaks nor a final newline, so it can be compared as it
    // stands.
    const std::string cmd = "base64 -w0 '" + in.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string reference;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) reference.append(buf, n);
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_EQ(base64_encode(data), reference) << len;
    EXPECT_EQ(base64_decode(reference), data) << len;
    const auto strict = ombrel_config_common::base64_decode_strict(reference);
    ASSERT_TRUE(strict) << len << ": " << strict.error().message;
    EXPECT_EQ(std::vector<std::uint8_t>(strict->begin(), strict->end()), data) << len;
  }
  std::filesystem::remove_all(dir);
}

TEST(Base64, StrictTakesOnlyTheCanonicalForm) {
  using ombrel_config_common::base64_decode_strict;
  const std::pair<const char*, const char*> good[] = {
      {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmE=", "fooba"}, {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& [coded, plain] : good) {
    auto back = base64_decode_strict(coded);
    ASSERT_TRUE(back) << coded << ": " << back.error().message;
    EXPECT_EQ(as_string(*back), plain) << coded;
  }
  // string_view, because the last entry holds a null byte that a const char* would end at. A lone
  // pair or triple of characters is reported as missing padding, a length such as 5 as invalid.
  const std::pair<std::string_view, const char*> bad[] = {
      {"Zm9v\nYmFy", "invalid byte 0x0a at offset 4"},
      {"Zm9v YmFy", "invalid byte 0x20 at offset 4"},
      {"Zm9-", "invalid character '-' at offset 3"},
      {"Zm9_", "invalid character '_' at offset 3"},
      {"Zm9vYmE", "missing padding"},
      {"Zg", "missing padding"},
      {"Zm9vY", "invalid length 5"},
      {"Zg=", "invalid length 3"},
      {"Zm=v", "misplaced padding at offset 2"},
      {"Zm9v====", "misplaced padding at offset 4"},
      {"Zh==", "non-zero unused bits at offset 1"},   // "Zg==" is canonical
      {"Zm9=", "non-zero unused bits at offset 2"},   // "Zm8=" is canonical
      {std::string_view("Zm9\0", 4), "invalid byte 0x00 at offset 3"},
  };
  // The unused bits are those of the last character before the padding. In "Zh==" h stands for 33,
  // binary 100001; the first two bits complete the byte and the other four, 0001, should be zero.
  // g is 32, 100000, and passes.
  for (const auto& [coded, why] : bad) {
    auto back = base64_decode_strict(coded);
    ASSERT_FALSE(back) << coded;
    EXPECT_EQ(back.error().message, why) << coded;
  }
}

}  // namespace
