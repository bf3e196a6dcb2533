/*
 * Builds a command line by quoting each argument and joining the results with spaces, counting
 * backslashes in a row because they matter only before a quote.
 */
#include "platform/windows_command_line.h"

namespace tw::platform {

std::string WindowsQuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  bool space = arg.find_first_of(" \t") != std::string_view::npos;
  bool special = arg.find_first_of("\"\\") != std::string_view::npos;
  if (!space && !special) return std::string(arg);
  std::string out;
  if (space) out += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
    } else if (c == '"') {
      // For one backslash and a quote, slashes is 1: two more are added, giving three backslashes
      // before the quote.
      out.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (space) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string WindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) out += ' ';
    out += WindowsQuoteArg(argv[i]);
  }
  return out;
}

}  // namespace tw::platform
