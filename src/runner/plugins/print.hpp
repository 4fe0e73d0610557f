// The fingerprint of a plugin folder: one SHA-256 digest over the relative
// names and the bytes of every regular file in it, so that a byte-identical
// copy anywhere has the same fingerprint whatever its times, modes or the
// order the file system lists it in.
//
// For each file, sorted by relative name in byte order ("a/c" before "b"):
// the name as UTF-8, one zero byte, the content length as a little-endian
// u64, the content. Empty folders count for nothing; anything that is not a
// folder or a regular file (a symbolic link above all) fails the whole
// fingerprint. Nothing is cached: a changed byte is always seen.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ombrel_runner::plugins::print {

struct Error {
  std::error_code code;
  std::string text;  // what happened, for refusal texts
  const std::string& message() const { return text; }
};

struct File {
  std::string name;  // components joined by "/", invalid UTF-8 replaced
  std::filesystem::path path;
};

// The regular files below `dir`, sorted by relative name.
std::expected<std::vector<File>, Error> files(const std::filesystem::path& dir);
// 64 lower-case hex digits.
std::expected<std::string, Error> fingerprint(const std::filesystem::path& dir);
// Reads one whole file.
std::expected<std::string, Error> read_whole(const std::filesystem::path& path);

}  // namespace ombrel_runner::plugins::print
