/*
 * Reduces a folder to one hex digest. fingerprint() takes the sorted list from files(), loads each
 * file with read_whole() and feeds name, length and content to SHA-256 in that order. The first
 * error at any step ends the work and is returned, so a partial digest never gets out.
 */
#include "runner/plugins/print.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/text.hpp"

namespace ombrel_runner::plugins::print {

namespace fs = std::filesystem;

namespace {

Error io_error(std::error_code ec, const fs::path& where) {
  return Error{ec, fmt::format("{}: {}", where.string(), ec.message())};
}

std::string name_text(const fs::path& component) {
  return ombrel_config_common::lossy_utf8(component.native());
}

}  // namespace

std::expected<std::vector<File>, Error> files(const fs::path& dir) {
  std::vector<File> out;
  // Folders to visit, each with its relative name ("" for the top).
  std::vector<std::pair<fs::path, std::string>> stack{{dir, std::string()}};
  // An explicit stack replaces recursion; the order of visits does not matter because the list is
  // sorted at the end.
  while (!stack.empty()) {
    auto [folder, rel] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(io_error(ec, folder));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(io_error(ec, folder));
      // The type of the entry itself, with links not followed: a link to a folder lands in the
      // refusal below instead of leading the walk outside or round in a circle.
      const auto type = it->symlink_status(ec).type();
      if (ec) return std::unexpected(io_error(ec, it->path()));
      const std::string name = rel.empty() ? name_text(it->path().filename())
                                           : rel + "/" + name_text(it->path().filename());
      if (type == fs::file_type::directory) {
        stack.emplace_back(it->path(), name);
      } else if (type == fs::file_type::regular) {
        out.push_back(File{name, it->path()});
      } else {
        return std::unexpected(Error{std::make_error_code(std::errc::invalid_argument),
                                     fmt::format("not a file or a folder: {}", it->path().string())});
      }
    }
    // A failed increment turns the iterator into the end one, so the loop stops before its own
    // check. Without this test a half-read folder would pass as complete.
    if (ec) return std::unexpected(io_error(ec, folder));
  }
  // Whole relative names are compared, not folder by folder: "a.txt" comes before "a/c" because
  // "." is a smaller byte than "/".
  std::sort(out.begin(), out.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return out;
}

std::expected<std::string, Error> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(std::error_code(errno, std::generic_category()), path));
  std::string data;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Saved before close(), which may overwrite errno.
      const std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(io_error(ec, path));
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::expected<std::string, Error> fingerprint(const fs::path& dir) {
  auto list = files(dir);
  if (!list) return std::unexpected(std::move(list.error()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  for (const auto& f : *list) {
    auto data = read_whole(f.path);
    if (!data) return std::unexpected(std::move(data.error()));
    // A file name cannot contain a zero byte, so the terminator marks where the name ends and the
    // length begins.
    EVP_DigestUpdate(ctx.get(), f.name.data(), f.name.size() + 1);  // with its terminating zero byte
    std::array<unsigned char, 8> len;
    // Written out byte by byte, so the digest is the same on any byte order: 300 becomes 2c 01 and
    // six zero bytes. The length keeps one file's content from running into the next file's name.
    std::uint64_t n = data->size();
    for (auto& b : len) {
      b = static_cast<unsigned char>(n & 0xff);
      n >>= 8;
    }
    EVP_DigestUpdate(ctx.get(), len.data(), len.size());
    EVP_DigestUpdate(ctx.get(), data->data(), data->size());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md;
  unsigned int md_len = 0;
  EVP_DigestFinal_ex(ctx.get(), md.data(), &md_len);
  std::string hex;
  hex.reserve(64);
  // Two digits per byte keep leading zeros, 5 giving "05", so the 32 bytes of SHA-256 make 64
  // digits.
  for (unsigned i = 0; i < md_len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace ombrel_runner::plugins::print
