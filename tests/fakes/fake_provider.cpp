// A stand-in for a provider program. It reads its standard input to the end
// and writes it to the file named by its first argument (when not "-"),
// then acts by its second argument:
//   ok            exits 0
//   exit:N        exits with status N
//   err:N:TEXT    writes TEXT (with "\n" read as a line feed) to standard
//                 error and exits with status N
//   signal        ends itself with SIGKILL
//   hang          never ends
//   deaf          exits 0 without reading its input
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  const std::string out = argv[1];
  const std::string mode = argv[2];
  if (mode == "deaf") return 0;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (out != "-") {
    std::ofstream file(out + ".tmp", std::ios::binary);
    file << input;
    file.close();
    std::rename((out + ".tmp").c_str(), out.c_str());
  }
  if (mode == "ok") return 0;
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("err:", 0) == 0) {
    const auto colon = mode.find(':', 4);
    const int code = std::atoi(mode.substr(4, colon - 4).c_str());
    const std::string raw = colon == std::string::npos ? std::string() : mode.substr(colon + 1);
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        text.push_back('\n');
        ++i;
      } else {
        text.push_back(raw[i]);
      }
    }
    std::cerr << text;
    std::cerr.flush();
    return code;
  }
  if (mode == "signal") ::kill(::getpid(), SIGKILL);
  if (mode == "hang") {
    for (;;) ::pause();
  }
  return 65;
}
