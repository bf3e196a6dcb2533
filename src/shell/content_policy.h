// The content security policy the page is served with.
#pragma once

#include <span>
#include <string>

#include "shell/shell.h"

namespace tw::shell {

// "default-src 'self'", plus a style-src that also admits, by their SHA-256
// hashes, the inline <style> elements of index.html (the page's build puts
// its first styles there). Nothing else inline is admitted.
std::string ContentSecurityPolicy(std::span<const File> files);

}  // namespace tw::shell
