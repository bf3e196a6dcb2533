// The printable-text rule for text from outside (paths, request methods,
// e-mail addresses, device names, system messages) in diagnostic lines: such
// a text can neither break a line nor send terminal controls. Control
// characters (C0, DEL, C1), line and paragraph separators, direction marks,
// overrides and isolates, the byte order mark and bytes that are not UTF-8
// are written as escapes (\x1b, \u{2028}); everything else as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw {

// text under the rule, a backslash written as \\ so that the escapes stay
// unambiguous: for a value from outside set into a line without quotes.
std::string PrintableText(std::string_view text);

// A whole line under the rule, its backslashes as they are: the values in it
// that needed it have escaped theirs already (Quote, PrintableText). What
// DiagLine applies to every line; applying it twice changes nothing.
std::string PrintableLine(std::string_view line);

// At most maxBytes of text, cut at a character boundary, "..." marking a
// cut: for outside texts of any length in a line.
std::string Clip(std::string_view text, size_t maxBytes = 100);

}  // namespace tw
