#include "netstack/attempt.h"

#include <utility>

#include "netstack/admission.h"

namespace tw::netstack {

Attempt::Attempt(std::shared_ptr<Admission> admission, uint64_t key, std::string remote)
    : admission_(std::move(admission)), key_(key), remote_(std::move(remote)) {}

Attempt::~Attempt() { Drop(); }

void Attempt::Admit() {
  if (std::exchange(decided_, true)) return;
  admission_->Decide(key_, Admission::Decision::kAdmit);
}

void Attempt::Refuse() {
  if (std::exchange(decided_, true)) return;
  admission_->Decide(key_, Admission::Decision::kRefuse);
}

void Attempt::Drop() {
  if (std::exchange(decided_, true)) return;
  admission_->Decide(key_, Admission::Decision::kDrop);
}

}  // namespace tw::netstack
