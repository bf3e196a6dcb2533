// Text in double quotes for messages, readable whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// s in double quotes, always one line of valid UTF-8: quotes and
// backslashes escaped, control characters as \a \b \f \n \r \t \v or \xNN
// (DEL too), and every byte that is not part of well-formed UTF-8 (lead
// bytes C0, C1 and F5-FF, cut sequences, overlong forms, surrogates, code
// points past U+10FFFF) as \xNN on its own; printable ASCII and valid
// UTF-8 sequences as they are. The one quoting rule for text from outside
// (the server, the page, files, the system) in errors and diagnostic lines.
std::string Quote(std::string_view s);

}  // namespace tw
