/*
 * Checks the text of an address in three steps, scheme, forbidden bytes, then host, and returns
 * the first objection as an error that quotes the address. Nothing is looked up or decoded.
 */
#include "shell/web_address.h"

#include <string>

#include "json/write.h"

namespace tw::shell {

namespace {

// Folds only s, so prefix must be given in lower case.
bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Error CheckWebAddress(std::string_view url) {
  auto refuse = [&](std::string_view why) {
    std::string text = "refusing to open ";
    json::AppendQuoted(text, url);
    text += ": ";
    text += why;
    return Error::New(std::move(text));
  };
  std::string_view rest;
  if (StartsWithFold(url, "https://")) {
    rest = url.substr(8);
  } else if (StartsWithFold(url, "http://")) {
    rest = url.substr(7);
  } else {
    return refuse("only http and https addresses are opened");
  }
  // As signed char, bytes from 0x80 up would be negative and refused as control characters.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return refuse("the address contains spaces or control characters");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty() || authority[0] == ':') return refuse("the address has no host");
  return {};
}

}  // namespace tw::shell
