/*
 * Checks Uuid parsing, printing, generation and ordering. Fixed ids with known fields pin down the
 * byte layout, and a table sets out which spellings parse accepts. Generated ids are tested for
 * what must hold whatever their random bits are: version, variant, timestamp, order and
 * uniqueness.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/time.hpp"

namespace {

using ombrel_config_common::Uuid;

TEST(Uuid, RfcVersion7ExampleLayout) {
  // The version 7 example: 2022-02-22 19:22:22 UTC.
  auto id = Uuid::parse("017F22E2-79B0-7CC3-98C4-DC0C0C07398F");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 7);
  // The top two bits of byte 8 are the variant, and 10 marks the RFC layout.
  EXPECT_EQ(id->bytes[8] >> 6, 0b10);
  // The first six bytes, read big-endian, are the milliseconds: 0x017F22E279B0 is 1645557742000.
  EXPECT_EQ(id->unix_ms(), 1645557742000u);
  EXPECT_EQ(id->to_string(), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  EXPECT_EQ(id->simple(), "017f22e279b07cc398c4dc0c0c07398f");
}

TEST(Uuid, RfcVersion4Example) {
  auto id = Uuid::parse("919108f7-52d1-4320-9bac-f847db4148a8");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(id->bytes[8] >> 6, 0b10);
  EXPECT_EQ(id->bytes[0], 0x91);
  EXPECT_EQ(id->bytes[15], 0xa8);
}

// Hex digits and the urn prefix may be in either case. Braces and the prefix go only around the
// hyphenated form, not around the 32 plain digits, and blanks are not trimmed. Whatever spelling
// was accepted, to_string gives the lower-case hyphenated form.
TEST(Uuid, ParseTable) {
  const std::string canonical = "017f22e2-79b0-7cc3-98c4-dc0c0c07398f";
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f", true},
      {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F", true},
      {"017f22e279b07cc398c4dc0c0c07398f", true},
      {"017F22E279B07cc398c4DC0C0C07398F", true},
      {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}", true},
      {"urn:uuid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", true},
      {"URN:UUID:017F22E2-79B0-7CC3-98C4-DC0C0C07398F", true},
      {"", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398", false},     // short
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f0", false},   // long
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398g", false},    // not hex
      {"017f22e2079b0-7cc3-98c4-dc0c0c07398f", false},    // hyphen missing
      {"017f22e-279b0-7cc3-98c4-dc0c0c07398f", false},    // hyphen misplaced
      {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f", false},   // unbalanced brace
      {"(017f22e2-79b0-7cc3-98c4-dc0c0c07398f)", false},
      {"{017f22e279b07cc398c4dc0c0c07398f}", false},      // braces around the simple form
      {"urn:uuid:017f22e279b07cc398c4dc0c0c07398f", false},
      {"urn:uid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", false},
      {" 017f22e2-79b0-7cc3-98c4-dc0c0c07398f", false},
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f ", false},
      {"+17f22e2-79b0-7cc3-98c4-dc0c0c07398f", false},
  };
  for (const auto& c : cases) {
    auto id = Uuid::parse(c.text);
    EXPECT_EQ(id.has_value(), c.ok) << c.text;
    if (id && c.ok) {
      EXPECT_EQ(id->to_string(), canonical) << c.text;
    }
  }
}

TEST(Uuid, VersionAndVariantBitsOfGeneratedIds) {
  // A single random id could have the right bits by luck; over 200 rounds a missing mask would
  // show.
  for (int i = 0; i < 200; ++i) {
    const Uuid a = Uuid::v4();
    EXPECT_EQ(a.version(), 4);
    EXPECT_EQ(a.bytes[8] >> 6, 0b10);
    const Uuid b = Uuid::v7();
    EXPECT_EQ(b.version(), 7);
    EXPECT_EQ(b.bytes[8] >> 6, 0b10);
  }
}

TEST(Uuid, V7CarriesTheCurrentTime) {
  const auto before = ombrel_config_common::epoch_ms_now();
  const Uuid id = Uuid::v7();
  const auto after = ombrel_config_common::epoch_ms_now();
  // The timestamp may run ahead of the clock but must not lag behind a reading taken earlier.
  EXPECT_GE(id.unix_ms(), before);
  // A burst may push the timestamp ahead by a few milliseconds, not more.
  EXPECT_LE(id.unix_ms(), after + 100);
}

TEST(Uuid, V7IsStrictlyIncreasingAcrossThreads) {
  // Each thread's sequence increases; all ids together are distinct.
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<Uuid>> made(kThreads);
  std::vector<std::thread> threads;
  // Each thread appends only to its own inner vector, and the outer one has its full size before
  // the threads start, so no lock is needed. The index is captured by value because the loop goes
  // on changing it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) made[t].push_back(Uuid::v7());
    });
  for (auto& th : threads) th.join();
  std::set<Uuid> all;
  for (const auto& seq : made) {
    // Looks for the first neighbours that do not strictly rise, so equal ids fail as well.
    // Reaching the end means there are none.
    EXPECT_EQ(std::adjacent_find(seq.begin(), seq.end(),
                                 [](const Uuid& a, const Uuid& b) { return !(a < b); }),
              seq.end());
    all.insert(seq.begin(), seq.end());
  }
  // The set drops duplicates, so a size of 4 * 5000 = 20000 shows that no id was made twice,
  // within a thread or between threads.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(Uuid, TextFormsRoundTrip) {
  const Uuid id = Uuid::v4();
  EXPECT_EQ(Uuid::parse(id.to_string()), id);
  EXPECT_EQ(Uuid::parse(id.simple()), id);
  EXPECT_EQ(Uuid::parse("{" + id.to_string() + "}"), id);
  EXPECT_EQ(Uuid::parse("urn:uuid:" + id.to_string()), id);
}

TEST(Uuid, FromBytesNilAndHash) {
  std::vector<std::uint8_t> raw(16, 0);
  auto nil = Uuid::from_bytes(raw);
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->is_nil());
  EXPECT_EQ(nil->to_string(), "00000000-0000-0000-0000-000000000000");
  // Exactly 16 bytes are required; one fewer or one more gives no value.
  EXPECT_FALSE(Uuid::from_bytes(std::vector<std::uint8_t>(15)));
  EXPECT_FALSE(Uuid::from_bytes(std::vector<std::uint8_t>(17)));
  raw[15] = 1;
  EXPECT_FALSE(Uuid::from_bytes(raw)->is_nil());
  // The two ids differ only in the last byte, 0 against 1, so the comparison has to reach that
  // far.
  EXPECT_LT(*nil, *Uuid::from_bytes(raw));

  // Exercises the hash and equality together: 1000 random ids must stay 1000 separate entries.
  std::unordered_set<Uuid> set;
  for (int i = 0; i < 1000; ++i) set.insert(Uuid::v4());
  EXPECT_EQ(set.size(), 1000u);
}

}  // namespace
