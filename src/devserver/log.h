// The server's lines: diagnostic lines on standard error, prefixed
// "tw-devserver: ", and messages for the operator (the first start's
// password, one-time codes, the ready line) on standard output with Say.
// Both go through the program's one line writer (common/diag.h); the whole
// message passes PrintableText first, so texts from outside in it (paths,
// methods, e-mail addresses, device names) need no quoting of their own:
// Clip bounds their length.
#pragma once

#include <string_view>

#include "common/printable_text.h"

namespace tw::devserver {

void Log(std::string_view line);
void Say(std::string_view line);

using tw::Clip;

}  // namespace tw::devserver
