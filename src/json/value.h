// The JSON document model: one Value type for null, booleans, numbers,
// strings, arrays and objects.
//
// - A number keeps its literal text exactly as it stood in the input (or as
//   Int() wrote it), so the reader of a record decides how strict to be
//   (see ParseInt64 in json/decode.h).
// - A string is UTF-8 in a std::string; it may hold U+0000.
// - An object keeps its members in document order, duplicates included, so a
//   record decoder can let a later duplicate win.
//
// Copying, assigning and destroying a Value never recurse: a value nested
// 10000 levels deep (the parser's limit) is copied and freed with loops, not
// with the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tw::json {

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object" (the words used in
// error texts).
std::string_view KindName(Kind k);

struct Member;

class Value {
 public:
  // null.
  Value() noexcept;
  static Value Null();
  static Value Bool(bool b);
  // A number with this literal text, written out unchanged; it must be a
  // valid JSON number (nothing checks it).
  static Value Number(std::string literal);
  // A number from a signed 64-bit integer, in decimal.
  static Value Int(std::int64_t n);
  static Value String(std::string s);
  static Value Array();   // empty array
  static Value Object();  // empty object

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsNumber() const { return kind_ == Kind::kNumber; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsArray() const { return kind_ == Kind::kArray; }
  bool IsObject() const { return kind_ == Kind::kObject; }

  // The boolean; false for anything but a true boolean.
  bool AsBool() const { return bool_; }
  // A string's contents or a number's literal text; empty otherwise.
  const std::string& Text() const { return text_; }

  // An array's elements (empty for other kinds).
  const std::vector<Value>& Items() const;
  std::vector<Value>& Items();
  // An object's members in document order (empty for other kinds).
  const std::vector<Member>& Members() const;
  std::vector<Member>& Members();

  // Appends to an array; returns the stored element.
  Value& Append(Value v);
  // Appends a member to an object (no check for an existing key); returns
  // the stored value.
  Value& Add(std::string key, Value v);

  // The value of the last member whose key equals key byte for byte, or
  // nullptr (also when this is not an object). For records use the field
  // matching of json/decode.h instead.
  const Value* Find(std::string_view key) const;

  void swap(Value& other) noexcept;

 private:
  // Elements and members live behind one pointer, allocated on first
  // need, which keeps a scalar Value small (48 bytes).
  struct Children;
  bool HasChildren() const;
  Children& Kids();

  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::unique_ptr<Children> kids_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace tw::json
