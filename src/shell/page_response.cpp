#include "shell/page_response.h"

namespace tw::shell {

PageResponse RespondToPage(std::span<const File> files, std::string_view csp, std::string_view method,
                           std::string_view path) {
  PageResponse r;
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  r.headers.emplace_back("Cache-Control", "no-store");
  if (method != "GET") {
    r.status = 405;
    r.reason = "Method Not Allowed";
    r.headers.emplace_back("Allow", "GET");
    return r;
  }
  path = path.substr(0, path.find_first_of("?#"));
  if (path.starts_with('/')) path.remove_prefix(1);
  for (const File& f : files) {
    if (f.path == path) {
      r.reason = "OK";
      r.file = &f;
      r.headers.emplace_back("Content-Type", std::string(f.contentType));
      return r;
    }
  }
  r.status = 404;
  r.reason = "Not Found";
  return r;
}

}  // namespace tw::shell
