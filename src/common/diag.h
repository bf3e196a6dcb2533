// Diagnostic lines on standard error: one line per call, ended by a line
// feed, written with one write so that lines from different threads never
// interleave.
#pragma once

#include <string_view>

namespace tw {

void DiagLine(std::string_view line);

}  // namespace tw
