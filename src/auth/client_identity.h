// A TLS client identity: the certificate chain to present and its key.
#pragma once

#include <vector>

#include "auth/ossl.h"

namespace tw::auth {

struct ClientIdentity {
  std::vector<X509Ptr> chain;  // leaf first, then the rest in file order
  EvpPkeyPtr key;              // belongs to chain[0]
};

}  // namespace tw::auth
