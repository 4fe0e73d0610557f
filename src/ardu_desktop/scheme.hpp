// The app's URL scheme `ombrel`: the page, everything it loads, and one
// fixed path that hands the page the backup of its local storage. The app
// origin is "ombrel://localhost/". A second scheme, `ombrel-assets`, serves
// the same table without the backup path: it is the origin the page used
// before the app had its own, kept so that the page can move its local
// storage from there once (see setup.hpp).
//
// Every request is a lookup in the compiled asset table; no request path
// ever becomes a file path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ardu_desktop/context.hpp"

namespace ombrel_ardu_desktop::scheme {

inline constexpr std::string_view kAppScheme = "ombrel";
inline constexpr std::string_view kOldScheme = "ombrel-assets";
inline constexpr std::string_view kAppOrigin = "ombrel://localhost/";
inline constexpr std::string_view kOldIndex = "ombrel-assets://localhost/index.html";
inline constexpr std::string_view kWebstorePath = "/__ombrel/webstore";

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Reads the stored backup of the page's local storage; none when nothing is
// stored or the store cannot be read.
using BackupReader = std::function<std::optional<std::string>()>;

// The part of a URL after its authority: path, query and fragment
// ("ombrel://localhost/a?b" gives "/a?b"; no path gives "/").
std::string_view request_target(std::string_view uri);

// Percent escapes decoded; bytes that are not UTF-8 become U+FFFD.
std::string decode_percent(std::string_view text);

class Scheme {
 public:
  // `serve_webstore` is true for `ombrel`, false for the old origin.
  Scheme(AssetTable assets, std::string page_policy, bool serve_webstore)
      : assets_(assets), page_policy_(std::move(page_policy)), serve_webstore_(serve_webstore) {}

  // The backup appears once the set-up hook has opened it; until then (and
  // when it is never opened) the backup path answers "{}". Set it on the
  // thread that answers requests.
  void set_backup(BackupReader reader) { backup_ = std::move(reader); }

  // Answers a request given its target (path and query). The method is not
  // looked at.
  Response answer(std::string_view target) const;

  // The asset resolver: the table key a request path ends at, or none when
  // even the index page is missing.
  std::optional<std::string> resolve(std::string_view path) const;

 private:
  Response webstore() const;

  AssetTable assets_;
  std::string page_policy_;
  bool serve_webstore_;
  BackupReader backup_;
};

}  // namespace ombrel_ardu_desktop::scheme
