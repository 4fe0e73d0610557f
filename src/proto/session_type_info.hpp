// A startable session type as the "session_types" reply lists it, with its
// parameters. Every member is always written, in declared order; a type
// without parameters writes "params":[].
#pragma once

#include <string>
#include <vector>

#include "proto/json_writer.hpp"

namespace ombrel_proto {

// One parameter of a session type, as spawn_with_params keys it.
struct ParamInfo {
  std::string name;
  std::string kind;
  bool required = false;
  friend bool operator==(const ParamInfo&, const ParamInfo&) = default;
};

struct SessionTypeInfo {
  std::string id;
  std::string label;
  bool resumable = false;
  bool forkable = false;
  bool grabbable = false;
  bool renamable = false;
  bool needs_params = false;
  bool reattaches = false;
  bool takes_compact_at = false;
  std::vector<ParamInfo> params;
  friend bool operator==(const SessionTypeInfo&, const SessionTypeInfo&) = default;
};

void write_value(json::Writer& w, const ParamInfo& v);
void write_value(json::Writer& w, const SessionTypeInfo& v);

}  // namespace ombrel_proto
