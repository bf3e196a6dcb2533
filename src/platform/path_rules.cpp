// The lexical path rules of both systems, as pure functions so that every
// build tests both.
#include "platform/path_rules.h"

#include <vector>

namespace tw::platform {

namespace {

// The elements of p from i on, split where is_sep says, cleaned: empty and
// "." elements go, ".." removes the element before it (kept at the start of
// a relative path, dropped at the root). Then joined by sep after root.
template <class IsSeparator>
std::string CleanElements(std::string_view p, std::size_t i, bool rooted, IsSeparator is_sep, char sep,
                          std::string out) {
  std::vector<std::string_view> parts;
  while (i < p.size()) {
    while (i < p.size() && is_sep(p[i])) ++i;
    std::size_t k = i;
    while (k < p.size() && !is_sep(p[k])) ++k;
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
  if (rooted) out += sep;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::vector<std::string> SplitList(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(sep, start);
    out.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string CleanPosixPath(std::string_view p) {
  return CleanElements(p, 0, !p.empty() && p[0] == '/', [](char c) { return c == '/'; }, '/', "");
}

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
  return CleanElements(p, i, rooted, IsSep, '\\', prefix);
}

}  // namespace tw::platform
