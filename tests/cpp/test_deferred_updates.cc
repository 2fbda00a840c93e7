// Deferred updates of M: several rank-2 updates applied in one pass give
// the bits of the one-update kernel called once per update.
// clang-format off
#include "support/fp_contract.h"  // first: the folds below add no FMA
// clang-format on
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "linalg/rank_updates.h"

namespace trellbix {
namespace {

const spd_paths::Path kPaths[] = {
    spd_paths::Path::scalar, spd_paths::Path::vector2, spd_paths::Path::avx,
    spd_paths::Path::avx512};

// ---------------------------------------------------------------------------
// The kernel: several updates in one pass against one call per update.

TEST(DeferredUpdates, ManyUpdatesInOnePassAreTheBitsOfOneAtATime) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  // Sizes below, at and past a vector and a column tile (256), odd counts
  // of rows beside the groups of four.
  const int sizes[] = {1, 3, 8, 13, 255, 257, 300};
  const int counts[] = {1, 2, 5};
  for (int n : sizes) {
    for (int count : counts) {
      SCOPED_TRACE(testing::Message() << "n = " << n << ", count = " << count);
      const std::size_t nn = static_cast<std::size_t>(n);
      std::vector<double> m(nn * nn), ys(count * nn), zs(count * nn);
      std::vector<double> ey(count), gz(count), f(count);
      for (double& x : m) x = unit(rng);
      for (double& x : ys) x = unit(rng);
      for (double& x : zs) x = unit(rng);
      for (int u = 0; u < count; ++u) {
        ey[u] = unit(rng) * 3;
        gz[u] = unit(rng) * 3;
        f[u] = unit(rng) * 3;
      }
      std::vector<double> want = m;
      for (int u = 0; u < count; ++u) {
        rank2_symmetric_update(spd_paths::Path::scalar, want.data(),
                               &ys[u * nn], &zs[u * nn], n, ey[u], gz[u], f[u]);
      }
      for (spd_paths::Path path : kPaths) {
        SCOPED_TRACE(static_cast<int>(path));
        std::vector<double> got = m;
        rank2_symmetric_updates(path, got.data(), ys.data(), zs.data(), n,
                                ey.data(), gz.data(), f.data(), count);
        EXPECT_EQ(got, want);
        for (int i : {0, n / 2, n - 1}) {
          std::vector<double> row(m.begin() + i * nn, m.begin() + (i + 1) * nn);
          rank2_updates_row(path, row.data(), i, ys.data(), zs.data(), n,
                            ey.data(), gz.data(), f.data(), count);
          EXPECT_EQ(row, std::vector<double>(want.begin() + i * nn,
                                             want.begin() + (i + 1) * nn))
              << "row " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace trellbix
