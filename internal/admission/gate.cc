/*
 * Settles a request's tickets together and runs its checks in order; the list is emptied on
 * settling, so the destructor's later refund finds nothing to do.
 */
#include "internal/admission/gate.h"

namespace orvane::admission {

void Tickets::Refund() {
  for (const auto& t : held_) t->Refund();
  held_.clear();
}

void Tickets::End(std::optional<Usage> used) {
  for (const auto& t : held_) t->End(used);
  held_.clear();
}

std::optional<Refusal> Gate::Run(Intake& in, Tickets& tickets) const {
  for (const auto& check : checks_) {
    if (std::optional<Refusal> refusal = check->Admit(in, tickets)) {
      tickets.Refund();
      return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace orvane::admission
