#include "drive/mount_commands.h"

#include <cctype>
#include <cstdio>

#include "common/ascii_case.h"
#include "common/quote.h"

namespace tw::drive {

std::vector<std::string> NetUseMountArgs(const Options& o) {
  return {"use", o.MountPoint.empty() ? "H:" : o.MountPoint, o.WebDAVURL, "/user:" + o.Username, o.Password,
          "/persistent:no"};
}

std::vector<std::string> NetUseDeleteArgs(const std::string& mount_point) {
  return {"use", mount_point, "/delete", "/yes"};
}

namespace {

// Percent-encodes everything but the characters a URI's user part may hold
// as they are (unreserved and sub-delimiters).
std::string EncodeUser(std::string_view user) {
  std::string out;
  for (unsigned char c : user) {
    if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // Three characters and the terminating NUL fill hex exactly; c is unsigned, so a byte of a
      // UTF-8 sequence gives two digits: "a b@c" becomes "a%20b%40c".
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

tw::Result<std::string> GvfsLocation(std::string_view url, std::string_view username) {
  struct Scheme {
    std::string_view from, to;
  };
  static constexpr Scheme kSchemes[] = {
      {"https://", "davs://"}, {"http://", "dav://"}, {"davs://", "davs://"}, {"dav://", "dav://"}};
  for (const auto& s : kSchemes) {
    if (!StartsWithNoCase(url, s.from)) continue;
    std::string_view rest = url.substr(s.from.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) break;
    std::string out(s.to);
    if (!username.empty() && authority.find('@') == std::string_view::npos) out += EncodeUser(username) + "@";
    out += rest;
    return out;
  }
  return tw::Fail("not a WebDAV address: " + tw::Quote(url));
}

std::vector<std::string> GioMountArgs(const std::string& location) { return {"mount", "--", location}; }

std::vector<std::string> GioUnmountArgs(const std::string& location) { return {"mount", "-u", "--", location}; }

std::string GioMountInput(const Options& o) { return o.Password + "\n"; }

std::string GioMessages(std::string_view output) {
  std::string out;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    // Trimming comes before the prefix test, so indentation or a carriage return does not hide a
    // message.
    auto line = TrimSpace(output.substr(start, end - start));
    if (line.starts_with("gio: ")) {
      if (!out.empty()) out += ' ';
      out += line;
    }
    start = end + 1;
  }
  return out.empty() ? std::string(TrimSpace(output)) : out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // Blank input must return here, since substr would throw on npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool MountOutputTolerated(std::string_view out) { return out.find("already") != std::string_view::npos; }

bool UnmountOutputTolerated(std::string_view out, bool gio) {
  if (out.find("not found") != std::string_view::npos || out.find("does not exist") != std::string_view::npos)
    return true;
  return gio && out.find("not mounted") != std::string_view::npos;
}

tw::Error CommandError(std::string_view context, const tw::Error& run_error, std::string_view out) {
  return tw::Error::WithCause(std::string(context) + ": " + run_error.Text() + " — " + std::string(out), run_error);
}

}  // namespace tw::drive
