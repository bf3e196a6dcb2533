#include "devserver/log.h"

#include "common/diag.h"

namespace tw::devserver {

void Log(std::string_view line) { DiagLine("tw-devserver: " + PrintableText(line)); }

void Say(std::string_view line) { OutputLine(PrintableText(line)); }

}  // namespace tw::devserver
