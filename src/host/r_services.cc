// R's services for the engines: random index draws from R's generator, the
// interrupt check-in under unwind protection, and input errors raised as R
// errors without a call.
#include "support/r_services.h"

#include <R_ext/Random.h>
#include <R_ext/Utils.h>

#include "cpp11/protect.hpp"

namespace trellbix {

double random_index(double k) { return R_unif_index(k); }

void random_state_get() { GetRNGstate(); }

void random_state_put() { PutRNGstate(); }

void check_user_interrupt() {
  // An interrupt becomes cpp11::unwind_exception here; the routine lets R's
  // interrupt proceed once the native frames are gone.
  cpp11::safe[R_CheckUserInterrupt]();
}

void input_error(const char* message) { cpp11::stop(message); }

}  // namespace trellbix
