// Fixtures of the block tests: the incidence counts, the block sizes and the
// connectedness of a design held plot by plot, read from the plots alone,
// never from the code under test. Plots is any record with v treatments,
// b blocks, and the treatment and block of every plot (treat, block).
#ifndef TRELLBIX_TESTS_CPP_BLOCK_PLOTS_H_
#define TRELLBIX_TESTS_CPP_BLOCK_PLOTS_H_

#include <cstddef>
#include <numeric>
#include <vector>

namespace trellbix {
namespace block_test {

// N as b x v counts.
template <class Plots>
std::vector<int> counts_of(const Plots& d) {
  std::vector<int> c(static_cast<std::size_t>(d.b) * d.v, 0);
  for (std::size_t p = 0; p < d.treat.size(); ++p) {
    ++c[static_cast<std::size_t>(d.block[p]) * d.v + d.treat[p]];
  }
  return c;
}

template <class Plots>
std::vector<int> sizes_of(const Plots& d) {
  std::vector<int> k(d.b, 0);
  for (int x : d.block) ++k[x];
  return k;
}

// Union-find over treatments and blocks: connected when every treatment and
// every block lie in one component.
template <class Plots>
bool connected(const Plots& d) {
  std::vector<int> parent(d.v + d.b);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (std::size_t p = 0; p < d.treat.size(); ++p) {
    parent[find(d.treat[p])] = find(d.v + d.block[p]);
  }
  const int root = find(0);
  for (int i = 1; i < d.v + d.b; ++i) {
    if (find(i) != root) return false;
  }
  return true;
}

}  // namespace block_test
}  // namespace trellbix

#endif  // TRELLBIX_TESTS_CPP_BLOCK_PLOTS_H_
