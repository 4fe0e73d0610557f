// Asking an agent program what it knows: run it once with one argument
// ("--help", "--version"), capture what it prints, remember the answer for
// that program file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel_runner::flag_probe {

// The body of one output-pipe reader: reads `fd` (or nothing when it is
// negative) to its end, repeating interrupted reads and stopping quietly at
// any other error, closes it and gives every byte read, up to `cap` bytes
// (the pipe is still drained past the cap so the program never blocks).
inline constexpr std::size_t kProbeCap = 1 << 20;
std::vector<char> probe_thread(int fd, std::size_t cap = kProbeCap);

// What the program printed for `arg`: standard output, a line feed, standard
// error, each decoded as UTF-8 with invalid bytes replaced; none when it would
// not start, printed nothing or did not end within 10 s. Cached per program
// file and argument; a failure is retried after 60 s. Blocks the caller.
std::optional<std::string> program_says(std::string_view program, std::string_view arg);

// Whether the program's "--help" text lists the flag as a whole word (split
// at white space and at , < = > [ ]).
bool program_knows(std::string_view program, std::string_view flag);

// Whether the words of a help text include the flag.
bool help_lists(std::string_view help, std::string_view flag);

// Whether an argument of a session's command stays: "--no-daemon" only when
// the program lists it (a warning is logged when it is dropped).
bool keep_known(std::string_view program, std::string_view arg);

// The arguments that stay, in order.
std::vector<std::string> keep_known_args(std::string_view program, const std::vector<std::string>& args);

}  // namespace ombrel_runner::flag_probe
