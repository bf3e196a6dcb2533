// Secret text (private keys in their text forms, and the settings texts
// that carry them) and the one way of wiping secrets, used from the
// tunnel's keys down to the WireGuard engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void WipeBytes(void* p, size_t n);

// Overwrites the whole of s's buffer (up to its capacity), then empties s.
void WipeString(std::string& s);

// Text that is wiped when it goes. Movable (the source is wiped), not
// copyable: every copy of a secret is one more to wipe. Appending never
// leaves a copy behind in freed memory.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { WipeString(text_); }

  void Append(std::string_view more);
  std::string_view view() const { return text_; }
  const char* data() const { return text_.data(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  bool operator==(std::string_view o) const { return view() == o; }

 private:
  std::string text_;
};

}  // namespace tw
