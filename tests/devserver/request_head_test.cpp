// The request head reader on its own: whatever pieces the head arrives in,
// reading it afresh after each piece (as the HTTPS side does) ends with the
// head and framing that reading it whole gives; and the HTTPS side's reading
// step (NextRequest) over a whole request, its body and a refusal.
#include "devserver/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::devserver::CheckHead;
using tw::devserver::Framing;
using tw::devserver::Head;
using tw::devserver::NextRequest;
using tw::devserver::ParseHead;
using tw::devserver::RequestRead;

struct Outcome {
  int status = 0;  // ParseHead's answer, or CheckHead's refusal
  Head head;
  Framing framing;
};

Outcome ReadWhole(const std::string& in) {
  Outcome o;
  o.status = ParseHead(in, &o.head);
  if (o.status == 200) {
    o.framing = CheckHead(o.head);
    o.status = o.framing.status;
  }
  return o;
}

// Every prefix in turn into the same Head, until the head is done.
Outcome ReadByteByByte(const std::string& in) {
  Outcome o;
  for (std::size_t n = 1; n <= in.size(); ++n) {
    o.status = ParseHead(std::string_view(in).substr(0, n), &o.head);
    if (o.status != 0) break;
  }
  if (o.status == 200) {
    o.framing = CheckHead(o.head);
    o.status = o.framing.status;
  }
  return o;
}

TEST(RequestHead, ReadInPiecesAsWhole) {
  struct Case {
    const char* what;
    std::string head;
    int status;
    std::size_t fields;
    std::size_t length;
  } cases[] = {
      {"get", "GET /drive/ HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, 1, 0},
      {"post with a body", "POST /api/v1/enroll HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\n", 200, 2, 12},
      {"line feeds alone", "GET / HTTP/1.1\nHost: a\nX-A:  b \n\n", 200, 2, 0},
      {"1.0 without a host", "GET / HTTP/1.0\r\n\r\n", 200, 0, 0},
      {"too large a body", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 65537\r\n\r\n", 413, 2, 65537},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, 2, 0},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 411, 2, 0},
      {"folded", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", 400, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome whole = ReadWhole(c.head);
    EXPECT_EQ(whole.status, c.status);
    EXPECT_EQ(whole.head.fields.size(), c.fields);
    if (whole.status == 200 || whole.status == 413) EXPECT_EQ(whole.framing.length, c.length);
    const Outcome pieces = ReadByteByByte(c.head);
    EXPECT_EQ(pieces.status, whole.status);
    EXPECT_EQ(pieces.head.method, whole.head.method);
    EXPECT_EQ(pieces.head.target, whole.head.target);
    EXPECT_EQ(pieces.head.fields, whole.head.fields);
    EXPECT_EQ(pieces.head.bytes, whole.head.bytes);
    EXPECT_EQ(pieces.framing.length, whole.framing.length);
  }
}

// NextRequest over in whole, and over every prefix of it in turn with the
// same RequestRead: the same state, status and length either way.
TEST(RequestHead, NextRequestWholeAndByteByByte) {
  using State = RequestRead::State;
  const std::string post = "POST /api/v1/enroll HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n";
  const std::string manyFields = "GET / HTTP/1.1\r\n" + [] {
    std::string f;
    for (int i = 0; i < 2000; i++) f += "X-F: 0123456789\r\n";
    return f;
  }();
  struct Case {
    const char* what;
    std::string in;
    State state;
    int status;
    bool headDone;
    std::size_t bytes;  // kComplete only
  } cases[] = {
      {"nothing yet", "", State::kMore, 0, false, 0},
      {"part of a head", "GET / HTTP/1.1\r\nHost: a\r\n", State::kMore, 0, false, 0},
      {"a get", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", State::kComplete, 0, true, 27},
      {"a head, its body to come", post + "ab", State::kMore, 0, true, 0},
      {"head and body", post + "abcde", State::kComplete, 0, true, post.size() + 5},
      {"the next request after it", post + "abcdeGET / HTTP/1.1\r\n", State::kComplete, 0, true, post.size() + 5},
      {"a refused line", "GET / HTTP/2\r\nHost: a\r\n\r\n", State::kRefused, 505, false, 0},
      {"a refused framing", "GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", State::kRefused,
       411, true, 0},
      {"too many fields", manyFields, State::kRefused, 431, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RequestRead whole;
    NextRequest(c.in, &whole);
    RequestRead pieces;
    for (std::size_t n = 0; n <= c.in.size(); ++n) NextRequest(std::string_view(c.in).substr(0, n), &pieces);
    for (const RequestRead* r : {&whole, &pieces}) {
      EXPECT_EQ(r->state, c.state);
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->headDone, c.headDone);
      if (c.state == State::kComplete) {
        EXPECT_EQ(r->bytes(), c.bytes);
      }
    }
    EXPECT_EQ(pieces.head.fields, whole.head.fields);
    // A refusal stays whatever comes after it.
    if (c.state == State::kRefused) {
      NextRequest(c.in + "\r\n\r\n", &whole);
      EXPECT_EQ(whole.state, State::kRefused);
      EXPECT_EQ(whole.status, c.status);
    }
  }
}

}  // namespace
