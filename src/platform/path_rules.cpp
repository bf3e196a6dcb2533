// The lexical path rules of both systems, as pure functions so that every
// build tests both.
#include "platform/path_rules.h"

#include <vector>

namespace tw::platform {

std::string CleanPosixPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out = ".";
  return out;
}
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string CleanWindowsPath(std::string_view p) {
  std::string prefix;  // volume: "C:" or "\\server\share"
  std::size_t i = 0;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    prefix = std::string(p.substr(0, 2));
    i = 2;
  } else if (p.size() >= 2 && IsSep(p[0]) && IsSep(p[1])) {
    // UNC: \\server\share
    std::size_t j = 2;
    int parts = 0;
    while (j < p.size() && parts < 2) {
      std::size_t k = j;
      while (k < p.size() && !IsSep(p[k])) ++k;
      if (k == j) break;
      ++parts;
      j = k;
      if (parts < 2 && j < p.size()) ++j;
    }
    if (parts == 2) {
      prefix = "\\\\" + std::string(p.substr(2, j - 2));
      for (char& c : prefix) {
        if (c == '/') c = '\\';
      }
      i = j;
    }
  }
  const bool rooted = i < p.size() && IsSep(p[i]);
  std::vector<std::string_view> parts;
  while (i < p.size()) {
    while (i < p.size() && IsSep(p[i])) ++i;
    std::size_t k = i;
    while (k < p.size() && !IsSep(p[k])) ++k;
    const std::string_view part = p.substr(i, k - i);
    i = k;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}


}  // namespace tw::platform
