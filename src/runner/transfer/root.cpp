#include "runner/transfer/root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/paths.hpp"
#include "common/posix_folders.hpp"
#include "common/text.hpp"

namespace ombrel_runner::transfer {
namespace fs = std::filesystem;

bool valid_conversation_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<fs::path, Error> transfer_root_path(const TransferConfig& config) {
  if (config.root) return *config.root;
  auto state = ombrel_config_common::paths::ombrel_dir();
  if (!state) return std::unexpected(state.error());
  return *state / "transfer";
}

std::expected<fs::path, Error> prepare_root(const TransferConfig& config) {
  auto root = transfer_root_path(config);
  if (!root) return root;
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return std::unexpected(Error::from_os(ec));
  // The mode is set through the folder itself, never through a link.
  int fd;
  do {
    fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    while (::fchmod(fd, 0700) != 0 && errno == EINTR) {
    }
    ::close(fd);
  }
  return root;
}

std::optional<std::string> shown_root(const TransferConfig& config) {
  if (!config.enabled) return std::nullopt;
  auto root = prepare_root(config);
  if (!root) return std::nullopt;
  std::error_code ec;
  const auto canonical = fs::canonical(*root, ec);
  if (ec) return std::nullopt;
  return ombrel_config_common::lossy_utf8(canonical.native());
}

void remove_session_dir(const TransferConfig& config, const SessionId& session) {
  namespace posix = ombrel_config_common::posix;
  auto root = transfer_root_path(config);
  if (!root) return;
  // Through the root's own descriptor, never through a link: a root that is
  // a link, or a session folder swapped for one, must not lead the removal
  // into what it points to.
  const posix::Fd folder = posix::open_folder_at(AT_FDCWD, root->c_str());
  if (!folder) return;
  posix::remove_all_at(folder.get(), ("session-" + session.to_string()).c_str());
  posix::remove_all_at(folder.get(), session.to_string().c_str());
}

}  // namespace ombrel_runner::transfer
