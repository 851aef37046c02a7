// What the tests need to know of the sanitizer they were built with.
#pragma once

namespace velquorin::test {

// ThreadSanitizer slows threads and allocation by an order of magnitude: a
// test that is long by design does less under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// GCC 12's sanitizer runtimes do not take their allocator's locks around
// fork(): a child forked while another thread of the parent is allocating
// waits forever for a lock nobody will release. A test that forks at such a
// moment on purpose skips under them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// How many times longer a body may take in this build: the sanitizer builds
// are unoptimised and run every memory access through the sanitizer, and a
// test that takes a second or two there can pass its limit on a loaded
// machine without hanging.
inline constexpr int kWatchdogScale = kSanitized ? 4 : 1;

}  // namespace velquorin::test
