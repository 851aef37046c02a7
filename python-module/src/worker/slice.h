// How long a Python thread that waits for native work (a call's outcome, a
// stream's next event, a receipt's record) lets the interpreter lock go at
// a time before it runs the signal check again.
#pragma once

#include <chrono>

namespace velquorin::py::worker {

// Below the 50 ms within which Ctrl-C must reach a waiting thread, so that a
// thread woken at the end of a slice that then waits its turn for a core on
// a busy machine still makes it.
inline constexpr std::chrono::milliseconds kWaitSlice{40};

}  // namespace velquorin::py::worker
