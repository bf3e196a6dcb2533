// The answer to one request for the page's files, the same on every system:
// a GET of an embedded file gets it with its content type, any other path
// 404 and no body, any other method 405; every answer carries the content
// security policy and is not to be cached.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace tw::shell {

struct PageResponse {
  int status = 200;
  std::string_view reason;      // "OK", "Not Found", "Method Not Allowed"
  const File* file = nullptr;   // the body; none for 404 and 405
  std::vector<std::pair<std::string, std::string>> headers;
};

// path: the request's path below the origin's root, with or without its
// leading slash; a query or fragment after it is ignored.
PageResponse RespondToPage(std::span<const File> files, std::string_view csp, std::string_view method,
                           std::string_view path);

}  // namespace tw::shell
