#include "devserver/request_head.h"

#include <algorithm>
#include <cctype>

#include "common/ascii_case.h"

namespace tw::devserver {

namespace {

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

int ParseHead(std::string_view in, Head* h) {
  // The head is read afresh from the first byte on every call: what an
  // earlier call on a shorter in left behind would count twice.
  *h = Head();
  size_t pos = 0;
  for (size_t lines = 0;; lines++) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string_view::npos ? in.size() : nl;
    if (end - pos > kMaxLine) return lines == 0 ? 414 : 431;
    if (end + 1 > kMaxHeadBytes) return lines == 0 ? 414 : 431;
    if (nl == std::string_view::npos) return 0;
    std::string_view line = in.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (lines == 0) {
      size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
      if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) return 400;
      h->method = line.substr(0, a);
      h->target = line.substr(a + 1, b - a - 1);
      h->version = line.substr(b + 1);
      if (h->method.empty() || !std::all_of(h->method.begin(), h->method.end(), IsTokenChar)) return 400;
      if (h->target.empty() || h->target[0] != '/') return 400;
      for (char c : h->target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 400;
      }
      if (!h->version.starts_with("HTTP/")) return 400;
      if (h->version != "HTTP/1.1" && h->version != "HTTP/1.0") return 505;
      continue;
    }
    if (line.empty()) {
      h->bytes = pos;
      return 200;
    }
    if (lines > kMaxHeaderLines) return 431;
    // Folded lines, space before the colon, empty names, controls: refused.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return 400;
    for (char c : value) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) return 400;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    h->fields.emplace_back(name, value);
  }
}

Framing CheckHead(const Head& h) {
  Framing f;
  int lengths = 0, hosts = 0;
  bool chunked = false;
  std::string_view length, connection;
  for (const auto& [name, value] : h.fields) {
    if (EqualNoCase(name, "Content-Length")) {
      lengths++;
      length = value;
    } else if (EqualNoCase(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (EqualNoCase(name, "Host")) {
      hosts++;
    } else if (EqualNoCase(name, "Connection")) {
      connection = value;
    } else if (EqualNoCase(name, "Expect")) {
      if (!EqualNoCase(value, "100-continue")) f.status = 417;
      f.expectContinue = true;
    }
  }
  f.close = h.version == "HTTP/1.0" || EqualNoCase(connection, "close");
  if (lengths > 1 || (lengths == 1 && chunked)) f.status = 400;
  else if (h.version == "HTTP/1.1" && hosts != 1) f.status = 400;
  else if (chunked) f.status = 411;
  else if (lengths == 1) {
    if (length.empty() || length.size() > 18 ||
        !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      f.status = 400;
    } else {
      f.length = std::stoull(std::string(length));
      if (f.length > kMaxBody) f.status = 413;
    }
  }
  return f;
}

void NextRequest(std::string_view in, RequestRead* r) {
  if (r->state == RequestRead::State::kRefused) return;
  auto refuse = [r](int status) {
    r->state = RequestRead::State::kRefused;
    r->status = status;
  };
  if (!r->headDone && !in.empty()) {
    int status = ParseHead(in, &r->head);
    if (status == 0 && in.size() >= kMaxHeadBytes) status = 431;
    if (status != 0 && status != 200) return refuse(status);
    if (status == 200) {
      r->headDone = true;
      r->framing = CheckHead(r->head);
      if (r->framing.status != 200) return refuse(r->framing.status);
    }
  }
  r->state = r->headDone && in.size() >= r->bytes() ? RequestRead::State::kComplete : RequestRead::State::kMore;
}

}  // namespace tw::devserver
