// Whether an address text names this machine's loopback interface. Host
// names are never resolved: "localhost" is not loopback here, so a name that
// some resolver maps elsewhere cannot pass for local.
#pragma once

#include <string_view>

namespace ombrel_transport {

// Yes for 127.0.0.0/8, ::1 and ::ffff:127.x.y.z, written as a socket address
// ("127.0.0.1:80", "[::1]:443"), a bare or bracketed address ("::1", "[::1]"),
// or a host with a port out of range ("127.0.0.1:99999"). No when nothing in
// the text reads as an address.
bool addr_is_local(std::string_view addr);

}  // namespace ombrel_transport
