// R's random number state held for the draws of one engine call.
#pragma once

#include "support/r_services.h"

namespace trellbix {

// Takes R's random state when built and hands it back when destroyed, so the
// state goes back on every way out of a call, an interrupt or an input error
// included. release() hands it back early, where the draws of a call end
// before its last steps. Handing back never throws (PutRNGstate does not
// leave by a long jump), so the destructor is safe during an unwinding.
class RandomStateGuard {
 public:
  RandomStateGuard() { random_state_get(); }
  ~RandomStateGuard() { release(); }
  RandomStateGuard(const RandomStateGuard&) = delete;
  RandomStateGuard& operator=(const RandomStateGuard&) = delete;

  void release() {
    if (!held_) return;
    held_ = false;
    random_state_put();
  }

 private:
  bool held_ = true;
};

}  // namespace trellbix
