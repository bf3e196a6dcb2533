/*
 * Finds PEM blocks inside arbitrary text and writes new ones. NextPemBlock looks for a begin
 * marker at the start of a line and hands the text from there to ParseBlockAt, which either
 * returns a decoded block with the position after it or refuses it, in which case the search goes
 * on. The views point into the caller's text, which must stay alive during the scan.
 */
#include "auth/pem.h"

#include "common/base64.h"

#include <array>
#include <cstdint>

namespace tw::auth {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its line ending).
std::string_view TakeLine(std::string_view* s) {
  size_t nl = s->find('\n');
  // Without a line feed nl is npos, and substr then takes the whole remaining text as the last
  // line.
  std::string_view line = s->substr(0, nl);
  *s = nl == std::string_view::npos ? std::string_view() : s->substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Parses a block whose begin line starts at text[0]; nullopt when malformed.
std::optional<PemBlock> ParseBlockAt(std::string_view text, std::string_view* after) {
  std::string_view rest = text;
  std::string_view beginLine = TrimRight(TakeLine(&rest));
  // At least 11 + 5 = 16 characters are needed; a shorter line would make the label length below
  // wrap around.
  if (beginLine.size() < kBegin.size() + kDashes.size() ||
      beginLine.substr(beginLine.size() - kDashes.size()) != kDashes) {
    return std::nullopt;
  }
  PemBlock block;
  block.label = std::string(
      beginLine.substr(kBegin.size(), beginLine.size() - kBegin.size() - kDashes.size()));

  // Optional headers: "Name: value" lines, ended by an empty line.
  {
    std::string_view probe = rest;
    std::string_view line = TakeLine(&probe);
    // A colon cannot occur in base64, so it tells a header from the first body line. probe leaves
    // rest untouched when there are no headers.
    if (line.find(':') != std::string_view::npos) {
      block.hasHeaders = true;
      rest = probe;
      while (!rest.empty()) {
        std::string_view save = rest;
        std::string_view l = TakeLine(&rest);
        if (TrimRight(l).empty()) break;
        if (l.find(':') == std::string_view::npos) {
          // A line without a colon ends the headers even when the empty line is absent; it is put
          // back because it belongs to the body.
          rest = save;
          break;
        }
      }
    }
  }

  const std::string endLine = std::string(kEnd) + block.label + std::string(kDashes);
  size_t endPos;
  // An end line directly after the begin line or headers has no line feed ahead of it in rest, so
  // the search below would miss it. The body is then empty.
  if (rest.substr(0, endLine.size()) == endLine) {
    endPos = 0;
  } else {
    size_t p = rest.find("\n" + endLine);
    if (p == std::string_view::npos) return std::nullopt;
    endPos = p + 1;
  }
  std::string_view body = rest.substr(0, endPos);
  std::string_view tail = rest.substr(endPos + endLine.size());
  // The end line holds nothing else but white space.
  std::string_view endRest = tail;
  std::string_view restOfEnd = TakeLine(&endRest);
  for (char c : restOfEnd) {
    if (!IsSpace(c)) return std::nullopt;
  }

  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (!IsSpace(c)) compact.push_back(c);
  }
  auto decoded = Base64Decode(compact);
  if (!decoded) return std::nullopt;
  block.bytes = std::move(*decoded);
  *after = endRest;
  return block;
}

}  // namespace

std::optional<PemBlock> NextPemBlock(std::string_view* rest) {
  std::string_view s = *rest;
  while (true) {
    size_t pos;
    if (s.substr(0, kBegin.size()) == kBegin) {
      pos = 0;
    } else {
      // Requiring the line feed keeps a marker in the middle of a line from counting as a block.
      size_t p = s.find(std::string("\n") + std::string(kBegin));
      if (p == std::string_view::npos) {
        *rest = std::string_view();
        return std::nullopt;
      }
      pos = p + 1;
    }
    std::string_view after;
    if (auto block = ParseBlockAt(s.substr(pos), &after)) {
      *rest = after;
      return block;
    }
    // Malformed: look again after this begin marker.
    s = s.substr(pos + kBegin.size());
  }
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) { return NextPemBlock(&text); }

std::string EncodePem(std::string_view label, std::string_view bytes) {
  std::string b64 = Base64Encode(bytes);
  std::string out;
  // The markers take 32 characters besides the labels, which leaves room for the line feed of a
  // partial last line. For 100 base64 characters the body lines are 64 and 36 long.
  out.reserve(b64.size() + b64.size() / 64 + 2 * label.size() + 40);
  out.append("-----BEGIN ").append(label).append("-----\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64).push_back('\n');
  }
  out.append("-----END ").append(label).append("-----\n");
  return out;
}

}  // namespace tw::auth
