// What the two halves of CrossedSpace share: the equireplicate state
// (crossed_space.cc) and the state with a replication per treatment
// (crossed_space_unequal.cc) index and form the sums over a swap's labels
// alike. Included only by those two files, after support/fp_contract.h, so
// each sum keeps one order of terms and the same bits in both.
#ifndef TRELLBIX_CROSSED_CROSSED_SPACE_INTERNAL_H_
#define TRELLBIX_CROSSED_CROSSED_SPACE_INTERNAL_H_

#include <cstddef>

#include "crossed/crossed_space.h"

namespace trellbix {
namespace crossed_space_internal {

inline std::size_t at(int i, int j, int n) {
  return static_cast<std::size_t>(i) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(j);
}

// u'x: the entries of x at the labels of u, weighted by u, in u's order.
inline double u_dot(const CrossedSpace& s, int cnt, const double* x) {
  double sum = 0;
  for (int k = 0; k < cnt; ++k) sum += x[s.u_labels[k]] * s.u_values[k];
  return sum;
}

// u'G u read straight from the rows of G.
inline double u_form(const CrossedSpace& s, int cnt) {
  const int m = s.labels;
  double sum = 0;
  for (int k = 0; k < cnt; ++k) {
    const double* row = &s.inverse[at(s.u_labels[k], 0, m)];
    for (int x = 0; x < cnt; ++x) {
      sum += (s.u_values[x] * s.u_values[k]) * row[s.u_labels[x]];
    }
  }
  return sum;
}

}  // namespace crossed_space_internal
}  // namespace trellbix

#endif  // TRELLBIX_CROSSED_CROSSED_SPACE_INTERNAL_H_
