// VQ_DCHECK(cond): an internal invariant that no input can break, checked
// in test builds and compiled out elsewhere. A broken one aborts the test
// binary with the condition and its place instead of being absorbed
// quietly (a list cut to the shorter of two, a count that goes negative).
// Invariants that can fail in the field, or whose breach has a defined
// outcome (a defect error), are handled as values, not with this.
//
// The build turns the check on with the compile definition
// VELQUORIN_DCHECK (set whenever the tests are built). Off, the condition
// is still compiled, so it cannot rot, but never evaluated.
#pragma once

#ifdef VELQUORIN_DCHECK

namespace velquorin::core::dcheck {
// Writes "<file>:<line>: check failed: <condition>" to stderr and aborts.
[[noreturn]] void failed(const char* condition, const char* file, int line) noexcept;
}  // namespace velquorin::core::dcheck

#define VQ_DCHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::velquorin::core::dcheck::failed(#cond, __FILE__, __LINE__))

#else

#define VQ_DCHECK(cond) static_cast<void>(sizeof(static_cast<bool>(cond)))

#endif
