// Build-time checks of the platform assumptions that make a design score the
// same bits on every machine. The package's code lives in subdirectories by
// layer (host, linalg, blocks, crossed, support); this unit holds no code, so
// a platform that breaks an assumption fails to build instead of returning
// other designs for the same seed.
#include <climits>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559,
              "Trellbix needs IEEE 754 double precision arithmetic");
static_assert(sizeof(int) * CHAR_BIT == 32,
              "Trellbix needs 32-bit int, the size of R's integers");
