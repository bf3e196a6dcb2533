/*
 * Builds the Content-Security-Policy header value by scanning index.html for style elements and
 * hashing the text of each one, so that the browser accepts exactly those inline styles.
 */
#include "shell/content_policy.h"

#include <openssl/evp.h>

#include "common/base64.h"

namespace tw::shell {

namespace {

// Returns the raw digest bytes, not hex, because the policy needs them in Base64; an empty result
// means the digest failed.
std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace

std::string ContentSecurityPolicy(std::span<const File> files) {
  std::string policy = "default-src 'self'";
  std::string_view html;
  for (const File& f : files) {
    if (f.path == "index.html") html = f.data;
  }
  std::string hashes;
  std::size_t pos = 0;
  while ((pos = html.find("<style", pos)) != std::string_view::npos) {
    const std::size_t open_end = html.find('>', pos);
    if (open_end == std::string_view::npos) break;
    const std::size_t close = html.find("</style>", open_end);
    if (close == std::string_view::npos) break;
    // The browser hashes the exact text between the tags, so whitespace and line feeds must stay
    // in.
    const std::string digest = Sha256(html.substr(open_end + 1, close - open_end - 1));
    if (!digest.empty()) hashes += " 'sha256-" + Base64Encode(digest) + "'";
    pos = close;
  }
  // A style-src directive replaces default-src for styles, so 'self' has to be repeated or the
  // page's stylesheet files would be blocked.
  if (!hashes.empty()) policy += "; style-src 'self'" + hashes;
  return policy;
}

}  // namespace tw::shell
