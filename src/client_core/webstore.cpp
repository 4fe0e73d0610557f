#include "client_core/webstore.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "client_core/init_script.hpp"
#include "common/logging.hpp"

namespace ombrel_client_core::webstore {
namespace {

namespace logging = ombrel_config_common::logging;
constexpr std::string_view kTarget = "ombrel_client_core::webstore";

// Reads a whole JSON text without building it, noting the first shape
// fault; the shape is judged only once the whole text has read, so a text
// that is both malformed and of the wrong shape reports the syntax.
class ShapeCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Shape { Object, NotObject, ValueNotString };
  Shape shape = Shape::Object;
  std::string syntax_error;

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool string(string_t&) override { return value(true); }
  bool binary(binary_t&) override { return value(false); }
  bool start_object(std::size_t) override {
    value(false, true);
    ++depth_;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    value(false);
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax_error = reword(ex.what());
    return false;
  }

 private:
  // A value that starts at the top level or as a member of the top object.
  bool value(bool is_string, bool opens_object = false) {
    if (depth_ == 0) {
      if (!opens_object) shape = Shape::NotObject;
    } else if (depth_ == 1 && !is_string && shape == Shape::Object) {
      shape = Shape::ValueNotString;
    }
    return true;
  }

  // nlohmann's "[json.exception.parse_error.101] parse error at line 1,
  // column 4: syntax error while parsing value - …" becomes
  // "syntax error while parsing value - … at line 1 column 4".
  static std::string reword(std::string_view what) {
    const auto at = what.find(" at line ");
    const auto col = what.find(", column ", at == std::string_view::npos ? 0 : at);
    const auto colon = what.find(": ", col == std::string_view::npos ? 0 : col);
    if (at == std::string_view::npos || col == std::string_view::npos || colon == std::string_view::npos)
      return std::string(what);
    const auto line = what.substr(at + 9, col - at - 9);
    const auto column = what.substr(col + 9, colon - col - 9);
    return fmt::format("{} at line {} column {}", what.substr(colon + 2), line, column);
  }

  int depth_ = 0;
};

}  // namespace

WebStore WebStore::open(const std::filesystem::path& state_root) {
  auto store = ombrel_microstore::Store::open(state_root, kNamespace);
  if (!store) {
    logging::event(logging::Level::warn, kTarget, "webstore: cannot open the backup",
                   {{"error", store.error().message}});
    return WebStore(std::nullopt);
  }
  return WebStore(std::move(*store));
}

std::expected<void, std::string> WebStore::save(std::string_view json) const {
  if (json.size() > kMaxBackupBytes) return std::unexpected(fmt::format("backup too large ({} bytes)", json.size()));
  ShapeCheck check;
  if (!nlohmann::json::sax_parse(json.begin(), json.end(), &check)) {
    return std::unexpected(check.syntax_error.empty() ? std::string("the backup does not read as JSON")
                                                      : check.syntax_error);
  }
  if (check.shape == ShapeCheck::Shape::NotObject)
    return std::unexpected(std::string("backup is not an object"));
  if (check.shape == ShapeCheck::Shape::ValueNotString)
    return std::unexpected(std::string("backup values must be strings"));
  if (!store_) return std::unexpected(std::string("no backup store"));
  if (auto written = store_->set(kKey, json); !written) return std::unexpected(written.error().message);
  return {};
}

std::optional<std::string> WebStore::backup() const {
  if (!store_) return std::nullopt;
  return store_->get(kKey);
}

std::string WebStore::served_body() const {
  auto text = backup();
  return text ? std::move(*text) : std::string("{}");
}

std::expected<void, std::string> webstore_save(const WebStore& store, std::string_view json) {
  return store.save(json);
}

std::string_view restore_script() {
  // Synchronous from end to end: nothing of the page reads local storage
  // before it is done. A backup that is not newer never overwrites; when it
  // is newer (or the origin holds none of our keys) it is the whole
  // picture. "ombrel.devreload" is a page-load flag, not a setting: it is
  // neither planted nor removed.
  static constexpr std::string_view kScript =
      "(function(){try{"
      "if(window.location.protocol!==\"ombrel:\")return;"
      "var S=window.localStorage,T=\"ombrel.devreload\",G=\"ombrel-webstore-gen\";"
      "var ours=function(k){return typeof k===\"string\"&&k.indexOf(\"ombrel\")===0&&k!==T;};"
      "var mine=[];for(var i=0;i<S.length;i++){var k=S.key(i);if(ours(k))mine.push(k);}"
      "var x=new XMLHttpRequest();x.open(\"GET\",\"/__ombrel/webstore\",false);x.send(null);"
      "if(x.status!==200)return;"
      "var b=JSON.parse(x.responseText||\"{}\");"
      "var has=function(k){return Object.prototype.hasOwnProperty.call(b,k);};"
      "var gen=function(v){return typeof v===\"string\"&&/^[+-]?[0-9]+$/.test(v)?Number(v):0;};"
      "var fresh=mine.length===0,newer=gen(has(G)?b[G]:null)>gen(S.getItem(G));"
      "if(!fresh&&!newer)return;"
      "for(var j=0;j<mine.length;j++)if(!has(mine[j]))S.removeItem(mine[j]);"
      "var keys=Object.keys(b);"
      "for(var n=0;n<keys.length;n++){var key=keys[n],v=b[key];"
      "if(typeof v===\"string\"&&ours(key))S.setItem(key,v);}"
      "}catch(e){}})();";
  return kScript;
}

std::string move_script(std::string_view target) {
  // On the app's origin the page has moved already: it is not told again.
  static constexpr std::string_view kScript =
      "(function(t){try{"
      "if(window.location.protocol===\"ombrel:\")return;"
      "var o=window.__OMBREL__;if(!o||typeof o!==\"object\"){o={};window.__OMBREL__=o;}"
      "o.moveTo=t;"
      "}catch(e){}})(__OMBREL_MOVE_TO__);";
  static constexpr std::string_view kSlot = "__OMBREL_MOVE_TO__";
  const std::string literal = json_string_literal(target);
  std::string out;
  std::size_t from = 0;
  for (auto at = kScript.find(kSlot); at != std::string_view::npos; at = kScript.find(kSlot, from)) {
    out.append(kScript.substr(from, at - from));
    out.append(literal);
    from = at + kSlot.size();
  }
  out.append(kScript.substr(from));
  return out;
}

bool is_app_origin(std::string_view address) {
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to ":".
  const auto colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto scheme = address.substr(0, colon);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  constexpr std::string_view kOurs = "ombrel";
  if (scheme.size() != kOurs.size()) return false;
  for (std::size_t i = 0; i < kOurs.size(); ++i)
    if (lower(scheme[i]) != kOurs[i]) return false;
  return true;
}

FirstLoad first_load(const WebStore& store, std::string_view start_script, std::string_view old_origin_index) {
  if (!store.has_store()) return {std::string(old_origin_index), std::string(start_script)};
  if (store.backup()) return {std::string(kAppAddress), std::string(start_script) + std::string(restore_script())};
  return {std::string(old_origin_index), std::string(start_script) + "\n" + move_script(kAppAddress) + "\n" +
                                             std::string(restore_script())};
}

}  // namespace ombrel_client_core::webstore
