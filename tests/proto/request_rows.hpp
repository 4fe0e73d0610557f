// Table rows for the bus, browsing and settings requests: a Control frame's
// JSON text → one line showing the decoded request with its fields in
// declared order, the exact refusal reply, or "silent".
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proto/request.hpp"

namespace proto_test {

using namespace ombrel_proto;

inline void put(std::string& out, const std::string& v) { out += v; }
inline void put(std::string& out, bool v) { out += v ? "true" : "false"; }
inline void put(std::string& out, std::uint64_t v) { out += std::to_string(v); }
inline void put(std::string& out, std::uint32_t v) { out += std::to_string(v); }
inline void put(std::string& out, BusLevel v) { out += v.name(); }
inline void put(std::string& out, const Uuid& v) { out += v.to_string(); }
inline void put(std::string& out, const std::vector<std::string>& v) {
  out += "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  out += "]";
}
template <UnitEnum E>
void put(std::string& out, E v) {
  out += wire_name(v);
}
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "-";
  }
}
inline void put(std::string& out, const BusRuleInput& r) {
  out += "{id=";
  put(out, r.id);
  out += " from=" + r.from + " to=" + r.to + " action=";
  put(out, r.action);
  out += " max_level=";
  put(out, r.max_level);
  out += "}";
}
inline void put(std::string& out, const BusGatesInput& g) {
  out += "{";
  for (Action a : {g.internal, g.internal_stone, g.outbound, g.inbound, g.inbound_stone}) {
    put(out, a);
    out += ",";
  }
  put(out, g.stone_internal);
  out += "}";
}
inline void put(std::string& out, const SessionTypeInput& d) {
  out += "{id=" + d.id + " label=";
  put(out, d.label);
  out += " program=";
  put(out, d.program);
  out += " args=";
  put(out, d.args);
  out += " resume_args=";
  put(out, d.resume_args);
  out += " enabled=";
  put(out, d.enabled);
  out += "}";
}

// The op, then " name=value" for each field in declared order.
inline std::string show(const Request& r) {
  std::string out(r.op());
  std::visit(
      [&](const auto& v) {
        out += " id=" + std::to_string(v.id);
#define SHOW(m)                          \
  if constexpr (requires { v.m; }) {     \
    out += " " #m "=";                   \
    put(out, v.m);                       \
  }
        // Every member of the kinds these rows cover, in their declared order.
        SHOW(dirs) SHOW(parent) SHOW(msg_id) SHOW(mailbox) SHOW(ask_id) SHOW(decision) SHOW(to)
        SHOW(template_) SHOW(base_version) SHOW(rule) SHOW(rule_id) SHOW(gates) SHOW(session_id)
        SHOW(roots) SHOW(default_cwd) SHOW(def) SHOW(type_id) SHOW(label) SHOW(program) SHOW(args)
        SHOW(resume_args) SHOW(agent) SHOW(on) SHOW(scope) SHOW(text_version) SHOW(client) SHOW(name)
        SHOW(description) SHOW(max_per_hour) SHOW(path) SHOW(include_files) SHOW(enabled) SHOW(draws)
        SHOW(level)
#undef SHOW
      },
      r.value);
  return out;
}

// What the runner makes of the text: the decoded request, the refusal reply,
// or nothing.
inline std::string outcome(std::string_view text) {
  auto input = read_control(text);
  if (auto* r = std::get_if<Request>(&input)) return show(*r);
  if (auto* u = std::get_if<Unsupported>(&input)) return error_reply_text(u->id, cannot_handle_message(u->op));
  return "silent";
}

inline std::string refused(std::uint64_t id, std::string_view op) {
  return fmt::format(R"({{"op":"error","id":{},"message":"runner 0.8.7 cannot handle request `{}`"}})", id, op);
}

struct Row {
  std::string text;
  std::string expect;
};

inline void check(const std::vector<Row>& rows) {
  for (const auto& row : rows) EXPECT_EQ(outcome(row.text), row.expect) << row.text;
}

}  // namespace proto_test
