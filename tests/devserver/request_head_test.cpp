// The request head reader on its own: whatever pieces the head arrives in,
// reading it afresh after each piece (as the HTTPS side does) ends with the
// head and framing that reading it whole gives.
#include "devserver/request_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::devserver::CheckHead;
using tw::devserver::Framing;
using tw::devserver::Head;
using tw::devserver::ParseHead;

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

}  // namespace
