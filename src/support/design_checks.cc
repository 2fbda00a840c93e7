/*
 * Marks the treatments seen within one replicate at a time and raises the input error at the first
 * plot that is out of range or a repeat.
 */
#include "support/design_checks.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "support/r_services.h"

namespace trellbix {

void check_replicates(const std::vector<int>& design, int v, int r,
                      const char* name) {
  std::vector<int> count(static_cast<std::size_t>(v), 0);
  for (int q = 0; q < r; ++q) {
    std::fill(count.begin(), count.end(), 0);
    for (int p = q * v; p < q * v + v; ++p) {
      const int t = design[static_cast<std::size_t>(p)];
      // The range tests come first so that `count` is indexed in bounds; v plots in range without
      // a repeat leave no treatment missing.
      if (t < 0 || t >= v || count[static_cast<std::size_t>(t)] == 1) {
        const std::string text = std::string("`") + name +
                                 "` must hold each treatment once in every "
                                 "replicate.";
        input_error(text.c_str());
      }
      count[static_cast<std::size_t>(t)] = 1;
    }
  }
}

}  // namespace trellbix
