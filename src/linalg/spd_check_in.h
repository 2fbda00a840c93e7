// The check-in of the O(n^3) kernels: the caller's KernelCheck, called once
// per so much work. A class of its own because both families of kernels
// (8-lane and term by term) report their work through it, each at the end
// of its own blocks.
#pragma once

#include "linalg/spd.h"

namespace trellbix {
namespace spd_detail {

// Calls the caller's check after every `every` multiply-adds of work.
class KernelCheckIn {
 public:
  KernelCheckIn(const KernelCheck* check, double every)
      : check_(check), every_(every) {}
  bool tick(double work) {
    if (check_ == nullptr || check_->keep_going == nullptr) return true;
    pending_ += work;
    if (pending_ < every_) return true;
    pending_ = 0;
    return check_->keep_going(check_->context);
  }
  // Calls the check now, whatever the work counted: before a last stretch
  // that reports no work of its own (the mirroring of the result, a pass of
  // strided writes that runs for a tenth of a second at order 4000).
  bool poll() {
    if (check_ == nullptr || check_->keep_going == nullptr) return true;
    pending_ = 0;
    return check_->keep_going(check_->context);
  }

 private:
  const KernelCheck* check_;
  double every_;
  double pending_ = 0;
};

}  // namespace spd_detail
}  // namespace trellbix
