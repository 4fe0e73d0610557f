// gen-assets: builds the front end's asset table at build time.
//
//   gen-assets --web DIR [--add URLPATH=FILE]... --out DIR
//
// Every file under the front-end folder (except the npm folder and its
// package files) and every --add file becomes one entry, keyed by its URL
// path ("/index.html", "/vendor/xterm.js"). Each file is compressed as one
// brotli stream; the streams are written one after the other into
// `assets.bin`, which `assets.S` pulls into the program's read-only data
// with .incbin; `assets_index.cpp` lists each entry's path, content type,
// offset, compressed and plain sizes, sorted by path, and the
// "'sha256-…'" source of every script for the page's security policy.
//
// The outputs are rewritten only when their text changes, so an unchanged
// front end does not recompile the index.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Source {
  std::string key;  // URL path, beginning with "/"
  fs::path file;
};

[[noreturn]] void die(const std::string& what) {
  std::cerr << "gen-assets: " << what << "\n";
  std::exit(1);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die("cannot read " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_if_changed(const fs::path& file, const std::string& text) {
  std::error_code ec;
  if (fs::exists(file, ec) && read_all(file) == text) return;
  fs::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, file);
}

std::string extension(std::string_view key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(key.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// Content types the web view accepts for what the front end ships.
std::string content_type(std::string_view key) {
  static const std::map<std::string, std::string> kTypes = {
      {"html", "text/html; charset=utf-8"},  {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},          {"map", "application/json"},
      {"svg", "image/svg+xml"},              {"png", "image/png"},
      {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                  {"webp", "image/webp"},
      {"ico", "image/x-icon"},               {"woff2", "font/woff2"},
      {"woff", "font/woff"},                 {"ttf", "font/ttf"},
      {"otf", "font/otf"},                   {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},                  {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},                  {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},  {"md", "text/markdown; charset=utf-8"},
      {"stamp", "text/plain; charset=utf-8"},
  };
  auto it = kTypes.find(extension(key));
  if (it != kTypes.end()) return it->second;
  // Files without a known extension (MANIFEST, VERSION) are text.
  return extension(key).empty() ? "text/plain; charset=utf-8" : "application/octet-stream";
}

bool is_script(std::string_view key) {
  auto ext = extension(key);
  return ext == "js" || ext == "mjs";
}

bool is_text(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/json") || type == "image/svg+xml";
}

std::string brotli(const std::string& plain, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 64, '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli failed");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) die("sha256 failed");
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n)) + "'";
}

// A C++ string literal for a path: printable ASCII stays, the rest is escaped.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool skipped(const fs::path& rel) {
  auto first = rel.begin()->string();
  if (first == "node_modules" || first == "package.json" || first == "package-lock.json") return true;
  for (const auto& part : rel) {
    if (part.string().starts_with(".")) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path web, out;
  std::vector<Source> sources;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--web") {
      web = value();
    } else if (arg == "--out") {
      out = value();
    } else if (arg == "--add") {
      std::string spec = value();
      auto eq = spec.find('=');
      if (eq == std::string::npos || !spec.starts_with("/")) die("--add wants /URLPATH=FILE, got " + spec);
      sources.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
    } else {
      die("unknown argument " + std::string(arg));
    }
  }
  if (web.empty() || out.empty()) die("usage: gen-assets --web DIR [--add /URLPATH=FILE]... --out DIR");

  for (auto it = fs::recursive_directory_iterator(web); it != fs::recursive_directory_iterator(); ++it) {
    fs::path rel = fs::relative(it->path(), web);
    if (skipped(rel)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) sources.push_back({"/" + rel.generic_string(), it->path()});
  }
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.key < b.key; });
  for (size_t i = 1; i < sources.size(); ++i) {
    if (sources[i].key == sources[i - 1].key) die("two files for " + sources[i].key);
  }

  std::string blob;
  std::ostringstream index;
  std::vector<std::string> hashes;
  index << "// Generated by gen-assets from the front-end folder; do not edit.\n"
           "#include \"ardu_desktop/context.hpp\"\n\n"
           "extern \"C\" const unsigned char ombrel_assets_blob[];\n\n"
           "namespace ombrel_ardu_desktop {\nnamespace {\n\n"
           "constexpr AssetEntry kEntries[] = {\n";
  for (const auto& src : sources) {
    std::string plain = read_all(src.file);
    std::string type = content_type(src.key);
    std::string packed = brotli(plain, is_text(type));
    index << "    {" << literal(src.key) << ", " << literal(type) << ", " << blob.size() << "u, "
          << packed.size() << "u, " << plain.size() << "u},\n";
    blob += packed;
    // Keeps every stream aligned, which the decoder does not need but a
    // reader of the blob in a hex dump appreciates.
    while (blob.size() % 8 != 0) blob += '\0';
    if (is_script(src.key)) hashes.push_back(sha256_source(plain));
  }
  if (sources.empty()) index << "    {\"\", \"\", 0u, 0u, 0u},\n";
  index << "};\n\nconstexpr std::string_view kHashes[] = {\n";
  for (const auto& h : hashes) index << "    " << literal(h) << ",\n";
  if (hashes.empty()) index << "    \"\",\n";
  index << "};\n\n}  // namespace\n\n"
           "AssetTable embedded_assets() {\n"
           "  return AssetTable(std::span<const AssetEntry>(kEntries, "
        << sources.size() << "u), ombrel_assets_blob);\n}\n\n"
           "std::span<const std::string_view> embedded_script_hashes() {\n"
           "  return std::span<const std::string_view>(kHashes, "
        << hashes.size() << "u);\n}\n\n}  // namespace ombrel_ardu_desktop\n";

  fs::create_directories(out);
  write_if_changed(out / "assets.bin", blob);
  // The blob's digest in the assembler text: a changed blob always changes
  // the text that a build cache would key on.
  std::string s = "/* Generated by gen-assets; do not edit. blob " + sha256_source(blob) + " */\n" +
                  "  .section .rodata\n  .balign 16\n  .globl ombrel_assets_blob\n"
                  "  .type ombrel_assets_blob, @object\nombrel_assets_blob:\n  .incbin " +
                  literal(fs::absolute(out / "assets.bin").string()) +
                  "\n  .byte 0\n  .size ombrel_assets_blob, . - ombrel_assets_blob\n"
                  "  .section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(out / "assets.S", s);
  write_if_changed(out / "assets_index.cpp", index.str());
  std::cout << "gen-assets: " << sources.size() << " files, " << hashes.size() << " scripts, " << blob.size()
            << " bytes compressed\n";
  return 0;
}
