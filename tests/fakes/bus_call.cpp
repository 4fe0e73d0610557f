// bus_call: a version-3 bus call from inside a session, as the bus command
// of an agent makes it.
//
//   bus_call '{"op":"list"}'
//
// Reads OMBREL_BUS (the endpoint socket's path, "#" and the credential),
// writes one line with "v" 3, "cap" and the request's members, and prints
// the answer line. Exits with 2 on a wrong argument, 1 when there is no
// bus or no answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '{') {
    std::fputs("usage: bus_call '{\"op\":...}'\n", stderr);
    return 2;
  }
  const char* bus = std::getenv("OMBREL_BUS");
  const std::string value = bus ? bus : "";
  const auto hash = value.rfind('#');
  if (hash == std::string::npos) {
    std::fputs("bus_call: OMBREL_BUS is not set\n", stderr);
    return 1;
  }
  const std::string path = value.substr(0, hash);
  const std::string credential = value.substr(hash + 1);
  std::string request = argv[1];
  std::string rest = request.substr(1);
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.erase(0, 1);
  const std::string line = "{\"v\":3,\"cap\":\"" + credential + "\"" + (rest.empty() || rest[0] == '}' ? "" : ",") +
                           rest + "\n";

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return 1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bus_call: connect");
    return 1;
  }
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[65536];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.empty()) return 1;
  answer = answer.substr(0, answer.find('\n'));
  std::printf("%s\n", answer.c_str());
  return 0;
}
