// The head of an HTTP/1.1 request as the HTTPS side reads it: the request
// line and header fields off the start of what a connection has sent, then
// the framing that a strict server derives from them, and NextRequest, the
// step the HTTPS side takes on each read: whether what a connection has sent
// so far is a whole request yet. Pure functions of the bytes; they are called
// on each read until the head is complete, so they must give the same answer
// however the bytes arrived.
//
// Limits: the request line and each header line up to kMaxLine bytes, at
// most kMaxHeaderLines header lines, kMaxHeadBytes in all (414 for a longer
// request line, 431 otherwise); a body up to kMaxBody bytes (413 beyond);
// kMaxRequestsPerConnection requests on one connection (the last one's
// answer closes it).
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
inline constexpr int kMaxRequestsPerConnection = 100;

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

// Where reading one request stands: more bytes needed, the whole request
// in (head and body), or refused (answer with status, then close).
struct RequestRead {
  enum class State { kMore, kComplete, kRefused };
  State state = State::kMore;
  Head head;              // as far as it was read
  bool headDone = false;  // the head is complete and its framing was checked
  Framing framing;        // once headDone
  int status = 0;         // kRefused: the status; a refused framing when headDone
  // kComplete: the request's bytes at the start of what was read.
  std::size_t bytes() const { return head.bytes + framing.length; }
};

// Reads on from *r over in, the bytes the connection has sent since the
// request began (those an earlier call on *r saw, maybe more after them);
// each request starts from RequestRead(). The head is read afresh until it
// is complete, then only the body's length is awaited. A refusal stays.
void NextRequest(std::string_view in, RequestRead* r);

}  // namespace tw::devserver
