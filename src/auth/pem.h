// PEM text (RFC 7468): finding blocks in arbitrary text and writing them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::auth {

struct PemBlock {
  std::string label;       // the text between "BEGIN " and the dashes
  bool hasHeaders = false;  // "Name: value" lines ahead of the body
  std::string bytes;       // the decoded body
};

// The next well-formed block in *rest; text ahead of it is skipped and a
// malformed block is passed over. *rest is left just after the block (empty
// when none is found).
std::optional<PemBlock> NextPemBlock(std::string_view* rest);

// The first well-formed block of the text, whatever its label.
std::optional<PemBlock> FirstPemBlock(std::string_view text);

// A block with this label: the base64 body in lines of 64 characters, every
// line ended by a single line feed, no headers.
std::string EncodePem(std::string_view label, std::string_view bytes);

}  // namespace tw::auth
