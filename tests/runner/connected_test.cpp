// connected.json and the store of connected providers: the Def record, the
// credential kept only as its SHA-256 digest, the store's limits, and files
// it refuses to read or overwrite.
#include "runner/bus/connected.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <regex>

#include "common/log_capture.hpp"
#include "records_support.hpp"

namespace ombrel_runner::bus::connected {
namespace {

namespace fs = std::filesystem;
using records_test::slurp;
using records_test::spit;
using records_test::text_message;
using testing::HasSubstr;

// Checks how connected providers are kept, from the single record up to the file. A Def is read
// from JSON and written back in a fixed form; the credential functions make a random text and
// compare its digest. Store joins the two: load() reads the file, add() and renew() hand out a
// credential and save only its digest, and opens() checks a credential against it. A store whose
// file could not be read is marked unreadable and then refuses to save. The store cases use real
// files in temporary folders, apart from the one on limits, which stays in memory.
TEST(ConnectedRecords, Def) {
  // outcome is "ok" or the reader's error text. An empty written means that the output is not
  // checked.
  struct Case {
    std::string text, outcome, written;
  };
  // As an object, keys may come in any order, unknown ones are skipped, a missing description
  // becomes empty, and the first missing field is the one reported. As an array the four values go
  // by position. ["a"] reports length 2, the same as ["a","d"], because the description has a
  // default and maxPerHour is the first value that cannot be done without. The highest accepted
  // rate is 4294967295, the largest u32.
  const Case cases[] = {
      {R"({"name":"alpha","maxPerHour":60,"hash":"h"})", "ok",
       R"({"name":"alpha","description":"","maxPerHour":60,"hash":"h"})"},
      {R"({"hash":"H","connected":true,"maxPerHour":0,"description":"d","name":"a"})", "ok",
       R"({"name":"a","description":"d","maxPerHour":0,"hash":"H"})"},
      {R"({"name":"a","maxPerHour":4294967295,"hash":"h"})", "ok", ""},
      {R"({"name":"a","max_per_hour":60,"hash":"h"})", "missing field `maxPerHour`", ""},
      {R"({"name":"a"})", "missing field `maxPerHour`", ""},
      {R"({"maxPerHour":1,"hash":"h"})", "missing field `name`", ""},
      {R"({"name":"a","maxPerHour":-1,"hash":"h"})", "invalid value: integer `-1`, expected u32", ""},
      {R"({"name":"a","maxPerHour":4294967296,"hash":"h"})", "invalid value: integer `4294967296`, expected u32", ""},
      {R"({"name":"a","maxPerHour":2.5,"hash":"h"})", "invalid type: floating point `2.5`, expected u32", ""},
      {R"({"name":"a","maxPerHour":"60","hash":"h"})", "invalid type: string \"60\", expected u32", ""},
      {R"({"name":"a","name":"b","maxPerHour":1,"hash":"h"})", "duplicate field `name`", ""},
      {R"(["a","d",60,"h"])", "ok", R"({"name":"a","description":"d","maxPerHour":60,"hash":"h"})"},
      {R"(["a"])", "invalid length 2, expected struct Def with 4 elements", ""},
      {R"(["a","d"])", "invalid length 2, expected struct Def with 4 elements", ""},
      {R"([])", "invalid length 0, expected struct Def with 4 elements", ""},
      {R"(["a","d",60])", "invalid length 3, expected struct Def with 4 elements", ""},
      {R"(["a","d",60,"h",1])", "trailing characters", ""},
      {"true", "invalid type: boolean `true`, expected struct Def", ""},
  };
  for (const auto& c : cases) {
    Def d;
    EXPECT_EQ(text_message<Def>(
                  c.text, [](json::Source& s, Def& v) { return read_value(s, v); }, &d),
              c.outcome)
        << c.text;
    if (!c.written.empty()) {
      std::string out;
      json::Writer w(out);
      write(w, d);
      EXPECT_EQ(out, c.written);
    }
  }
}

TEST(ConnectedRecords, CredentialDigestsAreSha256) {
  // FIPS 180-4 example messages.
  EXPECT_EQ(credential_hash(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
  EXPECT_EQ(credential_hash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
  // These 56 bytes, with the padding byte and the 8 length bytes, come to 65, one more than a
  // 64-byte block, so the padding runs into a second block.
  EXPECT_EQ(credential_hash("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(credential_hash(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  const std::regex hex32("[0-9a-f]{32}");
  const auto a = new_credential();
  EXPECT_TRUE(std::regex_match(a, hex32)) << a;
  EXPECT_NE(a, new_credential());

  // The stored digest must match in lower case. The credential is hashed as text, so its own
  // letter case counts too. A digest that is too short, or of full length but not hexadecimal,
  // matches nothing.
  const std::string stored = credential_hash("0123456789abcdef0123456789abcdef");
  std::string upper = stored;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(credential_matches("0123456789abcdef0123456789abcdef", stored));
  EXPECT_FALSE(credential_matches("0123456789abcdef0123456789abcdef", upper));
  EXPECT_FALSE(credential_matches("0123456789abcdef0123456789abcdeF", stored));
  EXPECT_FALSE(credential_matches("", stored));
  EXPECT_FALSE(credential_matches("0123456789abcdef0123456789abcdef", stored.substr(2)));
  EXPECT_FALSE(credential_matches("0123456789abcdef0123456789abcdef", "zz" + stored.substr(2)));
}

TEST(ConnectedStore, AddKeepsOnlyTheDigestInAPrivateFile) {
  ombrel_test::TempDir dir;
  const auto bus_file = dir / "bus.json";
  const auto path = *path_beside(bus_file);
  EXPECT_EQ(path, dir.path() / "bus-providers" / "connected.json");
  // A bare file name has no folder to put the providers beside, so there is no path.
  EXPECT_FALSE(path_beside("bus.json"));
  // Captured from trace level up, so that the empty log at the end shows that neither a credential
  // nor anything else was logged along the way.
  ombrel_test::LogCapture log("trace");
  Store store = Store::load(path);
  // A file that does not exist yet gives an empty list and does not count as unreadable.
  EXPECT_TRUE(store.providers().empty());
  EXPECT_FALSE(store.unreadable());

  auto credential = store.add("alpha", "d", 60);
  ASSERT_TRUE(credential) << credential.error();
  EXPECT_TRUE(std::regex_match(*credential, std::regex("[0-9a-f]{32}")));
  // Compared byte for byte: the file holds the digest of the returned credential, and the next
  // check makes sure that the credential itself is absent.
  EXPECT_EQ(slurp(path), R"({"providers":[{"name":"alpha","description":"d","maxPerHour":60,"hash":")" +
                             credential_hash(*credential) + R"("}]})");
  EXPECT_THAT(slurp(path), testing::Not(HasSubstr(*credential)));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_TRUE(store.opens("alpha", *credential));
  EXPECT_FALSE(store.opens("alpha", *credential + "0"));
  EXPECT_FALSE(store.opens("alpha", ""));
  EXPECT_FALSE(store.opens("beta", *credential));

  auto renewed = store.renew("alpha");
  ASSERT_TRUE(renewed);
  // Renewing replaces the digest, so the old credential stops working at once.
  EXPECT_FALSE(store.opens("alpha", *credential));
  EXPECT_TRUE(store.opens("alpha", *renewed));
  EXPECT_EQ(store.renew("beta").error(), "no such provider");

  // A second store reads the same file and accepts the renewed credential, so renew() has saved
  // its change.
  Store again = Store::load(path);
  EXPECT_EQ(again.providers(), store.providers());
  EXPECT_TRUE(again.opens("alpha", *renewed));

  ASSERT_TRUE(store.remove("alpha"));
  EXPECT_EQ(store.remove("alpha").error(), "no such provider");
  EXPECT_EQ(slurp(path), R"({"providers":[]})");
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConnectedStore, AnUpperCaseDigestNeverOpens) {
  ombrel_test::TempDir dir;
  const auto path = dir / "connected.json";
  const std::string credential = "00112233445566778899aabbccddeeff";
  std::string upper = credential_hash(credential);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  spit(path, R"({"providers":[{"name":"a","maxPerHour":1,"hash":")" + upper + R"("}]})");
  Store store = Store::load(path);
  // The entry did load, so the refusal below comes from comparing the digests and not from an
  // empty list.
  ASSERT_EQ(store.providers().size(), 1u);
  EXPECT_FALSE(store.opens("a", credential));
}

TEST(ConnectedStore, AddChecksItsLimitsInOrder) {
  Store store;  // in memory
  EXPECT_EQ(store.add("a", "", 0).error(), "a provider takes 1 to 3600 messages an hour");
  EXPECT_EQ(store.add("a", "", 3601).error(), "a provider takes 1 to 3600 messages an hour");
  EXPECT_TRUE(store.add("a", "", 1));
  // The name, the description and the rate are all unacceptable here; the error shows that the
  // name is checked first.
  EXPECT_EQ(store.add("a", std::string(300, 'x'), 0).error(), "a provider of that name exists");
  EXPECT_TRUE(store.add("b", std::string(200, 'x'), 3600));
  EXPECT_TRUE(store.add("c", std::string(200, 'e') + "", 60));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "é";
  // The limit counts characters, not bytes: "é" takes two bytes in UTF-8, so 200 of them make 400
  // bytes and still pass.
  EXPECT_TRUE(store.add("d", wide, 60));  // 200 characters, 400 bytes
  const std::string too_long = "a description is at most 200 characters on one line";
  EXPECT_EQ(store.add("e", std::string(201, 'x'), 60).error(), too_long);
  // One line also means no control characters: the line feed, DEL and U+0085 are each refused.
  EXPECT_EQ(store.add("e", "two\nlines", 60).error(), too_long);
  EXPECT_EQ(store.add("e", "a\x7f", 60).error(), too_long);
  EXPECT_EQ(store.add("e", "a\xc2\x85", 60).error(), too_long);  // U+0085
  // Four providers are stored by now, so the names run from p4 to p31 and do not clash. The ASSERT
  // also ends the loop if an add fails, since the size would then stop growing.
  while (store.providers().size() < kMaxProviders) {
    ASSERT_TRUE(store.add("p" + std::to_string(store.providers().size()), "", 60));
  }
  EXPECT_EQ(store.add("last", "", 60).error(), "at most 32 connected providers");
}

TEST(ConnectedStore, FilesItCannotReadAreNeverOverwritten) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& p) { fs::create_symlink("elsewhere.json", p); },
       "Too many levels of symbolic links"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a plain file"},
      {"not UTF-8", [](const fs::path& p) { spit(p, "{\"providers\":[\xff]}"); }, "stream did not contain valid UTF-8"},
      {"not JSON", [](const fs::path& p) { spit(p, "{\"providers\":\n[}"); },
       "not a list of providers (line 2, column 2)"},
      {"entry without hash", [](const fs::path& p) { spit(p, R"({"providers":[{"name":"a","maxPerHour":1}]})"); },
       "not a list of providers (line 1, column 41)"},
  };
  for (const auto& c : cases) {
    ombrel_test::TempDir dir;
    const auto path = dir / "connected.json";
    c.make(path);
    ombrel_test::LogCapture log("warn");
    Store store = Store::load(path);
    EXPECT_TRUE(store.unreadable()) << c.name;
    EXPECT_TRUE(store.providers().empty());
    // The list looks empty after a failed load, so saving it would wipe out what the file holds.
    // Both add() and a direct write() must refuse.
    const std::string refused = "the runner could not read its saved providers and does not write over them";
    EXPECT_EQ(store.add("x", "", 60).error(), refused);
    EXPECT_EQ(store.write({}).error(), refused);
    // Exactly one warning, from the load; the two refusals log nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{" WARN ombrel_runner::bus::connected: bus: connected providers "
                                                     "not read path=\"" +
                                                     path.string() + "\" why=\"" + c.why + "\""}))
        << c.name;
  }
}

TEST(ConnectedStore, WithoutProvidersKeyTheListIsEmpty) {
  ombrel_test::TempDir dir;
  spit(dir / "connected.json", R"({"other":1})");
  // Valid JSON without the key is not an error, unlike the files above, so this store stays
  // usable.
  Store store = Store::load(dir / "connected.json");
  EXPECT_FALSE(store.unreadable());
  EXPECT_TRUE(store.providers().empty());
}

TEST(ConnectedStore, AFailedWriteKeepsTheOldList) {
  ombrel_test::TempDir dir;
  Store store = Store::load(dir / "bus-providers" / "connected.json");
  ASSERT_FALSE(store.unreadable());
  // The folder was absent when the store was loaded. A plain file now takes its name, so the save
  // cannot create it.
  spit(dir / "bus-providers", "a file where the folder should be");
  ombrel_test::LogCapture log("warn");
  EXPECT_EQ(store.add("a", "", 60).error(), "the runner could not save the provider");
  // The provider that could not be saved is not kept in memory either, so the list does not run
  // ahead of the file.
  EXPECT_TRUE(store.providers().empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("bus: connected providers not written"));
  EXPECT_THAT(lines[0], HasSubstr("error=\"its folder is not a plain folder\""));
}

}  // namespace
}  // namespace ombrel_runner::bus::connected
