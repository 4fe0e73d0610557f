// The dial-in registry: the file's exact form (and tomllib's reading of it),
// what loads as empty with and without a warning, and issue, enroll,
// restore and verify with their failures.
#include "hub/registry.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <toml.hpp>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "hub/stores_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel_hub_engine::registry;
using ombrel_test::TempDir;

// Used with regex_match, which must cover the whole text, so a longer secret or one with capital
// letters fails.
const std::regex kSecret("[0-9a-f]{64}");
constexpr std::string_view kA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// tomllib's reading of the file as {id: secret}, when Python is there.
std::optional<nlohmann::json> python_clients(const fs::path& file) {
  // There are three outcomes: none without Python, an object with the key "failed" when the
  // reading went wrong, and otherwise the ids with their secrets. A failed reading thus shows up
  // as a mismatch that carries the output of the reader.
  if (!hub_test::python_ready()) return std::nullopt;
  const auto read = hub_test::python_ref({"toml", file.string()});
  if (!read.ok) return nlohmann::json{{"failed", read.out}};
  auto doc = nlohmann::json::parse(read.out);
  nlohmann::json out = nlohmann::json::object();
  // A later entry with the same id overwrites the earlier one, which matches the rule of the
  // registry itself.
  for (const auto& c : doc.at("clients")) out[c.at("id").get<std::string>()] = c.at("secret");
  return out;
}

TEST(Registry, IssueThenRestoreWritesTheExactFileForms) {
  REQUIRE_PYTHON_REFERENCE();
  TempDir dir;
  const fs::path file = dir / "hub-registry.toml";
  // The capture starts before the load, so the line about loading is the first of the two checked
  // at the end.
  ombrel_test::LogCapture log("info");
  auto reg = Registry::load(file);
  auto issued = reg->issue("r1");
  ASSERT_TRUE(issued) << issued.error().message;
  EXPECT_TRUE(std::regex_match(issued->secret, kSecret));
  EXPECT_EQ(issued->previous, std::nullopt);
  EXPECT_EQ(ombrel_test::slurp(file), "[[clients]]\nid = \"r1\"\nsecret = \"" + issued->secret + "\"\n");
  // The file holds the secrets in plain text, so only its owner may read or write it. The mode is
  // checked again after the second save, because each save has to keep it.
  EXPECT_EQ(hub_test::mode_of(file), 0600);
  EXPECT_EQ(python_clients(file), (nlohmann::json{{"r1", issued->secret}}));
  EXPECT_TRUE(reg->verify("r1", issued->secret));
  EXPECT_EQ(reg->secret_for("r1"), issued->secret);

  // The arguments are the id, the secret to be undone and the one to put back. With none to put
  // back, the entry goes altogether.
  auto undone = reg->restore("r1", issued->secret, std::nullopt);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(*undone);
  // An empty registry is written as an empty list, not as an empty file.
  EXPECT_EQ(ombrel_test::slurp(file), "clients = []\n");
  EXPECT_EQ(hub_test::mode_of(file), 0600);
  EXPECT_EQ(python_clients(file), nlohmann::json::object());
  EXPECT_FALSE(reg->verify("r1", issued->secret));
  // No temporary file is left beside the registry after the two saves.
  EXPECT_EQ(hub_test::names_in(dir.path()), (std::vector<std::string>{"hub-registry.toml"}));

  const auto lines = log.lines();
  // The undo logs nothing at this level: the two lines are from the load and the issue.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], " INFO ombrel_hub_engine::registry: hub registry loaded path=\"" + file.string() +
                          "\" clients=0");
  EXPECT_EQ(lines[1], " INFO ombrel_hub_engine::registry: issued a dial-in secret (approval) client=\"r1\" "
                      "replaced=false");
}

TEST(Registry, ManyEntriesAndAwkwardIdsRoundTrip) {
  TempDir dir;
  const fs::path file = dir / "hub-registry.toml";
  // The ids bring in the characters that a TOML string must escape, and letters of several bytes
  // that may stand as they are.
  const std::vector<std::string> ids = {"r1", "with \"quotes\" and \\", "tab\there\nnewline\x01\x7f", "é✓"};
  std::map<std::string, std::string> want;
  {
    // This registry ends with the block, so the one loaded further down can know the secrets only
    // from the file.
    auto reg = Registry::load(file);
    for (const auto& id : ids) {
      auto issued = reg->issue(id);
      ASSERT_TRUE(issued);
      want[id] = issued->secret;
    }
  }
  const std::string text = ombrel_test::slurp(file);
  EXPECT_TRUE(text.ends_with("\"\n"));
  EXPECT_FALSE(text.ends_with("\n\n"));
  // With four entries that makes 12 lines and 3 blank ones, 15 newlines in all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4 * 3 + 3);  // three lines each, a blank line between
  EXPECT_NE(text.find("id = \"tab\\there\\nnewline\\u0001\\u007F\""), std::string::npos) << text;

  auto again = Registry::load(file);
  EXPECT_EQ(again->size(), ids.size());
  for (const auto& [id, secret] : want) EXPECT_TRUE(again->verify(id, secret)) << id;

  auto clients = parse_registry(text);
  ASSERT_TRUE(clients);
  // Both sides are compared as maps, so the order of the entries in the file is left open.
  EXPECT_EQ((std::map<std::string, std::string>(clients->begin(), clients->end())), want);
  if (auto py = python_clients(file)) {
    nlohmann::json expected = want;
    EXPECT_EQ(*py, expected);
  }
}

TEST(Registry, FilesThatLoadEmpty) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    // True when the load must warn. A file that is missing, empty, without clients or not UTF-8
    // gives an empty registry without a warning; broken TOML and entries of the wrong shape give
    // an empty one with a warning.
    bool corrupt;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"clients = []\n", false},
      {"title = \"no clients here\"\n", false},
      {"\xff\xfe not UTF-8", false},
      {"clients = [\n", true},  // a TOML syntax error
      {"[[clients]]\nid = \"r1\"\n", true},  // an entry without secret
      {"[[clients]]\nsecret = \"s\"\n", true},
      {"clients = \"x\"\n", true},
      {"[[clients]]\nid = \"r1\"\nid = \"r2\"\nsecret = \"s\"\n", true},  // a repeated key
      {"[[clients]]\nid = 7\nsecret = \"s\"\n", true},
      {"clients = [1]\n", true},
      {"[clients]\nid = \"r1\"\nsecret = \"s\"\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir / "hub-registry.toml";
    if (c.text) hub_test::spit(file, *c.text);
    ombrel_test::LogCapture log("info");
    auto reg = Registry::load(file);
    EXPECT_EQ(reg->size(), 0u);
    const auto lines = log.lines();
    const std::string loaded =
        " INFO ombrel_hub_engine::registry: hub registry loaded path=\"" + file.string() + "\" clients=0";
    if (c.corrupt) {
      ASSERT_EQ(lines.size(), 2u) << *c.text;
      // Only the start of the line is compared, since the words of the error depend on what was
      // wrong with the file.
      EXPECT_TRUE(lines[0].starts_with(" WARN ombrel_hub_engine::registry: registry corrupt — starting empty path=\"" +
                                       file.string() + "\" error=\""))
          << lines[0];
      EXPECT_EQ(lines[1], loaded);
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.text.value_or("no file");
      EXPECT_EQ(lines[0], loaded);
    }
    if (c.text) {
      EXPECT_EQ(ombrel_test::slurp(file), *c.text);  // loading never writes
    }
  }
}

TEST(Registry, TheLaterOfTwoEntriesWinsAndOtherKeysAreIgnored) {
  TempDir dir;
  const fs::path file = dir / "hub-registry.toml";
  // The same id is written once in double and once in single quotes. TOML reads both as the same
  // text, so they are two entries for one client.
  hub_test::spit(file, "# a person's note\nversion = 2\n\n[[clients]]\nid = \"r1\"\nsecret = \"" + std::string(kA) +
                           "\"\nnote = \"x\"\n\n[[clients]]\nid = 'r1'\nsecret = '" + std::string(kB) + "'\n");
  auto reg = Registry::load(file);
  EXPECT_EQ(reg->size(), 1u);
  EXPECT_TRUE(reg->verify("r1", kB));
  EXPECT_FALSE(reg->verify("r1", kA));
  // Enrolling another id makes the registry save, which shows how the doubled entry is written
  // back.
  auto enrolled = reg->enroll("r2");
  ASSERT_TRUE(enrolled);
  auto clients = parse_registry(ombrel_test::slurp(file));
  ASSERT_TRUE(clients);
  std::map<std::string, std::string> written(clients->begin(), clients->end());
  EXPECT_EQ(written, (std::map<std::string, std::string>{{"r1", std::string(kB)}, {"r2", **enrolled}}));
  // The map above would hide a second r1, so the length of the list is checked as well.
  EXPECT_EQ(clients->size(), 2u);
}

// The secret of r1 goes from kA to a first issued one and then to a newer one. An undo works only
// while the secret it names is still the current one, and each issue hands back the previous
// secret that its undo needs.
TEST(Registry, IssueOverAnIdReplacesItsSecret) {
  TempDir dir;
  const fs::path file = dir / "hub-registry.toml";
  hub_test::spit(file, "[[clients]]\nid = \"r1\"\nsecret = \"" + std::string(kA) + "\"\n");
  auto reg = Registry::load(file);
  // The capture starts after the load, so the line about the issue is the only one in it.
  ombrel_test::LogCapture log("info");
  auto issued = reg->issue("r1");
  ASSERT_TRUE(issued);
  EXPECT_EQ(issued->previous, std::string(kA));
  EXPECT_FALSE(reg->verify("r1", kA));
  EXPECT_TRUE(reg->verify("r1", issued->secret));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " INFO ombrel_hub_engine::registry: issued a dial-in secret (approval) client=\"r1\" "
                      "replaced=true");

  // A second approval replaced the first: undoing the first leaves it alone.
  auto newer = reg->issue("r1");
  ASSERT_TRUE(newer);
  const auto before = ombrel_test::slurp(file);
  auto undone = reg->restore("r1", issued->secret, std::string(kA));
  ASSERT_TRUE(undone);
  // The call succeeds but reports that nothing was undone: r1 holds the newer secret and not the
  // one named here. Putting kA back would cut off the client that was approved last.
  EXPECT_FALSE(*undone);
  EXPECT_TRUE(reg->verify("r1", newer->secret));
  EXPECT_EQ(ombrel_test::slurp(file), before);
  // An id without an entry is answered in the same way, with false and no error.
  EXPECT_FALSE(*reg->restore("gone", "x", std::nullopt));

  // Undoing the newer puts its previous secret back.
  undone = reg->restore("r1", newer->secret, issued->secret);
  ASSERT_TRUE(undone);
  EXPECT_TRUE(*undone);
  EXPECT_TRUE(reg->verify("r1", issued->secret));
  EXPECT_EQ(ombrel_test::slurp(file), "[[clients]]\nid = \"r1\"\nsecret = \"" + issued->secret + "\"\n");
}

// The result has two layers: the outer one says whether the call failed, the inner one whether a
// secret was made. A known id is therefore a success without a secret, and its old secret stays
// valid.
TEST(Registry, EnrollOnlyNewIds) {
  TempDir dir;
  const fs::path file = dir / "hub-registry.toml";
  auto reg = Registry::load(file);
  ombrel_test::LogCapture log("info");
  auto first = reg->enroll("r9");
  ASSERT_TRUE(first);
  ASSERT_TRUE(*first);
  EXPECT_TRUE(std::regex_match(**first, kSecret));
  // The stamp is taken between the two calls, so a save by the second would show even if it wrote
  // the same text.
  const auto stamp = hub_test::stamp_of(file);
  auto second = reg->enroll("r9");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(hub_test::stamp_of(file), stamp);
  EXPECT_TRUE(reg->verify("r9", **first));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], " INFO ombrel_hub_engine::registry: enrolled a new dial-in runner client=\"r9\"");
}

TEST(Registry, VerifyNeedsTheWholeSecret) {
  TempDir dir;
  const fs::path file = dir / "hub-registry.toml";
  hub_test::spit(file, "[[clients]]\nid = \"r1\"\nsecret = \"" + std::string(kA) + "\"\n");
  auto reg = Registry::load(file);
  const std::string a(kA);
  EXPECT_TRUE(reg->verify("r1", a));
  // The wrong secrets are one character short, one too long, and different only at the first or
  // the last place. A comparison that stopped at the shorter length or skipped an end would accept
  // one of them.
  EXPECT_FALSE(reg->verify("r1", a.substr(1)));
  EXPECT_FALSE(reg->verify("r1", a + "a"));
  EXPECT_FALSE(reg->verify("r1", "b" + a.substr(1)));
  EXPECT_FALSE(reg->verify("r1", a.substr(1) + "b"));
  EXPECT_FALSE(reg->verify("r2", a));
  // Ids are compared with regard to case.
  EXPECT_FALSE(reg->verify("R1", a));
  EXPECT_EQ(reg->secret_for("r2"), std::nullopt);
}

TEST(Registry, FailedSavesLeaveTheRegistryAsItWas) {
  // The folder is gone: the temporary file cannot be written.
  {
    TempDir dir;
    const fs::path folder = dir / "gone";
    fs::create_directory(folder);
    const fs::path file = folder / "hub-registry.toml";
    hub_test::spit(file, "[[clients]]\nid = \"r1\"\nsecret = \"" + std::string(kA) + "\"\n");
    auto reg = Registry::load(file);
    // The folder goes only after the load, so the registry holds r1 in memory and it is the save
    // that fails.
    fs::remove_all(folder);
    auto issued = reg->issue("r1");
    ASSERT_FALSE(issued);
    EXPECT_TRUE(std::regex_match(issued.error().message,
                                 std::regex("write " + file.string() + R"(\.tmp\d+\.\d+: No such file or directory)")))
        << issued.error().message;
    // The failed issue put the old secret back in memory. Otherwise the client would be refused,
    // while the new secret never reached the file.
    EXPECT_TRUE(reg->verify("r1", kA));
    auto fresh = reg->issue("r2");
    ASSERT_FALSE(fresh);
    // For a new id, going back means that no entry is left.
    EXPECT_EQ(reg->secret_for("r2"), std::nullopt);
    auto enrolled = reg->enroll("r3");  // an enrolment stays in memory
    ASSERT_FALSE(enrolled);
    EXPECT_TRUE(reg->secret_for("r3"));
  }
  // A folder stands where the file goes: the rename fails.
  {
    TempDir dir;
    const fs::path file = dir / "hub-registry.toml";
    // The folder is not empty, so a rename cannot put a file in its place.
    fs::create_directories(file / "in-the-way");
    auto reg = Registry::load(file);
    auto issued = reg->issue("r1");
    ASSERT_FALSE(issued);
    EXPECT_EQ(issued.error().message, "rename into " + file.string() + ": Is a directory");
    EXPECT_EQ(reg->secret_for("r1"), std::nullopt);
    // The temporary file was already written when the rename failed, and it has been removed
    // again.
    EXPECT_EQ(hub_test::names_in(dir.path()), (std::vector<std::string>{"hub-registry.toml"}));
  }
}

// A UUID without its dashes is 32 hex digits with the version at index 12, so the second one has
// it at 32 + 12 = 44.
TEST(Registry, SecretsAreTwoUuidsOfHex) {
  const std::string s = new_secret();
  ASSERT_TRUE(std::regex_match(s, kSecret));
  EXPECT_EQ(s[12], '4');  // the version digit of each UUID
  EXPECT_EQ(s[44], '4');
  EXPECT_NE(new_secret(), s);
}

}  // namespace
