// clang-format off
#include "support/fp_contract.h"  // first: no fused multiply-adds below
// clang-format on
#include "support/memory.h"

#include <cmath>
#include <cstdio>

#include "support/r_services.h"

namespace trellbix {

std::string memory_text(double bytes) {
  char text[64];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    // Rounds up, so a small positive figure never reads "0 MB": 1.2e6 bytes give "2 MB".
    std::snprintf(text, sizeof text, "%.0f MB", std::ceil(bytes / 1e6));
  }
  return text;
}

void check_memory(double need, double limit, const char* head,
                  const char* middle, const char* tail) {
  // A need equal to the limit passes, and so does a NaN on either side, since the comparison is
  // then false.
  if (!(need > limit)) return;
  const std::string text =
      head + memory_text(need) + middle + memory_text(limit) + tail;
  input_error(text.c_str());
}

}  // namespace trellbix
