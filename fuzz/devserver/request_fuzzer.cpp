// Feeds arbitrary bytes to the development server's request reading, as a
// connection delivers them: the same bytes once in one piece and once in
// the pieces that the first byte picks, each piece followed by the
// server's own reading step on it (NextRequest: the head afresh until it is
// complete, then the body by its length), then the next request on the
// connection. Nothing may crash, hang or leak, and:
// - the requests and the refusal read from the pieces are those read from
//   the whole;
// - a refusal is one of the statuses the server answers with, and ends the
//   connection;
// - an accepted request's framing is consistent: one Host on HTTP/1.1, no
//   Transfer-Encoding, a body as long as its one Content-Length says (none
//   without it) and within the bound, a head within its bounds whose line
//   and fields are as a strict reader takes them;
// - an accepted request written out again reads back as the same request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/request_head.h"

using tw::devserver::Framing;
using tw::devserver::Head;
using tw::devserver::NextRequest;
using tw::devserver::RequestRead;

namespace {

// What one connection's bytes were read as.
struct Request {
  Head head;
  Framing framing;
  std::string body;
  bool operator==(const Request& o) const {
    return head.method == o.head.method && head.target == o.head.target && head.version == o.head.version &&
           head.fields == o.head.fields && head.bytes == o.head.bytes && framing.length == o.framing.length &&
           framing.close == o.framing.close && framing.expectContinue == o.framing.expectContinue && body == o.body;
  }
};

struct Reading {
  std::vector<Request> requests;
  int refusal = 0;  // the status the connection was refused with, else 0
  bool operator==(const Reading& o) const { return requests == o.requests && refusal == o.refusal; }
};

// The HTTPS side's reading of one connection, piece by piece; stops at a
// refusal or at the request after which the connection closes.
Reading Read(const std::vector<std::string_view>& pieces) {
  Reading r;
  std::string in;
  RequestRead q;
  for (std::string_view piece : pieces) {
    in.append(piece);
    for (;;) {
      NextRequest(in, &q);
      if (q.state == RequestRead::State::kRefused) {
        r.refusal = q.status;
        return r;
      }
      if (q.state == RequestRead::State::kMore) break;
      r.requests.push_back({q.head, q.framing, in.substr(q.head.bytes, q.framing.length)});
      in.erase(0, q.bytes());
      if (q.framing.close || static_cast<int>(r.requests.size()) >= tw::devserver::kMaxRequestsPerConnection) {
        return r;
      }
      q = RequestRead();
    }
  }
  return r;
}

// The value of a Content-Length that was taken (digits only, 18 at most).
std::uint64_t DigitsValue(std::string_view s) {
  if (s.empty() || s.size() > 18) std::abort();
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') std::abort();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

void CheckFraming(const Request& q, std::string_view headText) {
  const Head& h = q.head;
  if (h.bytes != headText.size() || h.bytes > tw::devserver::kMaxHeadBytes) std::abort();
  if (!headText.ends_with("\n\n") && !headText.ends_with("\n\r\n")) std::abort();
  if (!IsToken(h.method) || h.target.empty() || h.target[0] != '/') std::abort();
  for (char c : h.target) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) std::abort();
  }
  if (h.version != "HTTP/1.1" && h.version != "HTTP/1.0") std::abort();
  if (h.fields.size() > tw::devserver::kMaxHeaderLines) std::abort();
  int hosts = 0, lengths = 0;
  std::string_view length;
  for (const auto& [name, value] : h.fields) {
    if (!IsToken(name)) std::abort();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (!value.empty() && (blank(value.front()) || blank(value.back()))) std::abort();
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) std::abort();
    }
    if (EqualNoCase(name, "Transfer-Encoding")) std::abort();
    if (EqualNoCase(name, "Host")) hosts++;
    if (EqualNoCase(name, "Content-Length")) {
      lengths++;
      length = value;
    }
  }
  if (h.version == "HTTP/1.1" && hosts != 1) std::abort();
  if (lengths > 1) std::abort();
  if (q.body.size() != q.framing.length || q.framing.length > tw::devserver::kMaxBody) std::abort();
  if (lengths == 0 ? q.framing.length != 0 : DigitsValue(length) != q.framing.length) std::abort();
}

// A request as a client would write it, line ends as single line feeds
// and no space after the colons, so that it is no longer than it came.
std::string Write(const Request& q) {
  std::string out = q.head.method + " " + q.head.target + " " + q.head.version + "\n";
  for (const auto& [name, value] : q.head.fields) out += name + ":" + value + "\n";
  return out + "\n" + q.body;
}

// The pieces the first byte picks: from 0xf0 on, one line at a time (each
// ending at a line feed); below, cuts at 1 to 8 pseudo-random places. Few
// pieces, as the head is read afresh after each.
std::vector<std::string_view> Pieces(std::uint8_t pick, std::string_view in) {
  std::vector<std::size_t> cuts;
  if (pick >= 0xf0) {
    std::size_t nl = in.find('\n');
    for (; nl != std::string_view::npos && cuts.size() < 256; nl = in.find('\n', nl + 1)) cuts.push_back(nl + 1);
  } else {
    std::uint32_t x = 0x9e3779b9u ^ pick;
    for (int i = 0; i <= (pick & 7); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      cuts.push_back(x % (in.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());
  }
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (cut <= at) continue;
    out.push_back(in.substr(at, cut - at));
    at = cut;
  }
  out.push_back(in.substr(at));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Reading whole = Read({in});
  if (whole.refusal != 0) {
    static constexpr int kRefusals[] = {400, 411, 413, 414, 417, 431, 505};
    if (std::find(std::begin(kRefusals), std::end(kRefusals), whole.refusal) == std::end(kRefusals)) std::abort();
  }
  if (!(Read(Pieces(data[0], in)) == whole)) std::abort();

  std::string_view rest = in;
  for (const Request& q : whole.requests) {
    CheckFraming(q, rest.substr(0, q.head.bytes));
    rest.remove_prefix(q.head.bytes + q.framing.length);
    const std::string again = Write(q);
    const Reading back = Read({again});
    if (back.refusal != 0 || back.requests.size() != 1) std::abort();
    Request want = q;
    want.head.bytes = again.size() - q.body.size();
    if (!(back.requests[0] == want)) std::abort();
  }
  return 0;
}
