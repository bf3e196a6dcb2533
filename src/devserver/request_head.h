// The head of an HTTP/1.1 request as the HTTPS side reads it: the request
// line and header fields off the start of what a connection has sent, then
// the framing that a strict server derives from them. Pure functions of
// the bytes; the HTTPS side calls them on each read until the head is
// complete, so they must give the same answer however the bytes arrived.
//
// Limits: the request line and each header line up to kMaxLine bytes, at
// most kMaxHeaderLines header lines, kMaxHeadBytes in all (414 for a longer
// request line, 431 otherwise); a body up to kMaxBody bytes (413 beyond).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::devserver {

inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr std::size_t kMaxLine = 8 * 1024;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;

// The head of a request: its line and header fields, as read.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t bytes = 0;  // the head's length, blank line included
};

// Reads a request head from the start of in into *h (whatever *h held is
// dropped). Answers 0 while more bytes are needed, 200 when the head is
// complete, else the status to refuse it with.
int ParseHead(std::string_view in, Head* h);

// What a complete head asks for, checked as a strict server does.
struct Framing {
  int status = 200;     // else: refuse with it
  std::size_t length = 0;    // the body's bytes
  bool close = false;   // no further request on this connection
  bool expectContinue = false;
};

Framing CheckHead(const Head& h);

}  // namespace tw::devserver
