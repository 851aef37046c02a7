// The exit gate: once the interpreter begins to exit, imported Arrow data is
// no longer released (its memory stays allocated until the process ends),
// because a producer's release callback may call into an interpreter that
// is finishing.
//
// Two process-wide statics: a count of releases in flight and the flag
// EXITING (both sequentially consistent). A release adds itself to the count
// and then reads the flag; `close` sets the flag and then waits for the
// count to reach 0. So a release that saw the flag clear runs to its end
// before `close` returns, and one that starts later calls no foreign code.
// A release never waits. (A shared/exclusive lock would not do: its
// try-lock may fail while nobody holds it, and the skipped release would
// leak its import for the life of the process.) A child of fork() counts
// only the releases of the thread that forked: the others have no thread
// there to end them.
//
// The interpreter is reached through a Host that the module installs at
// start-up; this file itself never includes the interpreter.
#pragma once

namespace velquorin::py::arrow::ffi {
class Imported;
}

namespace velquorin::py::arrow::gate {

// The interpreter steps a gated release needs.
struct Host {
  // False once the interpreter is gone: nothing can be attached then.
  bool (*initialized)() noexcept;
  // Attaches the calling thread (taking the interpreter lock when it does
  // not hold it) and gives a token for `detach`.
  int (*attach)() noexcept;
  void (*detach)(int token) noexcept;
};

// Puts `host` in place (the module at start-up, a test its double) and gives
// the previous one; null means no interpreter in the process, so gated
// releases run without attaching.
const Host* install(const Host* host) noexcept;

// Releases a gated import: unless the gate has closed, attaches to the
// interpreter, runs `Imported::release_all` and detaches. Skipped, leaving
// the import unreleased, once the gate closed or when the interpreter is
// not initialized. Any thread, with or without the interpreter lock.
void release(ffi::Imported& imported) noexcept;

// Releases an ungated (frame) import on the calling thread without
// attaching; skipped once the gate has closed. It never attaches because the
// thread may be a consumer's worker that a thread holding the interpreter
// lock waits for.
void release_ungated(ffi::Imported& imported) noexcept;

// Closes the gate for good and waits until every release in flight has
// ended. The caller must not hold the interpreter lock (a release in flight
// may need it). A second call finds nothing to wait for unless a release
// that began before the first is still running.
void close() noexcept;

// Whether the gate has closed.
bool closed() noexcept;

}  // namespace velquorin::py::arrow::gate
