// proto-decode: classifies one client frame read from standard input (its
// raw bytes, kind byte first) as the runner would, and prints the outcome:
// the decoded request's op and id, the exact refusal reply, or what else the
// frame is.
#include <iostream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "proto/inbound.hpp"

using namespace ombrel_proto;

int main() {
  const std::string bytes{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const Bytes frame(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  const auto in = classify_inbound(frame);
  if (const auto* r = std::get_if<Request>(&in)) {
    fmt::print("request {} id={}\n", r->op(), r->id());
  } else if (const auto* u = std::get_if<Unsupported>(&in)) {
    fmt::print("refused {}\n", error_reply_text(u->id, cannot_handle_message(u->op)));
  } else if (const auto* z = std::get_if<Resize>(&in)) {
    fmt::print("resize {} {}x{} {}\n", z->session_id.to_string(), z->cols, z->rows, wire_name(z->mode));
  } else if (const auto* s = std::get_if<InboundInput>(&in)) {
    fmt::print("stdin {} {} bytes\n", s->session_id.to_string(), s->bytes.size());
  } else if (const auto* c = std::get_if<InboundChunk>(&in)) {
    fmt::print("chunk {} seq={} {} bytes\n", c->upload_id.to_string(), c->seq, c->bytes.size());
  } else {
    fmt::print("ignored ({} bytes)\n", bytes.size());
    return 1;
  }
  return 0;
}
