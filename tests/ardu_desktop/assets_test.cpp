// The compiled asset table against the files it was built from, with the
// brotli and openssl programs as outside references for the streams and
// the script hashes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "ardu_desktop/context.hpp"
#include "ardu_desktop/scheme.hpp"
#include "skip_or_fail.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel_ardu_desktop;

// A file that cannot be opened reads as an empty string, so a wrong path shows up only where the
// result is compared with real content.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs a shell command line made only of our own temporary paths.
std::optional<std::string> output_of(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // A non-zero exit status throws the output away, so a caller can tell a failed program from one
  // that printed nothing. For a pipeline this is the status of its last program.
  return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// The shell's own lookup output goes to /dev/null and echo runs only after a successful lookup, so
// the result is exactly "y\n" or, through the failed status, nothing.
bool have(const char* program) {
  return output_of(std::string("command -v ") + program + " >/dev/null 2>&1 && echo y").value_or("") == "y\n";
}

// Where a table key's bytes come from.
fs::path source_of(std::string_view key) {
  fs::path web = fs::path(OMBREL_SOURCE_DIR) / "web";
  fs::path npm = web / "node_modules" / "@xterm";
  if (key == "/vendor/xterm.js") return npm / "xterm/lib/xterm.js";
  if (key == "/vendor/xterm.css") return npm / "xterm/css/xterm.css";
  if (key.starts_with("/vendor/addon-")) {
    // For "/vendor/addon-fit.js", 20 characters long, this takes 20 - 8 - 3 = 9 characters from
    // position 8: "addon-fit". The package folder and the file in its lib folder share that name.
    std::string name(key.substr(8, key.size() - 8 - 3));  // addon-<name>
    return npm / name / "lib" / (name + ".js");
  }
  // The leading slash has to go: joining a path with an absolute one would drop the web folder.
  return web / fs::path(key.substr(1));
}

TEST(Assets, TableHoldsEveryFrontEndFileAndTheNpmFiles) {
  AssetTable table = embedded_assets();
  std::set<std::string> keys;
  for (const auto& e : table.entries()) keys.insert(std::string(e.path));

  std::set<std::string> expected;
  fs::path web = fs::path(OMBREL_SOURCE_DIR) / "web";
  for (auto it = fs::recursive_directory_iterator(web); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), web);
    // Only the first component is tested, so the skip rules hold at the top of web; a dot file
    // deeper down still counts as expected.
    auto first = rel.begin()->string();
    if (first == "node_modules" || first == "package.json" || first == "package-lock.json" || first.starts_with(".")) {
      // Must be called before the iterator moves on; it keeps the walk out of this one folder,
      // which for node_modules is a large saving.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) expected.insert("/" + rel.generic_string());
  }
  // These come from node_modules, which the walk skipped, so they are listed by hand. A new addon
  // in the table needs its name here too.
  for (std::string name : {"xterm.js", "xterm.css", "addon-fit.js", "addon-clipboard.js", "addon-unicode11.js",
                           "addon-image.js", "addon-progress.js", "addon-web-links.js", "addon-webgl.js"}) {
    expected.insert("/vendor/" + name);
  }
  // Equality of the sets catches both a front-end file missing from the table and a table entry
  // with no source.
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(keys.contains("/index.html"));
  EXPECT_TRUE(keys.contains("/config.js"));

  for (const auto& e : table.entries()) {
    SCOPED_TRACE(std::string(e.path));
    auto plain = table.get(e.path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, read_file(source_of(e.path)));
  }
}

TEST(Assets, StreamsDecodeWithTheBrotliProgram) {
  OMBREL_REQUIRE_REFERENCE(have("brotli"), "the brotli program is not installed");
  AssetTable table = embedded_assets();
  ombrel_test::TempDir dir;
  int i = 0;
  for (const auto& e : table.entries()) {
    SCOPED_TRACE(std::string(e.path));
    // Files are numbered because the keys contain slashes and cannot serve as file names.
    fs::path packed = dir / ("a" + std::to_string(i++) + ".br");
    auto bytes = table.compressed(e);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before brotli opens it.
    std::ofstream(packed, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
    auto plain = output_of("brotli -d -c '" + packed.string() + "'");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, read_file(source_of(e.path)));
  }
}

TEST(Assets, ScriptHashesMatchOpenssl) {
  OMBREL_REQUIRE_REFERENCE(have("openssl") && have("base64"), "openssl or base64 is not installed");
  std::set<std::string> hashes;
  for (auto h : embedded_script_hashes()) hashes.insert(std::string(h));
  std::set<std::string> expected;
  for (const auto& e : embedded_assets().entries()) {
    if (!e.path.ends_with(".js") && !e.path.ends_with(".mjs")) continue;
    auto digest = output_of("openssl dgst -sha256 -binary '" + source_of(e.path).string() + "' | base64");
    ASSERT_TRUE(digest);
    // Builds the quoted form a content security policy expects. A SHA-256 digest is 32 bytes, 44
    // characters in base64, so it fits on one output line and only the newline is cut.
    expected.insert("'sha256-" + digest->substr(0, digest->find('\n')) + "'");
  }
  EXPECT_EQ(hashes, expected);
  EXPECT_GE(hashes.size(), 9u);  // at least xterm.js and its seven addons, and config.js

  // The page's policy: the base policy with every hash added to script-src.
  ShellContext ctx = build_context();
  // Cuts out the one directive, up to its semicolon, so a hash that landed in another directive
  // would not satisfy the checks below.
  std::string script_src = ctx.page_policy.substr(ctx.page_policy.find("script-src"));
  script_src = script_src.substr(0, script_src.find(';'));
  EXPECT_TRUE(script_src.starts_with("script-src 'self' 'wasm-unsafe-eval' 'sha256-"));
  for (const auto& h : hashes) EXPECT_NE(script_src.find(h), std::string::npos) << h;
}

TEST(Assets, PolicyHashesGoIntoScriptSrcOnly) {
  const std::string_view hashes[] = {"'sha256-a'", "'sha256-b'"};
  EXPECT_EQ(policy_with_script_hashes(kContentSecurityPolicy, hashes),
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
            "script-src 'self' 'wasm-unsafe-eval' 'sha256-a' 'sha256-b'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; media-src 'self' blob:; font-src 'self' data:; base-uri 'none'; "
            "frame-ancestors 'none'; object-src 'none'; frame-src 'none'");
  // A policy without a script-src directive gets one appended after "; ", holding just the hashes.
  EXPECT_EQ(policy_with_script_hashes("default-src 'self'", hashes), "default-src 'self'; script-src 'sha256-a' 'sha256-b'");
  // With no hashes the policy comes back unchanged.
  EXPECT_EQ(policy_with_script_hashes(kContentSecurityPolicy, {}), kContentSecurityPolicy);
}

TEST(Assets, TheSchemeServesThePlainIndex) {
  ShellContext ctx = build_context();
  scheme::Scheme s(ctx.assets, ctx.page_policy, true);
  auto r = s.answer("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, read_file(fs::path(OMBREL_SOURCE_DIR) / "web/index.html"));
  auto js = s.answer("/vendor/xterm.js");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // The whole header list is compared, so an additional header fails too.
  EXPECT_EQ(js.headers, (decltype(js.headers){{"Content-Type", "text/javascript; charset=utf-8"}}));
  EXPECT_EQ(ctx.window_icon->size(), 4096u);
  EXPECT_EQ(ctx.capability.identifier, "ardu-main");
  EXPECT_EQ(ctx.capability.permissions.size(), 13u);
}

}  // namespace
