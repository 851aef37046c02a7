/*
 * The failure path of VQ_DCHECK writes the failed condition and its place, flushes stderr, then
 * aborts.
 */
#include "core/dcheck.h"

#include <cstdio>
#include <cstdlib>

namespace velquorin::core::dcheck {

#ifdef VELQUORIN_DCHECK
void failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
#endif

}  // namespace velquorin::core::dcheck
