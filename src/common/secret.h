// Secret text (private keys in their text forms, and the settings texts
// that carry them) and the one way of wiping secrets, used from the
// configuration record's WireGuard key down to the WireGuard engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void WipeBytes(void* p, size_t n);

// Overwrites the whole of s's buffer (up to its capacity), then empties s.
void WipeString(std::string& s);

// Text that is wiped when it goes: every SecretText wipes its own buffer
// when it is destroyed, assigned over, or grows (Append never leaves a copy
// behind in freed memory), and a move wipes its source. A copy is a second
// SecretText that wipes itself in turn, so records holding one (the
// configuration's tunnel settings) stay ordinary copyable values.
//
// Made from a std::string, it takes that string's buffer when given an
// rvalue (and wipes what the moved-from string may still hold in place);
// an lvalue string stays its owner's to wipe.
class SecretText {
 public:
  SecretText() = default;
  // Implicit: records holding a SecretText are built from plain text.
  SecretText(std::string&& text);            // NOLINT(google-explicit-constructor)
  SecretText(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  SecretText(const char* text) : SecretText(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  SecretText(const SecretText& o) : text_(o.text_) {}
  SecretText& operator=(const SecretText& o);
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  ~SecretText() { WipeString(text_); }

  void Append(std::string_view more);
  // Wipes and empties.
  void clear() { WipeString(text_); }
  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }

  bool operator==(const SecretText& o) const { return text_ == o.text_; }
  bool operator==(std::string_view o) const { return view() == o; }
  bool operator==(const std::string& o) const { return text_ == o; }
  bool operator==(const char* o) const { return view() == o; }

 private:
  std::string text_;
};

}  // namespace tw
