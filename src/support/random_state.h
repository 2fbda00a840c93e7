// R's random number state held for the draws of one engine call.
#pragma once

#include <exception>

#include "support/r_services.h"

namespace trellbix {

// Takes R's random state when built and hands it back when the scope it
// guards ends normally, or earlier by release() where the draws of a call end
// before its last steps. A call that leaves by an exception (an input error
// or a user interrupt) hands nothing back: R's stored state stays the one the
// call began from, as with any R function interrupted before it stores its
// draws, and no R function is called while R's condition unwinds the native
// frames.
class RandomStateGuard {
 public:
  RandomStateGuard() : exceptions_(std::uncaught_exceptions()) {
    random_state_get();
  }
  ~RandomStateGuard() {
    if (std::uncaught_exceptions() == exceptions_) release();
  }
  RandomStateGuard(const RandomStateGuard&) = delete;
  RandomStateGuard& operator=(const RandomStateGuard&) = delete;

  void release() {
    if (!held_) return;
    held_ = false;
    random_state_put();
  }

 private:
  // Exceptions already in flight when the guard was built: a destructor that
  // sees more runs during an unwinding.
  int exceptions_;
  bool held_ = true;
};

}  // namespace trellbix
