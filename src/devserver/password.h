// Account passwords at rest: salted scrypt hashes, never the password.
//
//   "scrypt$N$r$p$<salt, base64>$<hash, base64>"
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tw::devserver {

// A new hash of password with a fresh 16-byte salt.
Result<std::string> HashPassword(std::string_view password);

// True when password matches stored (a malformed stored hash matches
// nothing). The comparison takes the same time whatever the mismatch.
bool VerifyPassword(std::string_view password, std::string_view stored);

// count characters from the system's random source, drawn from alphabet.
std::string RandomText(size_t count, std::string_view alphabet);

}  // namespace tw::devserver
