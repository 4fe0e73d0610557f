// connector-buscall: reads a one-shot bus-call line (the first line of
// standard input) as the local endpoint does, and prints the decoded call, one
// field per line, or the exact `failed` answer the caller would get (then the
// exit status is 1). The credential is shown only in its debug form.
//
//   echo '{"v":3,"cap":"…","op":"send","to":"mb-abc123","text":"hi"}' | connector-buscall
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "connector/answer.hpp"
#include "connector/bus_call.hpp"

using namespace ombrel_connector::bus;

namespace {

void field(std::string_view name, std::string_view value) { fmt::print("{}: {}\n", name, value); }
void opt_field(std::string_view name, const std::optional<std::string>& value) {
  field(name, value ? std::string_view(*value) : std::string_view("(none)"));
}

void print_call(const Call& call) {
  fmt::print("v: {}\ncap: {}\nop: {}\n", call.v, call.cap, call.req.op());
  std::visit(
      [](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Req::Send>) {
          field("to", r.to);
          field("text", r.text);
          opt_field("re", r.re);
          field("level", r.level ? std::string_view(r.level->name()) : std::string_view("(none)"));
        } else if constexpr (std::is_same_v<R, Req::Status> || std::is_same_v<R, Req::Cancel>) {
          field("msg_id", r.msg_id);
        } else if constexpr (std::is_same_v<R, Req::Retention>) {
          field("keep", r.keep.kind == ombrel_proto::Retention::Kind::Permanent
                            ? std::string("permanent")
                            : fmt::format("{} hours", r.keep.hours));
        } else if constexpr (std::is_same_v<R, Req::AskEnd>) {
          field("why", r.why);
        } else if constexpr (std::is_same_v<R, Req::AskSpawn>) {
          field("session_type", r.session_type);
          field("cwd", r.cwd);
          field("why", r.why);
        } else if constexpr (std::is_same_v<R, Req::Rename>) {
          field("name", r.name);
        } else if constexpr (std::is_same_v<R, Req::Lang>) {
          field("stone", r.stone);
        }
      },
      call.req.value);
}

}  // namespace

int main() {
  std::string line;
  std::getline(std::cin, line);
  auto call = read_call(line);
  if (!call) {
    fmt::print("{}\n", to_text(Answer{Answer::Failed{not_a_bus_call(call.error())}}));
    return 1;
  }
  print_call(*call);
  return 0;
}
