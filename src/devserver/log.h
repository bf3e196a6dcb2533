// The server's diagnostic lines: one line each on standard error, prefixed
// "tw-devserver: ". Messages for the operator (the first start's password,
// one-time codes, the ready line) go to standard output with Say.
// Thread-safe: each line is written whole.
#pragma once

#include <string_view>

namespace tw::devserver {

void Log(std::string_view line);
void Say(std::string_view line);

}  // namespace tw::devserver
