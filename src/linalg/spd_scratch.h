// The scratch matrices of the blocked SPD kernels: an allocator that skips
// the zero fill and asks for huge pages. Apart from the arithmetic because
// it changes only where the kernels' matrices live and what their first
// touch costs, never a value.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <stdlib.h>
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TBX_HUGE_PAGES 1
#endif
#endif

namespace trellbix {
namespace spd_detail {

// Scratch matrices whose every read entry is written first need no zero
// fill: an allocator that leaves new doubles uninitialised. (A vector still
// refuses an impossible size with the standard length error.) Large
// matrices are asked for in huge pages where the system has them: a fresh
// matrix of order 3000 is 70 MB, and touching it page by page costs as much
// as a good part of the arithmetic.
template <class T>
struct Uninitialised {
  using value_type = T;
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) {}
  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
#if TBX_HUGE_PAGES
    if (bytes >= kHugeFrom) {
      void* p = nullptr;
      if (posix_memalign(&p, kHugePage, bytes) != 0) throw std::bad_alloc();
      madvise(p, bytes, MADV_HUGEPAGE);  // a hint: failure is harmless
      return static_cast<T*>(p);
    }
#endif
    return static_cast<T*>(::operator new(bytes));
  }
  void deallocate(T* p, std::size_t count) {
#if TBX_HUGE_PAGES
    if (count * sizeof(T) >= kHugeFrom) {
      std::free(p);
      return;
    }
#endif
    ::operator delete(p);
    (void)count;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
#if TBX_HUGE_PAGES
  static constexpr std::size_t kHugePage = std::size_t{1} << 21;
  static constexpr std::size_t kHugeFrom = std::size_t{1} << 22;
#endif
};
template <class T, class U>
bool operator==(const Uninitialised<T>&, const Uninitialised<U>&) {
  return true;
}
template <class T, class U>
bool operator!=(const Uninitialised<T>&, const Uninitialised<U>&) {
  return false;
}
using Scratch = std::vector<double, Uninitialised<double>>;

}  // namespace spd_detail
}  // namespace trellbix
