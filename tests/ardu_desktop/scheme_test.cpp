/*
 * Checks how a request for a page address is answered from a table of assets or from the stored
 * web storage backup. The request's path is first compared with the backup path, and only then
 * looked up as an asset, with the index page as the last resort. A constructor flag decides
 * whether the backup path exists at all, and the backup itself comes from a reader that is set
 * later. The last test covers the helpers that cut the target out of an address and decode its
 * escapes.
 */
#include "ardu_desktop/scheme.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "ardu_desktop/asset_table.hpp"
#include "ardu_desktop/setup.hpp"
#include "microstore/store.hpp"
#include "temp_dir.hpp"

namespace {

using ombrel_ardu_desktop::scheme::Response;
using ombrel_ardu_desktop::scheme::Scheme;

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'sha256-x'";
const std::string kIndex = "<!doctype html><title>index</title>";

// The entry at `/__ombrel/webstore` has the same path as the backup, so the body shows which of
// the two answered. `/a b` is stored decoded, so a request has to be decoded before the lookup.
ombrel_test::TestTable full_table() {
  return ombrel_test::TestTable({
      {"/index.html", "text/html; charset=utf-8", kIndex},
      {"/js/boot.js", "text/javascript; charset=utf-8", "export const boot = 1;\n"},
      {"/a b", "text/plain; charset=utf-8", "spaced"},
      {"/guide.html", "text/html; charset=utf-8", "guide"},
      {"/docs/index.html", "text/html; charset=utf-8", "docs"},
      {"/__ombrel/webstore", "text/plain; charset=utf-8", "an asset, not the backup"},
  });
}

// As a map the headers can be compared without regard to their order.
std::map<std::string, std::string> headers(const Response& r) {
  return {r.headers.begin(), r.headers.end()};
}

struct Case {
  std::string name;
  std::string target;
  std::string body;  // "" with `webstore` true: the backup
  bool webstore = false;
};

// The backup path is matched on the raw target once query and fragment are cut off.
// `/__ombrel/webstore?x=1` is therefore the backup, while a doubled or trailing slash makes it an
// ordinary asset lookup. A path that matches nothing gets the index page with status 200, not an
// error.
TEST(Scheme, AnswersEveryTargetFromTheTableOrTheBackup) {
  auto t = full_table();
  Scheme s(t.table(), std::string(kPolicy), true);
  s.set_backup([] { return std::optional<std::string>(R"({"ombrel-webstore-gen":"3"})"); });
  const Case cases[] = {
      {"root", "/", kIndex},
      {"script", "/js/boot.js", "export const boot = 1;\n"},
      {"webstore with a query", "/__ombrel/webstore?x=1", R"({"ombrel-webstore-gen":"3"})", true},
      {"webstore with a fragment", "/__ombrel/webstore#a", R"({"ombrel-webstore-gen":"3"})", true},
      {"two leading slashes are an asset path", "//__ombrel/webstore", "an asset, not the backup"},
      {"trailing slash is not the webstore", "/__ombrel/webstore/", "an asset, not the backup"},
      {"percent escape decoded", "/a%20b", "spaced"},
      {"bad UTF-8 after decoding", "/%ff", kIndex},
      {"unknown", "/nope", kIndex},
      {"dot segments are a key, not a file", "/../etc/passwd", kIndex},
      {"encoded dot segments", "/%2e%2e/%2e%2e/etc/passwd", kIndex},
      {"4 KiB path", "/" + std::string(4096, 'a'), kIndex},
      {"html added", "/guide", "guide"},
      {"folder index", "/docs", "docs"},
      {"folder index with slash", "/docs/", "docs"},
      {"empty target", "", kIndex},
      {"query on an asset", "/js/boot.js?v=2", "export const boot = 1;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = s.answer(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    auto h = headers(r);
    if (c.webstore) {
      // The whole map is compared, so the backup must carry these two headers and no policy.
      // `no-store` keeps an old copy from being served after the backup has changed.
      EXPECT_EQ(h, (std::map<std::string, std::string>{{"Content-Type", "application/json"},
                                                        {"Cache-Control", "no-store"}}));
    } else {
      // Told from the expected body: these three are the HTML entries, and only they may carry the
      // policy. The script and the plain texts must come without it.
      bool page = c.body == kIndex || c.body == "guide" || c.body == "docs";
      EXPECT_EQ(h.contains("Content-Security-Policy"), page);
      if (page) {
        EXPECT_EQ(h["Content-Security-Policy"], kPolicy);
        EXPECT_EQ(h["Content-Type"], "text/html; charset=utf-8");
      }
      EXPECT_FALSE(h.contains("Cache-Control"));
    }
  }
  EXPECT_EQ(headers(s.answer("/js/boot.js"))["Content-Type"], "text/javascript; charset=utf-8");
}

// The reader is set here as well, so it is the false flag alone that turns the backup path into a
// lookup. This table has no such asset, hence the index page.
TEST(Scheme, TheOldOriginHasNoBackupPath) {
  auto t = ombrel_test::TestTable({{"/index.html", "text/html", kIndex}});
  Scheme old(t.table(), std::string(kPolicy), false);
  old.set_backup([] { return std::optional<std::string>("{\"k\":\"v\"}"); });
  EXPECT_EQ(old.answer("/__ombrel/webstore").body, kIndex);
}

// Without an index there is nothing to fall back on, so a miss is a 404 with neither body nor
// headers. Assets that exist are still served.
TEST(Scheme, ATableWithoutIndexAnswers404WithNothing) {
  auto t = ombrel_test::TestTable({{"/js/boot.js", "text/javascript", "x"}});
  Scheme s(t.table(), std::string(kPolicy), true);
  for (std::string target : {"/", "/nope", "/index.html", "//__ombrel/webstore"}) {
    SCOPED_TRACE(target);
    Response r = s.answer(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_EQ(s.answer("/js/boot.js").status, 200);
  // The backup path does not depend on the table. No reader was set, so the answer is an empty
  // object.
  EXPECT_EQ(s.answer("/__ombrel/webstore").body, "{}");
}

TEST(Scheme, WebstoreFromTheRealStore) {
  namespace setup = ombrel_ardu_desktop::setup;
  auto t = full_table();
  ombrel_test::TempDir home;
  Scheme s(t.table(), std::string(kPolicy), true);
  // No reader yet (the set-up hook has not run): "{}".
  EXPECT_EQ(s.answer("/__ombrel/webstore").body, "{}");

  auto store = ombrel_microstore::Store::open(home.path(), "webstore");
  ASSERT_TRUE(store);
  // The reader holds its own copy of the store object and is called for each request. That is why
  // the value set below shows up without the reader being set again.
  s.set_backup([st = *store] { return setup::read_backup(st); });
  EXPECT_EQ(s.answer("/__ombrel/webstore").body, "{}");  // nothing stored
  ASSERT_TRUE(store->set("localstorage", R"({"ombrel.theme":"dark"})"));
  EXPECT_EQ(s.answer("/__ombrel/webstore").body, R"({"ombrel.theme":"dark"})");
  // An unreadable value (the key is a folder) answers "{}" too.
  std::filesystem::remove(store->folder() / "localstorage");
  // A folder in place of the value file makes the read fail while the store itself stays open.
  std::filesystem::create_directory(store->folder() / "localstorage");
  Response r = s.answer("/__ombrel/webstore");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
}

TEST(Scheme, RequestTargetAndPercentDecoding) {
  using ombrel_ardu_desktop::scheme::decode_percent;
  using ombrel_ardu_desktop::scheme::request_target;
  // The target keeps its query; cutting that off is left to `answer`.
  EXPECT_EQ(request_target("ombrel://localhost/js/boot.js?v=1"), "/js/boot.js?v=1");
  EXPECT_EQ(request_target("ombrel://localhost"), "/");
  // Only an address with nothing after the host becomes a slash; here the query is returned as it
  // is.
  EXPECT_EQ(request_target("ombrel://localhost?q"), "?q");
  // The doubled slash must survive, or this address would become the backup path.
  EXPECT_EQ(request_target("ombrel://localhost//__ombrel/webstore"), "//__ombrel/webstore");
  EXPECT_EQ(decode_percent("a%20b"), "a b");
  // A lone 0xFF is not valid UTF-8 and becomes the replacement character U+FFFD.
  EXPECT_EQ(decode_percent("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_percent("%e2%82%ac"), "\xE2\x82\xAC");
  // The first two bytes of a three-byte character give one replacement character, not two.
  EXPECT_EQ(decode_percent("%e2%82"), "\xEF\xBF\xBD");
  // Escapes with wrong or missing hex digits stay as written.
  EXPECT_EQ(decode_percent("%zz%4"), "%zz%4");
}

}  // namespace
