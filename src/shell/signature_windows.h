// The Authenticode check of a downloaded program before it runs.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tw::shell {

// No error when the file carries a valid Authenticode signature that the
// system trusts (chain to a trusted root, revocation checked for the whole
// chain, the file's hash intact) and whose signer's name is `signer`;
// otherwise an error saying why.
Error VerifySignedBy(const std::wstring& path, std::wstring_view signer);

}  // namespace tw::shell
