// The local-storage backup: what is stored and refused, the origin test,
// the window's first load; the scripts themselves run in Node
// (scripts_check.mjs) against fakes of the page's storage and request.
#include "client_core/webstore.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "client_core/init_script.hpp"
#include "common/log_capture.hpp"
#include "common/temp_env.hpp"
#include "skip_or_fail.hpp"

// Checks how a JSON backup moves through a store in a temporary folder: save tests the text,
// backup() gives it back byte for byte, and served_body() gives it or "{}" when there is none. The
// store made by without_store() goes through the same calls, so its answers can be set beside
// those of a real one. The state of the store then decides which address and which scripts
// first_load returns. The last test writes the generated scripts to files and runs them in a child
// Node process, whose exit status is the result.
extern char** environ;

namespace ombrel_client_core::webstore {
namespace {

using ombrel_test::TempDir;

// A JSON object of one string member, exactly `bytes` long.
std::string backup_of_size(std::size_t bytes) {
  const std::string head = "{\"ombrel-x\":\"";
  const std::string tail = "\"}";
  // The wrapper takes 13 + 2 bytes, so 4194304 gives 4194289 letters. Below 15 the unsigned
  // subtraction would wrap round.
  return head + std::string(bytes - head.size() - tail.size(), 'a') + tail;
}

TEST(WebStore, StoresUpToFourMebibytesExactlyAsSent) {
  TempDir root;
  const auto store = WebStore::open(root.path());
  ASSERT_TRUE(store.has_store());
  EXPECT_EQ(store.served_body(), "{}");

  const auto largest = backup_of_size(kMaxBackupBytes);
  ASSERT_TRUE(webstore_save(store, largest));
  EXPECT_EQ(store.backup(), largest);
  // The file ends with a newline that backup() leaves out, so the two texts differ by one byte.
  EXPECT_EQ(ombrel_test::slurp(root / "store/webstore/localstorage"), largest + "\n");

  // One byte over the limit, with valid content, so size is the sole ground for refusal.
  const auto too_large = webstore_save(store, backup_of_size(kMaxBackupBytes + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "backup too large (4194305 bytes)");
  EXPECT_EQ(store.backup(), largest);  // the previous backup stays

  // Odd spacing, an escape and a final newline must survive: the text is checked as JSON but
  // stored as sent, not written out again from the parsed form.
  const std::string spaced = " { \"ombrel-webstore-gen\" : \"3\" , \"other\":\"\\u00e9\" }\n";
  ASSERT_TRUE(store.save(spaced));
  EXPECT_EQ(store.served_body(), spaced);
}

TEST(WebStore, RefusalsInTheirOrder) {
  TempDir root;
  const auto store = WebStore::open(root.path());
  const auto no_store = WebStore::without_store();
  // Each text has one expected message, and together they fix the order of the checks: syntax,
  // then an object at the top, then string values.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{\"a\":1}", "backup values must be strings"},
      {"{\"a\":\"x\",\"b\":true}", "backup values must be strings"},
      {"{\"a\":null}", "backup values must be strings"},
      {"{\"a\":[\"x\"]}", "backup values must be strings"},
      {"{\"a\":{\"b\":\"c\"}}", "backup values must be strings"},
      {"[\"a\"]", "backup is not an object"},
      {"\"text\"", "backup is not an object"},
      {"5", "backup is not an object"},
      {"null", "backup is not an object"},
      // Syntax first: a text that also has the wrong shape reports the syntax.
      {"[1,", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 4"},
      {"{\"a\":\"x\"}\n}", "syntax error while parsing value - unexpected '}'; expected end of input at line 2 column 1"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
  };
  for (const auto& [json, why] : cases) {
    const auto refused = store.save(json);
    ASSERT_FALSE(refused) << json;
    EXPECT_EQ(refused.error(), why) << json;
  }
  // None of the refused texts may leave a backup behind, not even those that were valid JSON.
  EXPECT_FALSE(store.backup());
  EXPECT_EQ(no_store.save("{}").error(), "no backup store");
  // The content is judged before the store is looked for: a bad value gives the same message here
  // as with a store, while the valid "{}" above gets as far as "no backup store".
  EXPECT_EQ(no_store.save("{\"a\":1}").error(), "backup values must be strings");
  EXPECT_EQ(no_store.served_body(), "{}");
}

TEST(WebStore, AStoreThatCannotOpenWarnsAndRefusesSaves) {
  // Must be in place before open, since the warning is logged during that call.
  ombrel_test::LogCapture log;
  TempDir root;
  // A plain file takes the name of the folder the store needs. The unnamed stream closes at the
  // end of the statement, so the file exists before open runs.
  std::ofstream(root / "store") << "a file where the folder should be";
  const auto store = WebStore::open(root.path());
  EXPECT_FALSE(store.has_store());
  EXPECT_EQ(store.save("{}").error(), "no backup store");
  EXPECT_EQ(store.served_body(), "{}");
  bool warned = false;
  for (const auto& line : log.lines())
    warned |= line.find("WARN ombrel_client_core::webstore: webstore: cannot open the backup error=") != std::string::npos;
  EXPECT_TRUE(warned);
}

TEST(WebStore, OnlyTheOmbrelSchemeIsTheAppOrigin) {
  // The whole scheme up to the colon counts, in either case, and the host does not. So "ombrel:"
  // alone passes, while "ombrelx" and "ombrel-assets", which merely begin with the name, do not.
  const std::pair<std::string_view, bool> cases[] = {
      {"ombrel://localhost/", true},
      {"ombrel://other/x?y", true},
      {"OMBREL://localhost/", true},
      {"ombrel:", true},
      // Any local server can answer for this host: never ours.
      {"http://ombrel.localhost:8080/", false},
      {"https://ombrel.localhost/", false},
      {"https://localhost/", false},
      {"http://", false},
      {"ombrel-assets://localhost/index.html", false},
      {"ombrelx://localhost/", false},
      {"data:text/html,<p>", false},
      {"file:///etc/passwd", false},
      {"", false},
      {"://ombrel", false},
  };
  for (const auto& [address, ours] : cases) EXPECT_EQ(is_app_origin(address), ours) << address;
}

TEST(WebStore, MoveTargetIsEncodedIntoItsOneSlot) {
  const auto plain = move_script("ombrel://localhost/");
  EXPECT_TRUE(plain.ends_with("})(\"ombrel://localhost/\");")) << plain;
  EXPECT_EQ(plain.find("__OMBREL_MOVE_TO__"), std::string::npos);
  // A target cannot end its string early, and a slot inside it stays text.
  const auto hostile = move_script("x\");alert(1);(\"__OMBREL_MOVE_TO__\n");
  // The target is written as a quoted string: each inner quote gains a backslash and the newline
  // becomes \n. The slot name inside the target is still there, so the filled-in text is not
  // searched again.
  EXPECT_TRUE(hostile.ends_with("})(\"x\\\");alert(1);(\\\"__OMBREL_MOVE_TO__\\n\");")) << hostile;
}

TEST(WebStore, FirstLoadFollowsTheBackup) {
  const std::string start = "S;";
  const std::string old_index = "ombrel-assets://localhost/index.html";
  TempDir root;
  const auto store = WebStore::open(root.path());
  // A store without a backup opens the old address, with the move script ahead of the restore
  // script.
  auto load = first_load(store, start, old_index);
  EXPECT_EQ(load.address, old_index);
  EXPECT_EQ(load.script, start + "\n" + move_script("ombrel://localhost/") + "\n" + std::string(restore_script()));

  // An empty object is enough to count as a backup, and the window then starts at the new address
  // with no move script.
  ASSERT_TRUE(store.save("{}"));
  load = first_load(store, start, old_index);
  EXPECT_EQ(load.address, "ombrel://localhost/");
  EXPECT_EQ(load.script, start + std::string(restore_script()));

  // With no store there is nowhere to move the data, so the old page gets the start script alone.
  load = first_load(WebStore::without_store(), start, old_index);
  EXPECT_EQ(load.address, old_index);
  EXPECT_EQ(load.script, start);
}

// The generated scripts run in Node against fakes of location, local
// storage and a synchronous request (scripts_check.mjs).
TEST(WebStore, ScriptsBehaveInNode) {
  const char* node = "/usr/bin/node";
  OMBREL_REQUIRE_REFERENCE(::access(node, X_OK) == 0, "node is not installed");
  TempDir dir;
  // Both variables are set before the init script is generated and before environ is copied for
  // the child.
  ombrel_test::ScopedEnv home("OMBREL_HOME", dir.path().native());
  ombrel_test::ScopedEnv marks("OMBREL_NO_THIRD_PARTY_MARKS", std::nullopt);
  std::ofstream(dir / "start.js") << ombrel_init_script("ardu", "Ombrel \"Vask\"", "ipc", {}, 7u);
  std::ofstream(dir / "restore.js") << restore_script();
  std::ofstream(dir / "move.js") << move_script("ombrel://localhost/");
  // If the quotes in this target were not escaped, the script would set a global named pwned when
  // run.
  std::ofstream(dir / "move-hostile.js") << move_script("x\");globalThis.pwned=1;(\"");

  const std::string check = std::string(OMBREL_SOURCE_DIR) + "/tests/client_core/scripts_check.mjs";
  const std::string out = (dir / "out").native();
  const std::string env_dir = "OMBREL_SCRIPTS_DIR=" + dir.path().native();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  // The list holds bare pointers, so env_dir has to live until the spawn is done. The null after
  // it ends the list.
  envp.push_back(const_cast<char*>(env_dir.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {node, "--test", check.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the open: descriptor 2 becomes a copy of whatever 1 is at that moment, which
  // puts errors and results in one file.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, hence the comparison with 0, and does not search
  // PATH.
  ASSERT_EQ(posix_spawn(&pid, node, &fa, nullptr, const_cast<char**>(argv), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Death by a signal fails too. The child has ended by now, so the output shown on failure is
  // complete.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ombrel_test::slurp(out);
}

}  // namespace
}  // namespace ombrel_client_core::webstore
