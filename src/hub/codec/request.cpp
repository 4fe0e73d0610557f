/*
 * Runs the full request decode first, so a body that fails to decode yields no view at all rather
 * than a partly filled one.
 */
#include "hub/codec/request.hpp"

namespace ombrel_hub_engine::codec {

std::optional<AuthorizationView> read_for_authorization(std::string_view body) {
  auto request = ombrel_proto::decode_request(body);
  if (!request) return std::nullopt;
  AuthorizationView view{.kind = request->kind(), .id = request->id(), .access = std::nullopt};
  if (const auto* attach = std::get_if<ombrel_proto::Request::Attach>(&request->value)) view.access = attach->access;
  return view;
}

}  // namespace ombrel_hub_engine::codec
