#include "common/secret.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tw {

void WipeBytes(void* p, size_t n) {
  if (!p || !n) return;
  // The stores go through a volatile pointer, so they cannot be dropped as
  // dead (what explicit_bzero does, on every system).
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void WipeString(std::string& s) {
  WipeBytes(s.data(), s.capacity());
  s.clear();
}

SecretText::SecretText(std::string&& text) : text_(std::move(text)) {
  // A short text lived inside the string's own object, where the move
  // leaves its bytes: wipe them there too.
  WipeString(text);
}

SecretText& SecretText::operator=(const SecretText& o) {
  if (this != &o) {
    WipeString(text_);
    text_.assign(o.text_);  // a new buffer, if one is needed, replaces a wiped one
  }
  return *this;
}

SecretText::SecretText(SecretText&& o) noexcept {
  text_.swap(o.text_);
  WipeString(o.text_);
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    WipeString(text_);
    text_.swap(o.text_);
    WipeString(o.text_);
  }
  return *this;
}

void SecretText::Append(std::string_view more) {
  if (text_.size() + more.size() > text_.capacity()) {
    // Grow into a new buffer ourselves, wiping the old one.
    std::string bigger;
    bigger.reserve(std::max(2 * text_.capacity(), text_.size() + more.size()));
    bigger.append(text_);
    WipeString(text_);
    text_.swap(bigger);
  }
  text_.append(more);
}

}  // namespace tw
