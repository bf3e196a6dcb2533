// The server's diagnostic lines: one line each on standard error, prefixed
// "tw-devserver: ". Messages for the operator (the first start's password,
// one-time codes, the ready line) go to standard output with Say.
//
// Every line passes one printable-text rule on its way out (PrintableLine),
// so texts from outside (paths, methods, e-mail addresses, device names)
// can neither break a line nor send terminal controls: control characters
// (C0, DEL, C1), line and paragraph separators, direction overrides and
// bytes that are not UTF-8 are written as escapes (\x1b, \u{2028}), and a
// backslash as \\.
// Thread-safe: each line is written whole.
#pragma once

#include <string>
#include <string_view>

namespace tw::devserver {

void Log(std::string_view line);
void Say(std::string_view line);

// The rule every line passes (exposed for tests of the rule itself).
std::string PrintableLine(std::string_view line);

// At most maxBytes of text, cut at a character boundary, "..." marking a
// cut: for outside texts of any length in a log line.
std::string Clip(std::string_view text, size_t maxBytes = 100);

}  // namespace tw::devserver
