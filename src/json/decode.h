// Helpers for decoding JSON objects into records (structs with named
// fields), with the usual rules of the program's JSON records:
//
// - Each member of an object, in document order, is matched to a field:
//   the field whose JSON name equals the key byte for byte, otherwise the
//   first (in field order) whose name equals it ignoring letter case;
//   members that match no field are ignored. Assigning in document order
//   makes a later duplicate win.
// - null leaves a text, boolean, number or nested record as it is (a fresh
//   record therefore keeps its zero value); for a list or map it means
//   "absent".
// - Any other JSON type than the field's is an error, as is a number that
//   is not a plain integer for an integer field.
//
// The pattern for a record:
//
//   static constexpr std::string_view kNames[] = {"serverAddr", "username"};
//   for (const json::Member& m : v.Members()) {
//     tw::Error err;
//     switch (json::MatchField(m.key, kNames)) {
//       case 0: err = json::ReadString(m.value, "serverAddr", &rec.ServerAddr); break;
//       case 1: err = json::ReadString(m.value, "username", &rec.Username); break;
//       default: break;  // unknown member
//     }
//     if (err) return err;
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "json/value.h"

namespace tw::json {

// True when key equals the ASCII field name ignoring letter case. Besides
// ASCII letters, the two non-ASCII characters whose simple case folding
// reaches an ASCII letter also match: U+017F (long s) for 's' and U+212A
// (Kelvin sign) for 'k', so the result is that of full Unicode simple
// folding for ASCII names. Non-ASCII bytes in name must match exactly.
bool EqualFold(std::string_view key, std::string_view name);

// The index in names of the field that key maps to (exact match first,
// then EqualFold, each taking the first such field), or -1.
int MatchField(std::string_view key, std::span<const std::string_view> names);

// A number literal as a signed 64-bit integer when it is an optional minus
// and digits only and fits; nothing otherwise (1280.5, 1e3, 1E3, -0.0 and
// 9223372036854775808 give nothing).
std::optional<std::int64_t> ParseInt64(std::string_view literal);

// The type error text for a value of the wrong kind:
// "json: cannot decode <kind> into field <field> of type <type>", with the
// literal after "number" for numbers ("number 1280.5"); an empty field
// reads "into value of type <type>".
Error TypeError(const Value& v, std::string_view field, std::string_view type);

// Field readers: null leaves *out unchanged; the right kind stores the
// value; anything else is TypeError(v, field, "string" / "bool" / "int64").
Error ReadString(const Value& v, std::string_view field, std::string* out);
Error ReadBool(const Value& v, std::string_view field, bool* out);
Error ReadInt64(const Value& v, std::string_view field, std::int64_t* out);

}  // namespace tw::json
