// The JSON reader: strict RFC 8259 text into a json::Value.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/error.h"
#include "json/value.h"

namespace tw::json {

// Deepest nesting of arrays and objects that Parse accepts; one level more
// is an error ("exceeded max depth").
inline constexpr std::size_t kMaxDepth = 10000;

enum class ParseMode {
  // The whole input is one value with only whitespace around it (files).
  kWhole,
  // Only the first value is read; whatever follows it is not looked at
  // (answers read from a stream).
  kFirstValue,
};

// Parses input. Rules:
// - strict RFC 8259: no comments, no trailing commas, no leading zeros, no
//   byte-order mark (it is an invalid character), empty input is an error;
// - nesting deeper than kMaxDepth is an error; parsing never recurses;
// - in strings, \uXXXX escapes are decoded, surrogate pairs combined and a
//   lone surrogate becomes U+FFFD; a byte that is not part of valid UTF-8
//   becomes U+FFFD (one per bad byte); \u0000 gives a NUL byte;
// - numbers keep their literal text.
// Error texts: "unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value", "invalid character 'x' after array
// element", "exceeded max depth", and the like.
Result<Value> Parse(std::string_view input, ParseMode mode = ParseMode::kWhole);

// The character as error texts show it: 'x', '\n', '\x01', 'ï' for 0xEF.
std::string QuoteChar(unsigned char c);

}  // namespace tw::json
