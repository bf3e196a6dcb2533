// The program's one writer of diagnostic lines: one line per call, ended by
// a line feed, each written whole (one lock, one write where the system
// allows) so that lines from different threads never interleave. Every line
// passes the printable-text rule on its way out (PrintableLine in
// printable_text.h), so no value in it can break the line or send terminal
// controls. Callers quote outside texts as usual (Quote, PrintableText).
#pragma once

#include <string_view>

namespace tw {

// A line on standard error.
void DiagLine(std::string_view line);

// A line on standard output: messages for the person who started the
// program (the development server's codes and ready line) and the WireGuard
// engine's own lines.
void OutputLine(std::string_view line);

}  // namespace tw
