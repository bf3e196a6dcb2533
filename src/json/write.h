// The JSON writer: a json::Value to bytes.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace tw::json {

// Compact form: no whitespace at all.
std::string Write(const Value& v);

// Indented form: every array element and object member on a line of its
// own, indented by `indent` once per level of nesting, ": " between key and
// value, an empty array or object as [] or {} on one line, line ends as
// single line feeds, no line feed at the end.
std::string WriteIndented(const Value& v, std::string_view indent = "  ");

// Appends s as a JSON string literal, quotes included:
// - '"' and '\' escaped with a backslash;
// - control characters as \b \f \n \r \t, the others as \u00XX with
//   lower-case hex digits;
// - '<', '>', '&' as \u003c \u003e \u0026 (safe to embed in HTML);
// - U+2028 and U+2029 as \u2028 and \u2029;
// - each byte that is not part of valid UTF-8 as \ufffd;
// - everything else (DEL and valid non-ASCII included) as its bytes.
void AppendQuoted(std::string& out, std::string_view s);

// s as a JSON string literal of its own (AppendQuoted's rules).
std::string Quoted(std::string_view s);

}  // namespace tw::json
