#include "runner/endpoint/link/provider.hpp"

#include "runner/bus/model/providers.hpp"
#include "runner/log.hpp"

namespace ombrel_runner::endpoint::link {

std::expected<ProviderConn, std::string> provider_hello(Links& links, std::uint64_t conn,
                                                        const ombrel_connector::wire::Hello& hello,
                                                        std::optional<pid_t> pid) {
  constexpr std::string_view kNoSuchProvider = "no provider with that name and credential";
  if (!links.bus()) return std::unexpected(std::string("this runner has no message bus"));
  if (!pid || *pid <= 0) return std::unexpected(std::string("cannot tell which process connected"));
  if (!hello.credential) return std::unexpected(std::string(kNoSuchProvider));
  // The bus's answer: it knows no connected providers, so it takes none.
  const std::string name = hello.name.value_or("");
  log::info(kLinkTarget, "link: provider not accepted",
            {{"conn", conn}, {"provider", bus::model::provider_name_ok(name) ? name : std::string("<invalid>")}});
  return std::unexpected(std::string(kNoSuchProvider));
}

}  // namespace ombrel_runner::endpoint::link
