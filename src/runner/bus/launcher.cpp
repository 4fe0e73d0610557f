/*
 * Decides how a found program is started and estimates whether its arguments fit. resolve_launch
 * reads a batch file once and keeps its text in the launch; if the text is exactly npm's shim, it
 * tries to replace the batch file by node and the script. For a launch that stays a batch, over_by
 * measures the command and the file's lines that use the arguments. That measuring is recursive:
 * line_len asks variable_len for a variable, which uses set_value_len on the SET lines, which
 * calls line_len on the value.
 */
#include "runner/bus/launcher.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.hpp"
#include "runner/launch/cli.hpp"

namespace ombrel_runner::bus::launcher {

namespace {

namespace fs = std::filesystem;
using ombrel_config_common::decode_utf8;

// Length assumed where a value cannot be worked out.
constexpr std::uint64_t kUnknownLen = 260;
// Ends the recursion for variables defined through themselves, such as the shim's own PATHEXT
// line.
constexpr unsigned kMaxDepth = 4;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only; other bytes must match exactly.
bool equal_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The last component of a path when it is a plain name.
std::optional<std::string_view> last_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

bool has_extension(std::string_view path, std::string_view a, std::string_view b) {
  const auto name = last_name(path);
  if (!name) return false;
  const auto dot = name->find_last_of('.');
  // A name such as ".cmd" has no extension, since its only dot comes first.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name->substr(dot + 1);
  if (ext.size() != 3 || !ombrel_config_common::is_utf8(ext)) return false;
  return equal_ci(ext, a) || (!b.empty() && equal_ci(ext, b));
}

// The folder of a path: everything before its last component; none for a
// path without a last component.
std::optional<std::string> folder_of(std::string_view path) {
  const fs::path p{std::string(path)};
  if (!p.has_filename()) return std::nullopt;
  return p.parent_path().string();
}

// The views point into the text, which must outlive them. A carriage return before the line break
// is cut off, and text ending in a line break yields a last empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Splits at both kinds of slash and keeps empty pieces, so "a//b" gives "a", "" and "b" and
// npm_script can refuse it.
std::vector<std::string_view> pieces(std::string_view rel) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto sep = rel.find_first_of("\\/", start);
    out.push_back(rel.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

// The argument must not be empty, as its last character is read first; bat_arg_len handles the
// empty case before calling. A space forces quotes, while a letter such as "é" does not.
bool needs_quotes(std::string_view arg) {
  if (arg.back() == '\\') return true;
  for (std::size_t i = 0; i < arg.size();) {
    const auto ch = decode_utf8(arg, i);
    const char32_t c = ch.code_point;
    if (c < 0x80) {
      const char a = static_cast<char>(c);
      if (!is_letter(a) && !is_digit(a) && std::string_view("#$*+-./:?@\\_").find(a) == std::string_view::npos)
        return true;
    }
    if (c >= 0x7F && c <= 0x9F) return true;
    i += ch.length;
  }
  return false;
}

// Takes the longest value from all SET lines for the name, without working out which branch would
// run. In the shim with a folder length of 20, _prog is either 20 + 9 or 4 units, so 29 counts.
// The environment is asked only when no line sets the name.
std::uint64_t variable_len(std::string_view name, std::string_view text, std::uint64_t folder_len, unsigned depth) {
  if (depth > kMaxDepth) return kUnknownLen;
  std::optional<std::uint64_t> longest;
  for (const auto line : lines_of(text)) {
    if (const auto n = set_value_len(name, text, folder_len, depth, line)) longest = std::max(longest.value_or(0), *n);
  }
  if (longest) return *longest;
  const char* value = std::getenv(std::string(name).c_str());
  if (!value || !ombrel_config_common::is_utf8(value)) return kUnknownLen;
  return utf16_len(value);
}

}  // namespace

const std::string_view kShimTemplate =
    "@ECHO off\nGOTO start\n:find_dp0\nSET dp0=%~dp0\nEXIT /b\n:start\nSETLOCAL\nCALL :find_dp0\n\n"
    "IF EXIST \"%dp0%\\node.exe\" (\n  SET \"_prog=%dp0%\\node.exe\"\n) ELSE (\n  SET \"_prog=node\"\n"
    "  SET PATHEXT=%PATHEXT:;.JS;=;%\n)\n\n";
const std::string_view kShimStart = "endLocal & goto #_undefined_# 2>NUL || title %COMSPEC% & \"%_prog%\"  \"%dp0%\\";
const std::string_view kShimEnd = "\" %*";

bool is_batch(std::string_view path) { return has_extension(path, "bat", "cmd"); }
bool is_exe(std::string_view path) { return has_extension(path, "exe", ""); }

// Accepts the text only if it is the shim throughout, with LF or CRLF line ends, and returns what
// stands between the fixed start and end of the last line, such as "pkg\cli.js".
std::optional<std::string> npm_script(std::string_view text) {
  std::string crlf;
  for (const char c : kShimTemplate) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string_view rest;
  if (text.starts_with(kShimTemplate)) {
    rest = text.substr(kShimTemplate.size());
  } else if (text.starts_with(crlf)) {
    rest = text.substr(crlf.size());
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  // The size test comes first: it keeps start and end from overlapping, so the length subtracted
  // below cannot wrap.
  if (rest.size() < kShimStart.size() + kShimEnd.size() || !rest.starts_with(kShimStart) || !rest.ends_with(kShimEnd))
    return std::nullopt;
  const std::string_view rel = rest.substr(kShimStart.size(), rest.size() - kShimStart.size() - kShimEnd.size());
  if (rel.empty()) return std::nullopt;
  for (std::size_t i = 0; i < rel.size();) {
    const auto ch = decode_utf8(rel, i);
    const char32_t c = ch.code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    // These characters have a meaning of their own in a batch line, so the text could not be taken
    // as a literal path.
    if (c < 0x80 && std::string_view("\"%&:<>^|").find(static_cast<char>(c)) != std::string_view::npos)
      return std::nullopt;
    i += ch.length;
  }
  // An empty first piece also rules out a path starting with a slash, and without ".." the script
  // path never steps up from the shim's folder.
  for (const auto piece : pieces(rel))
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
  return std::string(rel);
}

Launch resolve_launch(const std::string& found) {
  if (!is_batch(found)) return Direct{found};
  std::string text;
  {
    std::ifstream in(found, std::ios::binary);
    std::ostringstream all;
    if (in) all << in.rdbuf();
    // Unreadable or non-UTF-8 files leave the text empty, which npm_script refuses, so they end as
    // a batch launch.
    if (in && ombrel_config_common::is_utf8(all.str())) text = all.str();
  }
  const auto rel = npm_script(text);
  const auto folder = folder_of(found);
  if (!rel || !folder) return Batch{found, std::move(text)};
  fs::path script(*folder);
  for (const auto piece : pieces(*rel)) script /= std::string(piece);
  std::optional<std::string> node;
  std::error_code ec;
  // Looks beside the file first, as the shim does, and then on the path, where only an .exe is
  // accepted.
  const fs::path beside = fs::path(*folder) / "node.exe";
  if (fs::is_regular_file(beside, ec)) {
    node = beside.string();
  } else if (auto on_path = cli::resolve_program("node"); on_path && is_exe(*on_path)) {
    node = std::move(on_path);
  }
  // Both node and the script must exist; otherwise the batch file itself is used.
  if (node && fs::is_regular_file(script, ec)) return Node{*node, script.string()};
  return Batch{found, std::move(text)};
}

std::uint64_t utf16_len(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = decode_utf8(text, i);
    n += ch.code_point > 0xFFFF ? 2 : 1;
    i += ch.length;
  }
  return n;
}

// Computes the length of the argument once quoted and escaped, without building it. percent_cost
// is what one percent sign adds: "50%" takes 12 units at a cost of 8 and 5 at a cost of 1, quotes
// included.
std::uint64_t bat_arg_len(std::string_view arg, std::uint64_t percent_cost) {
  if (arg.empty()) return 2;
  const bool quoted = needs_quotes(arg);
  std::uint64_t n = quoted ? 2 : 0;
  std::uint64_t backslashes = 0;
  for (std::size_t i = 0; i < arg.size();) {
    const auto ch = decode_utf8(arg, i);
    const char32_t c = ch.code_point;
    if (c == '\\') {
      n += 1;
      ++backslashes;
    } else if (c == '"') {
      // Backslashes right before a quote are doubled and the quote itself takes two units, so a\"b
      // comes to 8 with its outer quotes.
      n += backslashes + 2;
      backslashes = 0;
    } else if (c == '%') {
      n += percent_cost;
      backslashes = 0;
    } else {
      n += c > 0xFFFF ? 2 : 1;
      backslashes = 0;
    }
    i += ch.length;
  }
  if (quoted) n += backslashes;
  return n;
}

// Arguments add nothing to the sum and only set the flag; over_by adds their length. With a folder
// length of 20, the line node "%~dp0x.js" %* gives 6 + 20 + 6 = 32 and true.
std::pair<std::uint64_t, bool> line_len(std::string_view line, std::string_view text, std::uint64_t folder_len,
                                        unsigned depth) {
  std::uint64_t sum = 0;
  bool uses = false;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto p = line.find('%', i);
    if (p == std::string_view::npos) {
      sum += utf16_len(line.substr(i));
      break;
    }
    sum += utf16_len(line.substr(i, p - i));
    if (p + 1 == line.size()) {
      sum += 1;
      break;
    }
    const char c = line[p + 1];
    if (c == '%') {
      sum += 1;
      i = p + 2;
    } else if (c == '*' || (c >= '1' && c <= '9')) {
      uses = true;
      i = p + 2;
    } else if (c == '~') {
      std::size_t j = p + 2;
      while (j < line.size() && is_letter(line[j])) ++j;
      const char d = j < line.size() ? line[j] : '\0';
      if (j < line.size() && (d == '*' || (d >= '1' && d <= '9'))) {
        uses = true;
        i = j + 1;
      } else if (j < line.size() && d == '0') {
        sum += equal_ci(line.substr(p + 2, j - p - 2), "dp") ? folder_len : kUnknownLen;
        i = j + 1;
      } else {
        // No parameter follows the tilde, so the percent sign counts as plain text and scanning
        // resumes right after it.
        sum += 1;
        i = p + 1;
      }
    } else {
      const auto q = line.find('%', p + 1);
      if (q == std::string_view::npos) {
        sum += utf16_len(line.substr(p));
        break;
      }
      std::string_view name = line.substr(p + 1, q - p - 1);
      // A replacement after the colon is ignored, and the variable's whole value is counted.
      if (const auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
      sum += variable_len(name, text, folder_len, depth);
      i = q + 1;
    }
  }
  return {sum, uses};
}

// Gives none unless the line sets this very name, ignoring case, indentation, leading @ signs and
// quotes around the assignment: @SET "X=abc" gives 3 for x. The value is measured one level
// deeper, which is what makes the depth limit take effect.
std::optional<std::uint64_t> set_value_len(std::string_view name, std::string_view text, std::uint64_t folder_len,
                                           unsigned depth, std::string_view line) {
  std::string_view rest = line;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);
  if (rest.size() < 4 || !equal_ci(rest.substr(0, 4), "set ")) return std::nullopt;
  rest = ombrel_config_common::trim(rest.substr(4));
  if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
  const auto eq = rest.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  if (!equal_ci(rest.substr(0, eq), name)) return std::nullopt;
  return line_len(rest.substr(eq + 1), text, folder_len, depth + 1).first;
}

// Checks two lengths and takes the larger: the starting command, and the longest line of the file
// once the arguments are put in. For "queue" and "hi" the arguments add 6 + 3 to the command, and
// 5 + 2 plus one separator to a line.
std::uint64_t over_by(const Launch& launch, const std::vector<std::string>& args) {
  const auto* batch = std::get_if<Batch>(&launch);
  if (!batch) return 0;
  std::uint64_t command = 31 + utf16_len(batch->path);
  std::uint64_t arg_text = args.empty() ? 0 : args.size() - 1;
  for (const auto& a : args) {
    command += 1 + bat_arg_len(a, 8);
    arg_text += bat_arg_len(a, 1);
  }
  const auto folder = folder_of(batch->path);
  // The extra unit is the backslash that %~dp0 ends with.
  const std::uint64_t folder_len = folder ? 1 + utf16_len(*folder) : 0;
  std::uint64_t longest = 0;
  for (const auto line : lines_of(batch->text)) {
    const auto [len, uses] = line_len(line, batch->text, folder_len, 0);
    if (uses) longest = std::max(longest, len + arg_text);
  }
  const std::uint64_t total = std::max(command, longest);
  // A total of 8200 is 9 over, and exactly 8191 still fits.
  return total > kBudget ? total - kBudget : 0;
}

std::pair<std::string, std::vector<std::string>> command_of(const Launch& launch) {
  if (const auto* d = std::get_if<Direct>(&launch)) return {d->path, {}};
  // The script has to come before the caller's own arguments, so it is returned as a leading one.
  if (const auto* n = std::get_if<Node>(&launch)) return {n->node, {n->script}};
  return {std::get<Batch>(launch).path, {}};
}

}  // namespace ombrel_runner::bus::launcher
