// `_Stream` and `_Engine._stream`: the Python thread's side of a stream.
#include "stream/stream.h"

#include <chrono>
#include <deque>
#include <new>
#include <utility>
#include <variant>

#include "args/args.h"
#include "call/tally.h"
#include "diagnostics/guard.h"
#include "engine/process.h"
#include "engine/workers.h"
#include "handle/engine.h"
#include "handle/settings.h"
#include "input/input.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/exceptions.h"
#include "lib/frozen.h"
#include "lib/made.h"
#include "lib/raised.h"
#include "operations/judgment.h"
#include "operations/kind.h"
#include "worker/run.h"
#include "worker/slice.h"
#include "worker/token.h"

namespace velquorin::py::stream {

namespace {

using ::velquorin::engine::fork_safe::RecvTimeoutError;
using ::velquorin::engine::workers::with_host_diagnostics;
using public_::options::CancelToken;

constexpr std::string_view kInterrupted =
    "the stream was interrupted; no new request starts, and sent requests end on their own";
constexpr std::string_view kInUse = "the stream is in use by another call";
constexpr std::string_view kOtherProcess = "this stream belongs to the process that made it";

[[nodiscard]] PyError defect(std::string_view fault) {
  return raise(Kind::Defect, std::string("defect: ").append(fault), false);
}

// The Python form of an item: a str, or (value, probability or None).
[[nodiscard]] Result<PyRef> python_item(const Item& item) {
  if (const auto* kept = std::get_if<std::string>(&item)) return text(*kept);
  const Judged& judged = std::get<Judged>(item);
  Result<PyRef> value = engine::judgment(judged.value);
  if (!value) return value;
  PyRef probability;
  if (judged.probability) {
    probability = PyRef::steal(PyFloat_FromDouble(*judged.probability));
    if (!probability) return fetched();
  } else {
    probability = PyRef::borrow(Py_None);
  }
  return checked(PyTuple_Pack(2, value->get(), probability.get()));
}

// The object behind a `_Stream`. Its fields, in order, then the binding's
// borrow count.
class PyStream {
 public:
  PyStream(PyRef source, ::velquorin::engine::fork_safe::Receiver<Event> events,
           CancelToken internal, std::optional<CancelToken> caller,
           std::shared_ptr<worker::ReceiptState> receipt,
           ::velquorin::engine::fork_safe::Sender<Fed> input, worker::Joinable thread)
      : source_(std::move(source)),
        events_(std::move(events)),
        internal_(std::move(internal)),
        caller_(std::move(caller)),
        receipt_(std::move(receipt)),
        input_(std::move(input)),
        thread_(std::move(thread)) {}
  PyStream(const PyStream&) = delete;
  PyStream& operator=(const PyStream&) = delete;

  // The next item; an empty reference for the end of the iteration.
  [[nodiscard]] Result<PyRef> read();
  // Stops the call and waits for the thread (see the top of stream.h).
  [[nodiscard]] Result<void> close();
  // None, or the frozen facts of the end event.
  [[nodiscard]] Result<PyRef> facts() const;

  // What dropping an unclosed stream does, also the collector's clear: the
  // call is stopped, the input ended, the source released, the events
  // refused from now on, and the thread left to end on its own.
  void drop();

  PyObject* source() const noexcept { return source_.get(); }

  // Test hook: the event channel's lock; null once the events are dropped.
  std::mutex* events_lock_for_test() const noexcept {
    return events_ ? &events_->lock_for_test() : nullptr;
  }

  // Borrow flags, read and set under the interpreter lock: -1 taken
  // exclusively, above 0 the number of shared users.
  int borrows = 0;

 private:
  using Received = std::expected<Event, RecvTimeoutError>;

  // One event: what is queued already, without letting the lock go, else
  // one slice with the interpreter lock released.
  [[nodiscard]] Received receive() const;
  // Sets the internal token and ends the input.
  void stop() noexcept;
  // Drains the events to the end and joins the thread, unless the stream
  // has ended already. An exception of the signal check stops it (the
  // thread stays detached) and is given back.
  [[nodiscard]] Result<void> finish();
  // Joins the thread with the interpreter lock released.
  void join();
  // The signal check after an empty slice; nothing when it reports
  // nothing, otherwise the call is stopped, the stream ended and the thread
  // left detached, and the exception to raise is given (Cancelled with the
  // receipt for a KeyboardInterrupt).
  [[nodiscard]] std::optional<PyError> signalled();
  // Answers a request for up to `room` records from the source.
  [[nodiscard]] Result<void> feed(std::size_t room);
  // Stops and finishes, then gives `error` (or the signal check's own).
  [[nodiscard]] PyError stopped(PyError error);
  // Whether the caller's token is cancelled.
  [[nodiscard]] bool cancelled() const noexcept { return caller_ && caller_->is_cancelled(); }
  // The caller's token was cancelled: stops and finishes (the requests under
  // way end and their answers are stored), then gives Cancelled "the call
  // was cancelled" with the call's facts, or the signal check's exception.
  // `got` is the event this slice received, if any.
  [[nodiscard]] PyError abandoned(std::optional<Event> got);
  // Whether this is the process that made the stream. In a child of fork()
  // its thread is not there: a wait for an event would never end, and the
  // channels' locks may be held by threads of the parent.
  [[nodiscard]] bool here() const noexcept {
    return owner_ == ::velquorin::engine::process::current();
  }
  // RuntimeError "this stream belongs to the process that made it".
  [[nodiscard]] static PyError elsewhere();

  std::optional<public_::results::call::Facts> facts_;
  PyRef source_;
  std::optional<::velquorin::engine::fork_safe::Receiver<Event>> events_;
  CancelToken internal_;
  // The caller's token: the stream thread's interrupt check reads it, and
  // each `__next__` looks at it first.
  std::optional<CancelToken> caller_;
  std::shared_ptr<worker::ReceiptState> receipt_;
  std::optional<::velquorin::engine::fork_safe::Sender<Fed>> input_;
  std::optional<worker::Joinable> thread_;
  bool ended_ = false;
  const ::velquorin::engine::process::Id owner_ = ::velquorin::engine::process::current();
};

using Boxed = lib::Boxed<PyStream>;

PyStream::Received PyStream::receive() const {
  Received got = events_->recv_timeout(std::chrono::nanoseconds(0));
  if (got || got.error().kind() == RecvTimeoutError::Kind::Disconnected) return got;
  // The lock comes back through an explicit call, so that a thread the
  // interpreter ends at exit unwinds from here instead of aborting.
  PyThreadState* saved = PyEval_SaveThread();
  got = events_->recv_timeout(worker::kWaitSlice);
  PyEval_RestoreThread(saved);
  return got;
}

void PyStream::stop() noexcept {
  internal_.cancel();
  input_.reset();
}

void PyStream::join() {
  if (!thread_) return;
  worker::Joinable thread = std::move(*thread_);
  thread_.reset();
  // The lock comes back through an explicit call, so that a thread the
  // interpreter ends at exit unwinds from here instead of aborting.
  PyThreadState* saved = PyEval_SaveThread();
  thread.join();
  PyEval_RestoreThread(saved);
}

std::optional<PyError> PyStream::signalled() {
  if (with_host_diagnostics([] { return PyErr_CheckSignals(); }) == 0) return std::nullopt;
  stop();
  ended_ = true;
  thread_.reset();  // detached: it ends on its own
  PyError error = PyError::fetch();
  if (PyErr_GivenExceptionMatches(error.get(), PyExc_KeyboardInterrupt)) {
    with_host_diagnostics([&] { PyRef(std::move(error).take()); });
    error = raise(Kind::Cancelled, kInterrupted, false);
    worker::attach_receipt(error, receipt_);
  }
  return error;
}

Result<void> PyStream::finish() {
  if (ended_) return {};
  for (;;) {
    Received got = receive();
    if (got) {
      if (auto* end = std::get_if<End>(&*got)) {
        facts_ = std::move(end->facts);
        break;
      }
      continue;  // items, failures, requests for input, a panic: discarded
    }
    if (got.error().kind() == RecvTimeoutError::Kind::Disconnected) break;
    // Answers the thread still waits for (a request's time-out may be a
    // day) never make Ctrl-C wait with them.
    if (auto raised = signalled()) return std::unexpected(std::move(*raised));
  }
  ended_ = true;
  join();
  return {};
}

PyError PyStream::stopped(PyError error) {
  stop();
  Result<void> finished = finish();
  if (!finished) return std::move(finished.error());
  return error;
}

PyError PyStream::abandoned(std::optional<Event> got) {
  if (got) {
    if (auto* end = std::get_if<End>(&*got)) {
      facts_ = std::move(end->facts);
      ended_ = true;
      join();
    }
  }
  stop();
  Result<void> finished = finish();
  if (!finished) return std::move(finished.error());
  public_::error::Error error = public_::error::Error::cancelled();
  if (facts_) error = public_::error::Error::with_facts(std::move(error), *facts_);
  return raised(error);
}

Result<void> PyStream::feed(std::size_t room) {
  static PyObject* const next_name = PyUnicode_InternFromString("__next__");
  if (next_name == nullptr) return fetched();
  Fed fed;
  fed.records.reserve(std::min<std::size_t>(room, 4096));
  for (std::size_t i = 0; i < room; ++i) {
    PyRef next = with_host_diagnostics(
        [&] { return PyRef::steal(PyObject_CallMethodObjArgs(source_.get(), next_name, nullptr)); });
    if (!next) {
      if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        with_host_diagnostics([] { PyErr_Clear(); });
        fed.ended = true;
        break;
      }
      return std::unexpected(stopped(PyError::fetch()));
    }
    Result<std::optional<std::string>> record = input::string(next.get(), "the evidence");
    if (record && !*record) {
      Result<void> container = input::refuse_container(next.get());
      record = container ? std::unexpected(input::refuse("the evidence is a str").error())
                         : std::unexpected(std::move(container.error()));
    }
    with_host_diagnostics([&] { next.reset(); });
    if (!record) return std::unexpected(stopped(std::move(record.error())));
    fed.records.push_back(std::move(**record));
  }
  // With the sender gone (the call was stopped) the records are dropped.
  if (input_) (void)input_->send(std::move(fed));
  return {};
}

PyError PyStream::elsewhere() { return PyError::of(PyExc_RuntimeError, kOtherProcess); }

Result<PyRef> PyStream::read() {
  if (!ended_ && !here()) return std::unexpected(elsewhere());
  for (;;) {
    if (ended_) return PyRef();
    // The core stops a call whose caller's token is set, but the records it
    // had under way still come back, and with every record under way the
    // stream would end as if nothing happened. So the token is looked at
    // here first, before the next event and before what it brought.
    if (cancelled()) return std::unexpected(abandoned(std::nullopt));
    Received got = receive();
    if (cancelled()) {
      return std::unexpected(abandoned(got ? std::optional<Event>(std::move(*got)) : std::nullopt));
    }
    if (!got) {
      if (got.error().kind() == RecvTimeoutError::Kind::Disconnected) {
        return std::unexpected(stopped(defect("the stream worker ended without an answer")));
      }
      if (auto raised = signalled()) return std::unexpected(std::move(*raised));
      continue;
    }
    Event& event = *got;
    if (auto* want = std::get_if<WantInput>(&event)) {
      if (Result<void> fed = feed(want->room); !fed) return std::unexpected(std::move(fed.error()));
      continue;
    }
    if (auto* item = std::get_if<Item>(&event)) return python_item(*item);
    if (auto* failure = std::get_if<Failure>(&event)) {
      public_::error::Error error = std::move(failure->error);
      return std::unexpected(stopped(raised(error)));
    }
    if (auto* end = std::get_if<End>(&event)) {
      facts_ = std::move(end->facts);
      ended_ = true;
      join();
      return PyRef();
    }
    return std::unexpected(stopped(defect("the stream worker ended without an answer")));
  }
}

Result<void> PyStream::close() {
  if (!here()) {
    if (ended_) return {};
    return std::unexpected(elsewhere());
  }
  stop();
  return finish();
}

Result<PyRef> PyStream::facts() const {
  if (!facts_) return PyRef::borrow(Py_None);
  return result::python_facts(*facts_);
}

void PyStream::drop() {
  ended_ = true;
  if (!here()) {
    // A child of fork(): the channels, the receipt and the thread handle are
    // the parent's, whose threads may hold the channels' locks and are not
    // here; they are kept for the life of the process, never released.
    struct Parents {
      std::optional<::velquorin::engine::fork_safe::Receiver<Event>> events;
      std::optional<::velquorin::engine::fork_safe::Sender<Fed>> input;
      std::optional<worker::Joinable> thread;
      std::shared_ptr<worker::ReceiptState> receipt;
    };
    ::velquorin::engine::process::keep_from_ancestor(std::make_shared<Parents>(
        Parents{std::exchange(events_, std::nullopt), std::exchange(input_, std::nullopt),
                std::exchange(thread_, std::nullopt), std::move(receipt_)}));
  } else {
    stop();
  }
  // Dropping the source may run its code: at depth 0.
  with_host_diagnostics([&] { source_.reset(); });
  events_.reset();
  thread_.reset();
}

// Takes the stream for one method call: exclusively, or shared.
class Borrow {
 public:
  [[nodiscard]] static Result<Borrow> take(PyObject* self, bool exclusive) {
    int& borrows = lib::unbox<PyStream>(self).borrows;
    if (borrows < 0 || (exclusive && borrows > 0)) {
      return std::unexpected(PyError::of(PyExc_RuntimeError, kInUse));
    }
    if (exclusive) borrows = -1;
    else ++borrows;
    return Borrow(self, exclusive);
  }
  Borrow(Borrow&& other) noexcept : self_(std::exchange(other.self_, nullptr)), exclusive_(other.exclusive_) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  ~Borrow() {
    if (self_ == nullptr) return;
    int& borrows = lib::unbox<PyStream>(self_).borrows;
    if (exclusive_) borrows = 0;
    else --borrows;
  }

 private:
  Borrow(PyObject* self, bool exclusive) : self_(self), exclusive_(exclusive) {}
  PyObject* self_;
  bool exclusive_;
};

PyObject* stream_next(PyObject* self) {
  return entry([&]() -> Result<PyRef> {
    Result<Borrow> borrowed = Borrow::take(self, true);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return guard([&] { return lib::unbox<PyStream>(self).read(); });
  });
}

PyObject* stream_close(PyObject* self, PyObject*) {
  return entry([&]() -> Result<PyRef> {
    Result<Borrow> borrowed = Borrow::take(self, true);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return guard([&]() -> Result<PyRef> {
      Result<void> closed = lib::unbox<PyStream>(self).close();
      if (!closed) return std::unexpected(std::move(closed.error()));
      return PyRef::borrow(Py_None);
    });
  });
}

PyObject* stream_facts(PyObject* self, void*) {
  return entry([&]() -> Result<PyRef> {
    Result<Borrow> borrowed = Borrow::take(self, false);
    if (!borrowed) return std::unexpected(std::move(borrowed.error()));
    return lib::unbox<PyStream>(self).facts();
  });
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(lib::unbox<PyStream>(self).source());
  return 0;
}

int stream_clear(PyObject* self) {
  return trapped(-1, [&] {
    lib::unbox<PyStream>(self).drop();
    return 0;
  });
}

void stream_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  trapped(0, [&] {
    PyStream& stream = lib::unbox<PyStream>(self);
    stream.drop();
    stream.~PyStream();
    return 0;
  });
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyMethodDef stream_methods[] = {
    {"close", args::method(stream_close), METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef stream_getters[] = {
    {"facts", &stream_facts, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot stream_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(stream_next)},
    {Py_tp_methods, stream_methods},
    {Py_tp_getset, stream_getters},
    {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {0, nullptr},
};

PyType_Spec stream_spec = {
    "velquorin._velquorin._Stream", sizeof(Boxed), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, stream_slots,
};

lib::Cell stream_cell;

// A new `_Stream` built in place; when the object cannot be made, the
// parts are dropped as an unclosed stream is.
[[nodiscard]] Result<PyRef> stream_object(PyRef source,
                                          ::velquorin::engine::fork_safe::Receiver<Event> events,
                                          CancelToken internal, std::optional<CancelToken> caller,
                                          std::shared_ptr<worker::ReceiptState> receipt,
                                          ::velquorin::engine::fork_safe::Sender<Fed> input,
                                          worker::Joinable thread) {
  auto dropped = [&](PyError error) {
    internal.cancel();
    with_host_diagnostics([&] { source.reset(); });
    return std::unexpected(std::move(error));
  };
  Result<PyTypeObject*> type = lib::type_of(stream_cell, stream_spec);
  if (!type) return dropped(std::move(type.error()));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(*type, Py_tp_alloc));
  PyRef object = PyRef::steal(alloc(*type, 0));
  if (!object) return dropped(PyError::fetch());
  new (&reinterpret_cast<Boxed*>(object.get())->value)
      PyStream(std::move(source), std::move(events), std::move(internal), std::move(caller),
               std::move(receipt), std::move(input), std::move(thread));
  return object;
}

}  // namespace

Result<PyRef> stream_class() { return class_object(stream_cell, stream_spec); }

std::mutex* events_lock_for_test(PyObject* object) {
  if (!lib::holds_instance(stream_cell, object)) return nullptr;
  return lib::unbox<PyStream>(object).events_lock_for_test();
}

Result<PyRef> prepare(const public_::engine::Engine& engine, std::string verb,
                      const asked::Question& question, PyObject* source, PyObject* batch,
                      PyObject* context, PyObject* deadline,
                      std::optional<public_::options::CancelToken> token,
                      std::optional<public_::results::tally::Tally> tally, const Seam& seam) {
  Result<std::optional<core::batch::Setting>> batch_setting = engine::settings::batch(batch);
  if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
  Result<std::optional<std::string>> shared = engine::settings::context(context);
  if (!shared) return std::unexpected(std::move(shared.error()));
  Result<input::Controls> controls = input::controls(deadline, std::move(token));
  if (!controls) return std::unexpected(std::move(controls.error()));
  asked::Question asked = question;
  if (verb == "filter") {
    if (auto decide = engine::operations::of_kind(asked, "filter", "decide"); !decide) {
      return std::unexpected(std::move(decide.error()));
    }
    if (asked.form == asked::Form::Banded) return input::refuse("this call takes one cut, not a band");
  }

  auto [input_sender, input_receiver] = ::velquorin::engine::fork_safe::channel<Fed>();
  auto [event_sender, event_receiver] = ::velquorin::engine::fork_safe::channel<Event>();
  CancelToken internal = CancelToken::make();
  std::shared_ptr<worker::ReceiptState> receipt = worker::ReceiptState::make();
  if (seam.receipt != nullptr) *seam.receipt = receipt;
  auto lost = std::make_shared<bool>(false);
  std::optional<CancelToken> caller = controls->token;
  Work work{
      engine_calls(engine),
      std::move(asked.question),
      *batch_setting,
      std::move(*shared),
      controls->has_deadline,
      controls->deadline_ms,
      std::move(controls->token),
      std::move(verb),
      internal,
      Input(event_sender.clone(), std::move(input_receiver), lost),
      // The preparing side keeps no sending end: the channel closes once the
      // thread's are gone.
      std::move(event_sender),
      receipt,
      std::move(tally),
      lost,
      seam.at_start,
  };
  auto started = seam.start("velquorin-stream",
                            [work = std::move(work)]() mutable { body(std::move(work)); });
  // The system's reason is not shown; what was made went with the body.
  if (!started) return std::unexpected(defect("a stream thread could not start"));
  Result<PyRef> made =
      stream_object(PyRef::borrow(source), std::move(event_receiver), internal, std::move(caller),
                    std::move(receipt), std::move(input_sender), std::move(*started));
  return made;
}

PyObject* engine_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"verb",     "question", "source", "batch", "context",
                                "deadline", "token",    "tally",  nullptr};
  PyObject* verb = nullptr;
  PyObject* question = nullptr;
  PyObject* source = nullptr;
  PyObject* batch = nullptr;
  PyObject* context = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  PyObject* tally = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO|O:_stream", const_cast<char**>(names),
                                   &verb, &question, &source, &batch, &context, &deadline, &token,
                                   &tally)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    Result<std::string> verb_text = args::text_argument(verb, "_stream", "verb");
    if (!verb_text) return std::unexpected(std::move(verb_text.error()));
    const asked::Question* asked = asked::question_of(question);
    if (asked == nullptr) {
      return std::unexpected(args::wrong_type(question, "_stream", "question", "Question"));
    }
    std::optional<public_::options::CancelToken> cancel;
    if (token != Py_None) {
      cancel = worker::token_of(token);
      if (!cancel) {
        return std::unexpected(args::wrong_type(token, "_stream", "token", "CancelToken or None"));
      }
    }
    std::optional<public_::results::tally::Tally> summed;
    if (tally != nullptr && tally != Py_None) {
      summed = tally::tally_of(tally);
      if (!summed) {
        return std::unexpected(args::wrong_type(tally, "_stream", "tally", "Tally or None"));
      }
    }
    const public_::engine::Engine* handle = engine::engine_of(self);
    return guard([&]() -> Result<PyRef> {
      return prepare(*handle, std::move(*verb_text), *asked, source, batch, context, deadline,
                     std::move(cancel), std::move(summed));
    });
  });
}

}  // namespace velquorin::py::stream
