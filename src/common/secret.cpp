#include "common/secret.h"

#include <algorithm>
#include <cstring>

namespace tw {

void WipeBytes(void* p, size_t n) {
  if (!p || !n) return;
  // The store goes through a volatile pointer, so it cannot be dropped as
  // dead; explicit_bzero does the same where it exists.
  explicit_bzero(p, n);
}

void WipeString(std::string& s) {
  WipeBytes(s.data(), s.capacity());
  s.clear();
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
