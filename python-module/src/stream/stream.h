// `_Stream`: a Python iterator over one many-record call whose records come
// from a Python iterator, read only as the engine asks for them. `_Engine.
// _stream` checks its arguments and starts the stream thread (stream/run.h);
// each `__next__` waits, with the interpreter lock released in slices of at
// most 40 ms (worker/slice.h), for that thread's next event: a request for records is
// answered from the source, an item is returned, a failure is raised, and
// the end stops the iteration.
//
// Stopping: `close` stops the call and waits for the thread; Ctrl-C (or
// another exception of the signal check) stops the call and leaves the
// thread to end on its own, and the `Cancelled` raised for Ctrl-C carries
// the stream's receipt as `completion`; dropping the stream unclosed (or
// the collector clearing it) stops the call and detaches the thread, whose
// later events are refused.
//
// In a child of fork() the stream's thread is not there: `__next__` and
// `close` of a stream that had not ended are RuntimeError "this stream
// belongs to the process that made it", and dropping the stream releases
// nothing of the parent's.
//
// One call at a time: `__next__` and `close` take the stream exclusively,
// `facts` shared; a clash (a second thread, or the source calling back into
// its own stream) is RuntimeError "the stream is in use by another call".
// The stream is not bound to the thread that made it.
#pragma once

#include <Python.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "asked/question.h"
#include "lib/error.h"
#include "lib/pyref.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/results/tally.h"
#include "stream/run.h"
#include "worker/thread.h"

namespace velquorin::py::stream {

// Test hooks of one stream; the defaults are the real thing.
struct Seam {
  std::expected<worker::Joinable, int> (*start)(std::string_view name,
                                                std::move_only_function<void()> body) =
      &worker::start_joinable;
  // Called as the stream's work starts, on its thread.
  void (*at_start)() = nullptr;
  // Where the stream's receipt state is also kept, when set (a test reads
  // it).
  std::shared_ptr<worker::ReceiptState>* receipt = nullptr;
};

// The class (made once per process), as the execution step adds it.
[[nodiscard]] Result<PyRef> stream_class();

// Checks a streaming call's arguments (batch, context, controls, and for
// "filter" a plain decide question), starts the stream thread and gives the
// new `_Stream`, which keeps one reference to `source`. Each refusal is
// given before anything starts. Needs the interpreter lock; runs inside the
// entry guard.
[[nodiscard]] Result<PyRef> prepare(const public_::engine::Engine& engine, std::string verb,
                                    const asked::Question& question, PyObject* source,
                                    PyObject* batch, PyObject* context, PyObject* deadline,
                                    std::optional<public_::options::CancelToken> token,
                                    std::optional<public_::results::tally::Tally> tally,
                                    const Seam& seam = {});

// _Engine._stream(verb, question, source, batch, context, deadline, token,
// tally=None).
PyObject* engine_stream(PyObject* self, PyObject* args, PyObject* kwargs);

// Test hook: the lock of the event channel of `object`, a `_Stream` of this
// module, for a test that forks while another thread holds it; null for
// another object or a stream whose events are gone.
std::mutex* events_lock_for_test(PyObject* object);

}  // namespace velquorin::py::stream
