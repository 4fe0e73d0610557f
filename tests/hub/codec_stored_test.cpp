// The hub's stored documents: a workspace document's exact text (Python's
// json re-dumps it to the same bytes) and both of its read forms, what the
// workspace store makes of a document that does not read, and the rows of
// the registry file in every form TOML allows, each sample read alike by
// Python's tomllib, with the files that make the registry start empty.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "hub/codec/stored.hpp"
#include "hub/registry.hpp"
#include "hub/stores_support.hpp"
#include "hub/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel_hub_engine::codec;
using ombrel_test::ScopedEnv;
using ombrel_test::TempDir;

// ---- workspace documents ----

TEST(CodecStored, WorkspaceTextsAreExactAndReadBack) {
  // One row drives both directions: `version` and `text` go into the writer, `want` is the exact
  // output, and the reader must then turn that output back into the same pair.
  struct Case {
    std::uint64_t version;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {3, R"({"a":1})", R"({"version":3,"workspace":"{\"a\":1}"})"},
      {0, "", R"({"version":0,"workspace":""})"},
      {18446744073709551615ull, "x", R"({"version":18446744073709551615,"workspace":"x"})"},
      {1, "quote \" back \\ nl \n cr \r tab \t ff \f bs \b", R"({"version":1,"workspace":"quote \" back \\ nl \n cr \r tab \t ff \f bs \b"})"},
      {2, std::string("nul \0 us \x1f del \x7f", 16), "{\"version\":2,\"workspace\":\"nul \\u0000 us \\u001f del \x7f\"}"},
      {4, "é ✓ 𝄞 </script> \u2028", "{\"version\":4,\"workspace\":\"é ✓ 𝄞 </script> \u2028\"}"},
  };
  std::vector<std::string> written;
  for (const auto& c : cases) {
    const std::string text = write_stored_workspace(c.version, c.text);
    EXPECT_EQ(text, c.want);
    auto back = read_stored_workspace(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, (StoredWorkspace{c.version, c.text}));
    // Collected so that one Python run can check the whole batch after the loop.
    written.push_back(text);
  }
  // Without Python only this cross-check is left out; the exact comparisons in the loop have
  // already been made.
  if (hub_test::python_ready()) {
    EXPECT_EQ(hub_test::python_redump(written), written);
  }
}

TEST(CodecStored, WorkspaceReadForms) {
  struct Case {
    std::string text;
    std::optional<StoredWorkspace> want;  // none: a failure
  };
  // The object form takes its keys in any order and skips unknown ones, but refuses a key given
  // twice even when both values agree. The array form needs exactly two elements, version first. A
  // version must be written as a plain whole number: 1e3 is refused although it equals 1000. White
  // space may surround the value, other text may not follow it.
  const Case cases[] = {
      {R"({"workspace":"x","version":2})", StoredWorkspace{2, "x"}},
      {R"({"version":1,"workspace":"","note":[1,2,3]})", StoredWorkspace{1, ""}},
      {" \n{\"version\":1,\"workspace\":\"a\"}\r\n\t", StoredWorkspace{1, "a"}},
      {R"([4,"text"])", StoredWorkspace{4, "text"}},
      {R"( [0,""] )", StoredWorkspace{0, ""}},
      {R"({"version":2,"workspace":{"a":1}})", std::nullopt},
      {R"({"version":2})", std::nullopt},
      {R"({"workspace":"x"})", std::nullopt},
      {R"({"version":-1,"workspace":"x"})", std::nullopt},
      {R"({"version":1.5,"workspace":"x"})", std::nullopt},
      {R"({"version":1e3,"workspace":"x"})", std::nullopt},
      {R"({"version":null,"workspace":"x"})", std::nullopt},
      {R"({"version":1,"workspace":null})", std::nullopt},
      {R"({"version":1,"version":1,"workspace":"x"})", std::nullopt},
      {R"({"version":1,"workspace":"x","workspace":"x"})", std::nullopt},
      {R"([4])", std::nullopt},
      {R"([4,"text",5])", std::nullopt},
      {R"(["text",4])", std::nullopt},
      {R"([])", std::nullopt},
      {R"("text")", std::nullopt},
      {"4", std::nullopt},
      {R"({"version":1,"workspace":"x"} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_stored_workspace(c.text);
    // Once both sides agree on having a value, a read that succeeded also means `c.want` is
    // filled, so both dereferences below are valid.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// Here the same kinds of text go through the workspace store instead of the bare reader. What the
// reader reports as a failure comes out of `get` as a default `StoredWorkspace`, so a caller
// cannot tell a damaged document from an absent one by the result, and the log stays empty as
// well.
TEST(CodecStored, TheStoreReadsBothFormsAndTakesAnyFailureAsTheEmptyDocumentSilently) {
  TempDir dir;
  ScopedEnv home("OMBREL_HOME", dir.path().string());
  // This is where the store looks for the document "views" of the owner "local" once OMBREL_HOME
  // names the temporary directory. Creating the parent directories here lets the test plant files
  // without a put.
  const fs::path file = dir.path() / ".ombrel" / "users" / "local" / "views.json";
  fs::create_directories(file.parent_path());
  struct Case {
    std::string text;
    StoredWorkspace want;
  };
  const Case cases[] = {
      {R"([4,"text"])", {4, "text"}},
      {R"({"version":2,"workspace":"two"})", {2, "two"}},
      {R"({"version":2,"workspace":{"a":1}})", {}},
      {R"([4])", {}},
      {R"([4,"text",5])", {}},
      {R"({"version":2})", {}},
      {R"({"version":-1,"workspace":"x"})", {}},
      {R"({"version":1.5,"workspace":"x"})", {}},
  };
  for (const auto& c : cases) {
    // Every case reuses the same owner and name, so `get` has to look at the file again on each
    // call: an answer remembered from the first case, version 4, would fail the second, which
    // wants version 2.
    hub_test::spit(file, c.text);
    // Capturing at the lowest level, and only around the read, is what makes the empty list below
    // mean that nothing at all was logged.
    ombrel_test::LogCapture log("trace");
    EXPECT_EQ(ombrel_hub_engine::workspace::get("local", "views"), c.want) << c.text;
    EXPECT_EQ(log.lines(), std::vector<std::string>{}) << c.text;
  }
  // A put against the positional form's version replaces it with the object form.
  hub_test::spit(file, R"([4,"text"])");
  // The base version 4 matches the one in the planted array, so the put is accepted and stores 4 +
  // 1 = 5.
  auto put = ombrel_hub_engine::workspace::put("local", "views", 4, "next");
  ASSERT_TRUE(put);
  EXPECT_EQ(*put, (StoredWorkspace{5, "next"}));
  EXPECT_EQ(ombrel_test::slurp(file), R"({"version":5,"workspace":"next"})");
}

// ---- the registry file ----

constexpr const char* kA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Differs from `kA`, so a secret attached to the wrong row shows up in a comparison.
constexpr const char* kB = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Keeps the file's order and any repeated id, which a map would lose; one registry case below
// relies on two rows with the id "r1".
std::vector<std::pair<std::string, std::string>> pairs_of(const std::vector<ClientEntry>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows) out.emplace_back(r.id, r.secret);
  return out;
}

// tomllib's reading of the file, its rows taken by the same rule (a table's
// "id" and "secret", an array's first two elements).
std::optional<std::vector<std::pair<std::string, std::string>>> tomllib_rows(const fs::path& file) {
  // The helper prints the parsed file as JSON, so a TOML value that JSON cannot hold, such as a
  // date-time, must not be sent through here.
  const auto run = hub_test::python_ref({"toml", file.string()});
  // No value means that Python failed, which stays distinct from an empty list, the answer for a
  // file without rows.
  if (!run.ok) return std::nullopt;
  const auto doc = nlohmann::json::parse(run.out);
  std::vector<std::pair<std::string, std::string>> out;
  // Looks at the top level only: a `clients` key inside another table, as in the `[other]` case,
  // does not count.
  if (!doc.contains("clients")) return out;
  for (const auto& row : doc["clients"]) {
    if (row.is_object()) {
      // The row must hold both keys as strings. Lookup on a constant JSON object does not cope
      // with a missing key, so this function is for files whose rows are well formed.
      out.emplace_back(row["id"], row["secret"]);
    } else {
      out.emplace_back(row[0], row[1]);
    }
  }
  return out;
}

TEST(CodecStored, RegistryRowsInEveryFormAreReadAsTomllibReadsThem) {
  const std::string a = kA;
  const std::string b = kB;
  using Rows = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Rows want;
  };
  const Case cases[] = {
      {"", {}},
      {"title = \"no clients\"\n[other]\nclients = 1\n", {}},
      {"clients = []\n", {}},
      {"[[clients]]\nid = \"r1\"\nsecret = \"" + a + "\"\n\n[[clients]]\nid = \"r2\"\nsecret = \"" + b + "\"\n",
       {{"r1", a}, {"r2", b}}},
      {"[[clients]]\nsecret = '" + a + "'\nnote = [1, 2]\nid = 'r1'\n", {{"r1", a}}},
      {"clients = [ { id = \"r1\", secret = \"" + a + "\" }, [\"r2\", \"" + b + "\", \"extra\"] ]\n",
       {{"r1", a}, {"r2", b}}},
      {"clients = [\n  [\"r1\", \"" + a + "\"],\n  [\"r1\", \"" + b + "\", 7, { x = 1 }],\n]\n",
       {{"r1", a}, {"r1", b}}},
      {"version = 2\nclients = [{ id = \"é ✓\", secret = \"\\u0041\", other = true }]\n", {{"é ✓", "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rows = read_registry_file(c.text);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(pairs_of(*rows), c.want);
    if (hub_test::python_ready()) {
      TempDir dir;
      const fs::path file = dir.path() / "hub-registry.toml";
      hub_test::spit(file, c.text);
      // An empty optional never equals a list, so a failed Python run fails the test even in the
      // cases that expect no rows.
      EXPECT_EQ(tomllib_rows(file), c.want);
    }
  }
}

TEST(CodecStored, RegistryFilesThatAreCorruptStartEmpty) {
  const std::string a = kA;
  struct Case {
    std::string text;
    // 1: tomllib reads it, so the fault is the rows', not the syntax's;
    // 0: tomllib refuses it too; -1: not asked (JSON has no date-time).
    int toml_valid;
  };
  // Each text breaks one thing: `clients` is not an array, a row is neither a table nor an array
  // of two strings, a key is missing or given twice, or the syntax is wrong. One case has a
  // complete row "r1" before an incomplete "r2"; it must fail as a whole and not yield the good
  // row.
  const Case cases[] = {
      {"clients = \"x\"\n", 1},
      {"[clients]\nid = \"r1\"\nsecret = \"" + a + "\"\n", 1},
      {"clients = { id = \"r1\", secret = \"" + a + "\" }\n", 1},
      {"clients = 7\n", 1},
      {"clients = 1.5\n", 1},
      {"clients = true\n", 1},
      {"clients = 1979-05-27T07:32:00Z\n", -1},
      {"clients = [[\"r1\"]]\n", 1},
      {"clients = [[]]\n", 1},
      {"clients = [\"r1\"]\n", 1},
      {"clients = [[\"r1\", 7]]\n", 1},
      {"clients = [{ id = \"r1\" }]\n", 1},
      {"[[clients]]\nsecret = \"" + a + "\"\n", 1},
      {"[[clients]]\nid = 7\nsecret = \"" + a + "\"\n", 1},
      {"[[clients]]\nid = \"r1\"\nsecret = \"" + a + "\"\n[[clients]]\nid = \"r2\"\n", 1},
      {"clients = [{ id = \"r1\", id = \"r2\", secret = \"" + a + "\" }]\n", 0},
      {"[[clients]]\nid = \"r1\"\nid = \"r2\"\nsecret = \"" + a + "\"\n", 0},
      {"clients = []\nclients = []\n", 0},
      {"[[clients]]\nid = \"r1\"\nsecret = \"" + a + "\" trailing\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_FALSE(read_registry_file(c.text));
    TempDir dir;
    const fs::path file = dir.path() / "hub-registry.toml";
    hub_test::spit(file, c.text);
    if (hub_test::python_ready() && c.toml_valid >= 0) {
      EXPECT_EQ(hub_test::python_ref({"toml", file.string()}).ok, c.toml_valid == 1);
    }

    // Started only after the direct read and the Python run, so the lines counted below come from
    // `load` alone.
    ombrel_test::LogCapture log("info");
    auto reg = ombrel_hub_engine::registry::Registry::load(file);
    EXPECT_EQ(reg->size(), 0u);
    const auto lines = log.lines();
    // Guards the index into `lines`. The warning is compared only up to the opening quote of its
    // error text, which leaves the parser free in its wording.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(" WARN ombrel_hub_engine::registry: registry corrupt — starting empty path=\"" +
                                     file.string() + "\" error=\""))
        << lines[0];
    // A secret never reaches the log, not even inside a syntax error's quote.
    EXPECT_EQ(lines[0].find(a), std::string::npos) << lines[0];
    EXPECT_EQ(ombrel_test::slurp(file), c.text);  // loading never writes
  }
}

// Follows rows of both inline forms through to `verify`, where the earlier tests stop at the
// reader's output. The extra third element must not disturb its row.
TEST(CodecStored, InlineAndPositionalRowsAdmitTheirRunners) {
  TempDir dir;
  const fs::path file = dir.path() / "hub-registry.toml";
  hub_test::spit(file, std::string("clients = [ { id = \"r1\", secret = \"") + kA + "\" }, [\"r2\", \"" + kB +
                           "\", \"extra\"] ]\n");
  auto reg = ombrel_hub_engine::registry::Registry::load(file);
  EXPECT_EQ(reg->size(), 2u);
  EXPECT_TRUE(reg->verify("r1", kA));
  EXPECT_TRUE(reg->verify("r2", kB));
  // The secret of "r1" is in the same registry but must not open "r2": a secret counts only for
  // its own id.
  EXPECT_FALSE(reg->verify("r2", kA));
}

}  // namespace
