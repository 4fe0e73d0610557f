/*
 * Builds refusals and writes a welcome directly, without going through the Line variant and
 * to_line.
 */
#include "connector/welcome.hpp"

#include "proto/json_writer.hpp"

namespace ombrel_connector::wire {

Welcome Welcome::refusal(std::string reason) {
  // A default Welcome is already not accepted and not to be retried, so the reason is all that has
  // to be set.
  Welcome w;
  w.reason = std::move(reason);
  return w;
}

std::string welcome_line(const Welcome& welcome) {
  std::string out;
  ombrel_proto::json::Writer w(out);
  w.begin_object().u64("v", kLinkVersion).str("op", "welcome").boolean("accepted", welcome.accepted);
  w.opt_str("reason", welcome.reason);
  if (welcome.identity) w.str("identity", kIdentityNames[static_cast<std::size_t>(*welcome.identity)]);
  w.key("caps").begin_array();
  for (const auto& cap : welcome.caps) w.string(cap);
  w.end_array().flag("retry", welcome.retry).end_object();
  return out;
}

}  // namespace ombrel_connector::wire
