/*
 * Checks the hashes, HKDF, hex coding and random bytes of the crypto helpers. Known vectors come
 * first, and the hashes are also compared with sha256sum and sha1sum: random bytes go into a file
 * in a temporary folder, the program hashes the file, and its digest text is set against the
 * library's. The HKDF vectors are written as hex and pass through the library's own hex_decode and
 * hex_encode, so those tests depend on both.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

using namespace ombrel_config_common;

// value() throws when the text is not hex, so a mistyped vector fails the test instead of going on
// as empty input.
std::vector<std::uint8_t> hex(std::string_view s) { return hex_decode(s).value(); }

TEST(Crypto, Sha256KnownVectors) {
  // The third message has 56 bytes. Padding adds at least nine, a 0x80 byte and an eight-byte
  // length, and 65 no longer fit into one 64-byte block, so a second block is hashed. The million
  // letters run through many blocks.
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(sha256_hex(input), digest);
  // sha256() gives the raw digest and sha256_hex() the text, so the two have to agree once the
  // first is encoded.
  EXPECT_EQ(hex_encode(sha256(std::string_view("abc"))), cases[1].second);
}

TEST(Crypto, Sha256AgreesWithSha256sum) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ombrel-sha-" + std::to_string(::getpid()) + "-" +
                    hex_encode(random_bytes(6)));
  std::filesystem::create_directories(dir);
  // These lengths sit around the block edge: 55 bytes plus nine of padding fill one block exactly,
  // 56 spill into a second, and 64 and 65 end at a full block and just past it. 0 hashes an empty
  // file.
  for (std::size_t len : {0u, 55u, 56u, 64u, 65u, 100000u}) {
    const auto data = random_bytes(len);
    const auto in = dir / "in";
    {
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    }
    FILE* p = ::popen(("sha256sum '" + in.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {};
    // The digest comes first on the line and the file name after it, so 64 characters are enough.
    // The 65th byte of buf stays zero.
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);
    EXPECT_EQ(sha256_hex(data), std::string(buf, 64)) << len;
  }
  std::filesystem::remove_all(dir);
}

TEST(Crypto, Sha1KnownVectorsAndSha1sum) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& [input, digest] : cases) EXPECT_EQ(hex_encode(sha1(input)), digest);

  const auto dir = std::filesystem::temp_directory_path() /
                   ("ombrel-sha1-" + std::to_string(::getpid()) + "-" + hex_encode(random_bytes(6)));
  std::filesystem::create_directories(dir);
  // SHA-1 uses the same block size and padding length, so 55 again fills one block and 64 leaves
  // the padding to a second.
  for (std::size_t len : {1u, 55u, 64u, 100000u}) {
    const auto data = random_bytes(len);
    const auto in = dir / "in";
    {
      std::ofstream f(in, std::ios::binary);
      f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(len));
    }
    FILE* p = ::popen(("sha1sum '" + in.string() + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[41] = {};
    // A SHA-1 digest is 20 bytes, hence 40 digits here instead of 64.
    ASSERT_EQ(std::fread(buf, 1, 40, p), 40u);
    ::pclose(p);
    EXPECT_EQ(sha1_hex(data), std::string(buf, 40)) << len;
  }
  std::filesystem::remove_all(dir);
}

TEST(Crypto, HkdfRfc5869Cases) {
  // Byte strings are held as hex, while len counts output bytes: 42 bytes show as 84 digits in
  // okm.
  struct Case {
    const char *ikm, *salt, *info;
    std::size_t len;
    const char* okm;
  };
  // HKDF puts its output together from 32-byte blocks and cuts the last one. 42 is one block and
  // 10 bytes, 82 is two blocks and 18 bytes. The last case has neither salt nor info.
  const Case cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
       "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
       "404142434445464748494a4b4c4d4e4f",
       "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
       "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
       "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
       "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
       "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
       "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
       "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
       "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex_encode(hkdf_sha256(hex(c.ikm), hex(c.salt), hex(c.info), c.len)), c.okm);
  // HKDF numbers its blocks with a single byte, so 255 blocks, 8160 bytes, is the most it can
  // give. One byte more is refused with an empty result.
  EXPECT_TRUE(hkdf_sha256(hex(cases[0].ikm), {}, {}, 255 * 32 + 1).empty());
}

// OpenSSL refuses an empty input key; HKDF defines it, and an empty stored
// secret must derive rather than stop the process. The expected bytes were
// computed with Python's hmac module from the two HKDF steps.
TEST(Crypto, HkdfOfAnEmptyKey) {
  EXPECT_EQ(hex_encode(hkdf_sha256({}, hex("73616c74"), hex("696e666f"), 42)),
            "7aac7b8120501c2c8e1ee50e6cde135361e99ceb9d8d406ac528b9e9175614c060cbc045f3b60edab70f");
  // Salt and info are left out as well here, and 32 bytes is exactly one block, so nothing is cut.
  EXPECT_EQ(hex_encode(hkdf_sha256({}, {}, {}, 32)),
            "eb70f01dede9afafa449eee1b1286504e1f62388b3f7dd4f956697b0e828fe18");
}

TEST(Crypto, RandomBytesAndHex) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  std::set<std::vector<std::uint8_t>> seen;
  // The set drops duplicates, so 50 entries mean 50 different draws. With 128 random bits each, a
  // repeat by chance is too unlikely to matter.
  for (int i = 0; i < 50; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 50u);

  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0xab, 0xff, 0x10}), "00abff10");
  // Decoding takes digits in either case, while hex_encode above writes lower case.
  EXPECT_EQ(hex_decode("00ABff10"), (std::vector<std::uint8_t>{0x00, 0xab, 0xff, 0x10}));
  // Three digits do not make whole bytes, and z is not a hex digit. Both give an empty result, not
  // a partial one.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

}  // namespace
