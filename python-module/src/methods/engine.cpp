// _Engine: construction from its thirteen keywords, the process engine,
// and the two methods that start no call (plan and usage). methods/engine.h
// gives the contract.
#include "methods/engine.h"

#include <span>
#include <utility>

#include "args/args.h"
#include "arrow/read.h"
#include "asked/question.h"
#include "diagnostics/guard.h"
#include "frame/operations.h"
#include "handle/engine.h"
#include "handle/settings.h"
#include "input/input.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/made.h"
#include "methods/calls.h"
#include "methods/plan.h"
#include "stream/stream.h"

namespace velquorin::py::engine {
namespace {

// Declared ahead inside the same unnamed namespace so `engine_process` can name the spec before
// its definition at the end of the file.
extern PyType_Spec engine_spec;

// Every `_Engine` object, built or process, is made here around its handle.
[[nodiscard]] Result<PyRef> engine_object(PyTypeObject* type, public_::engine::Engine handle) {
  return lib::box<Engine>(type, Engine{std::move(handle)});
}

// base_url and model: None is not given; a str gives its text (a lone
// surrogate keeps the interpreter's encoding error); anything else is the
// TypeError naming the keyword.
[[nodiscard]] Result<void> text_keyword(PyObject* value, const char* name,
                                        std::optional<std::string_view>& out) {
  // A null pointer is a keyword not passed; None means the same, and `out` stays empty.
  if (value == nullptr || value == Py_None) return {};
  if (!PyUnicode_Check(value)) return std::unexpected(args::wrong_type(value, "_Engine", name, "str"));
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so `out` views it without copying and is valid
  // only while that argument lives, which covers the build in `engine_new`.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  // A lone surrogate makes the conversion fail; `fetched` returns the interpreter's pending
  // encoding error.
  if (data == nullptr) return fetched();
  out = std::string_view(data, static_cast<std::size_t>(size));
  return {};
}

// Converts a keyword that was given into `out`.
template <class T, class Convert>
[[nodiscard]] Result<void> keyword(PyObject* value, Convert convert, std::optional<T>& out) {
  // None and an absent keyword both leave `out` empty, so the engine's own default applies.
  if (value == nullptr || value == Py_None) return {};
  auto converted = convert(value);
  if (!converted) return std::unexpected(std::move(converted.error()));
  out = std::move(*converted);
  return {};
}

// A whole number of 0 or more, else `message`.
auto count(std::string_view message) {
  // Takes any whole number then rejects negatives: -1 is refused with `message`, 0 passes.
  return [message](PyObject* value) -> Result<std::int64_t> {
    Result<std::int64_t> n = input::whole(value, message);
    if (n && *n < 0) return input::refuse(message);
    return n;
  };
}

// The throttle must lie in 1 through 32: 33 or 0 is refused, 8 gives 8; the range makes the
// narrowing cast exact.
[[nodiscard]] Result<std::uint8_t> throttle_of(PyObject* value) {
  constexpr std::string_view kThrottle = "a throttle is a whole number from 1 through 32";
  Result<std::int64_t> n = input::whole(value, kThrottle);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n < 1 || *n > 32) return input::refuse(kThrottle);
  return static_cast<std::uint8_t>(*n);
}

// Each path keyword gets its own message; `folder_path` does the conversion and the refusal.
auto path_of(std::string_view message) {
  return [message](PyObject* value) { return settings::folder_path(value, message); };
}

// Borrowed references filled by the argument parser; each is null when its keyword was not passed.
struct Keywords {
  PyObject* base_url = nullptr;
  PyObject* model = nullptr;
  PyObject* throttle = nullptr;
  PyObject* batch = nullptr;
  PyObject* max_requests = nullptr;
  PyObject* max_requests_total = nullptr;
  PyObject* max_request_bytes = nullptr;
  PyObject* cache = nullptr;
  PyObject* timeout = nullptr;
  PyObject* max_retries = nullptr;
  PyObject* record = nullptr;
  PyObject* replay = nullptr;
  PyObject* profile = nullptr;
};

// The keywords converted in their fixed order; the first refusal ends it.
// `cache` stays a Python object for the build.
[[nodiscard]] Result<settings::Settings> converted(const Keywords& k) {
  // Each step runs only while `done` holds, so the first refusal skips all later keywords: a bad
  // throttle means batch and the limits are never looked at.
  settings::Settings s;
  Result<void> done = text_keyword(k.base_url, "base_url", s.base_url);
  if (done) done = text_keyword(k.model, "model", s.model);
  if (done) done = keyword(k.throttle, throttle_of, s.throttle);
  if (done) {
    // `settings::batch` returns an optional setting and handles None itself, so it does not go
    // through `keyword`.
    Result<std::optional<core::batch::Setting>> batch = settings::batch(k.batch);
    if (batch) s.batch = *batch;
    else done = std::unexpected(std::move(batch.error()));
  }
  if (done) done = keyword(k.max_requests, count("a request limit is a whole number of 1 or more"), s.max_requests);
  if (done) {
    // `settings::total` converts the total with its own message.
    done = keyword(k.max_requests_total, [](PyObject* v) {
      return settings::total(v, "max_requests_total is a whole number of 0 or more");
    }, s.max_requests_total);
  }
  if (done) done = keyword(k.max_request_bytes, count("max_request_bytes is a whole number"), s.max_request_bytes);
  if (done) done = keyword(k.timeout, count("a timeout is a whole number of seconds above zero"), s.timeout);
  if (done) {
    // `settings::setting` converts the retry count with its own message.
    done = keyword(k.max_retries, [](PyObject* v) {
      return settings::setting(v, "max_retries is a whole number");
    }, s.max_retries);
  }
  if (done) done = keyword(k.record, path_of("record is a folder path"), s.record);
  if (done) done = keyword(k.replay, path_of("replay is a folder path"), s.replay);
  if (done) done = keyword(k.profile, path_of("profile is a file path"), s.profile);
  // The first refusal is returned; no settings are built.
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

// Parses thirteen keyword-only, optional objects; the settings are converted and the engine built
// inside the entry guard.
PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Keywords k;
  static const char* names[] = {"base_url", "model", "throttle", "batch", "max_requests",
                                "max_requests_total", "max_request_bytes", "cache", "timeout",
                                "max_retries", "record", "replay", "profile", nullptr};
  // "|$" makes every argument optional and keyword-only, so any positional argument is refused by
  // the parser.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOOOOOOOOO:_Engine",
                                   const_cast<char**>(names), &k.base_url, &k.model, &k.throttle,
                                   &k.batch, &k.max_requests, &k.max_requests_total,
                                   &k.max_request_bytes, &k.cache, &k.timeout, &k.max_retries,
                                   &k.record, &k.replay, &k.profile)) {
    return nullptr;
  }
  return entry([&] {
    return guard([&]() -> Result<PyRef> {
      // The converted settings are built with the `cache` keyword kept as a Python object; a
      // refusal in either step skips the object creation.
      Result<public_::engine::Engine> built =
          then(converted(k), [&](const settings::Settings& s) { return s.build(k.cache); });
      return then(std::move(built), [&](public_::engine::Engine handle) {
        return engine_object(type, std::move(handle));
      });
    });
  });
}

// The `_process` static method: each call makes a new `_Engine` object around the handle of the
// process engine.
PyObject* engine_process(PyObject*, PyObject*) {
  return entry([&] {
    return guard([&]() -> Result<PyRef> {
      auto process = public_::default_engine();
      // A failure to get the process engine is its public error, raised.
      if (!process) return std::unexpected(raised(process.error()));
      // The class is taken from its cell, made once per process, so the method works before
      // `engine_class` has been called.
      return then(lib::type_of(engine_cell(), engine_spec), [&](PyTypeObject* type) {
        return engine_object(type, process->get());
      });
    });
  });
}

// The plan of `records` (already known not to be a column).
[[nodiscard]] Result<PyRef> planned(const Engine& engine, const asked::Question& question,
                                    PyObject* records, PyObject* batch, PyObject* context) {
  // The records are converted before batch and context, unlike the column path, which reads the
  // column first.
  Result<std::vector<std::string>> texts = input::texts(records);
  if (!texts) return std::unexpected(std::move(texts.error()));
  Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
  if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
  Result<std::optional<std::string>> shared = settings::context(context);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // Only batch and context are set; the planner runs over the converted texts without a call.
  public_::options::CallOptions options;
  options.batch = *batch_setting;
  options.context = std::move(*shared);
  auto report = engine.handle.plan_with(question.question, std::span<const std::string>(*texts), options);
  if (!report) return std::unexpected(raised(report.error()));
  // `plan::named` turns the report into the Python value returned.
  return plan::named(*report);
}

// The plan of a column's present rows: the column read first, then batch
// and context; null rows are neither planned nor counted.
[[nodiscard]] Result<PyRef> planned_column(const Engine& engine, const asked::Question& question,
                                           PyObject* records, PyObject* batch, PyObject* context) {
  // Reading the column comes first, so an unreadable column is refused before batch and context
  // are looked at.
  auto source = frame::Source::read(records);
  if (!source) return std::unexpected(std::move(source.error()));
  Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
  if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
  Result<std::optional<std::string>> shared = settings::context(context);
  if (!shared) return std::unexpected(std::move(shared.error()));
  public_::options::CallOptions options;
  options.batch = *batch_setting;
  options.context = std::move(*shared);
  std::expected<public_::plan::PlanReport, public_::error::Error> report;
  // A source is either a list of optional strings or an imported Arrow column; each is planned
  // over a span of its own row type.
  if (const auto* listed = std::get_if<std::vector<std::optional<std::string>>>(&source->column)) {
    report = engine.handle.plan_with(question.question,
                                     std::span<const std::optional<std::string>>(*listed), options);
  } else {
    // The Arrow series gives optional views of the rows; a read failure becomes a refusal with its
    // message.
    auto rows = arrow::read::series(std::get<arrow::ffi::Imported>(source->column));
    if (!rows) return input::refuse(rows.error().message());
    report = engine.handle.plan_with(
        question.question, std::span<const std::optional<std::string_view>>(*rows), options);
  }
  // A planner error is the public error, raised.
  if (!report) return std::unexpected(raised(report.error()));
  return plan::named(*report);
}

// Four required arguments; `plan` takes no verb, deadline or token because it sends nothing.
PyObject* engine_plan(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"question", "records", "batch", "context", nullptr};
  PyObject* question = nullptr;
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* context = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:plan", const_cast<char**>(names),
                                   &question, &records, &batch, &context)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    // The class check and the column test run before the guard, so only planning itself runs
    // inside it.
    const asked::Question* asked_question = asked::question_of(question);
    if (asked_question == nullptr) {
      return std::unexpected(args::wrong_type(question, "plan", "question", "Question"));
    }
    Result<bool> column = input::is_column(records);
    if (!column) return std::unexpected(std::move(column.error()));
    return guard([&]() -> Result<PyRef> {
      if (*column) return planned_column(lib::unbox<Engine>(self), *asked_question, records, batch, context);
      return planned(lib::unbox<Engine>(self), *asked_question, records, batch, context);
    });
  });
}

PyObject* engine_usage(PyObject* self, PyObject*) {
  return entry([&]() -> Result<PyRef> {
    // Reads the engine's totals directly; no guard is needed because nothing is sent.
    const auto counts = lib::unbox<Engine>(self).handle.usage();
    Result<PyRef> dict = checked(PyDict_New());
    if (!dict) return dict;
    // Five counters in a fixed order, each becoming a dict item under its name.
    const std::pair<const char*, std::uint64_t> items[] = {
        {"requests_sent", counts.requests_sent}, {"retries", counts.retries},
        {"cache_answers", counts.cache_answers}, {"input_tokens", counts.input_tokens},
        {"output_tokens", counts.output_tokens},
    };
    for (const auto& [key, value] : items) {
      Result<PyRef> number = checked(PyLong_FromUnsignedLongLong(value));
      if (!number) return number;
      // `PyDict_SetItemString` takes its own reference, so the `PyRef` can drop `number` at the
      // end of each pass.
      if (PyDict_SetItemString(dict->get(), key, number->get()) < 0) return fetched();
    }
    return dict;
  });
}

// The entries of the call methods come from methods/calls.h and `_stream` from stream/stream.h;
// `_process` is static and takes no argument, the null `self` going unread.
PyMethodDef engine_methods[] = {
    {"ask", args::method(engine_ask), METH_VARARGS | METH_KEYWORDS,
     "ask($self, verb, question, evidence, deadline, token, batch=None, context=None, tally=None)"
     "\n--\n\n"
     "`decide`, `choose`, `score`, `tag`, or `details` over one text. Each\n"
     "reads the one `details` call, so a question with runtime labels adds\n"
     "no send (decision 8). `details` gives the document as JSON text."},
    {"many", args::method(engine_many), METH_VARARGS | METH_KEYWORDS,
     "many($self, verb, question, records, batch, context, deadline, token, tally=None)\n--\n\n"
     "`decide_many` or `filter` over every record."},
    {"label_many", args::method(engine_label_many), METH_VARARGS | METH_KEYWORDS,
     "label_many($self, verb, question, records, batch, context, deadline, token, tally=None)"
     "\n--\n\n"
     "Runtime-label choose, score and tag over the shared details planner."},
    {"order", args::method(engine_order), METH_VARARGS | METH_KEYWORDS,
     "order($self, verb, question, records, batch, context, deadline, token)\n--\n\n"
     "`rank` gives each record's place, text, and probability, most likely\n"
     "first. `find` gives the selected unit's alone, or nothing."},
    {"annotate", args::method(engine_annotate), METH_VARARGS | METH_KEYWORDS,
     "annotate($self, questions, records, batch, deadline, token)\n--\n\n"
     "One dictionary per record, in the set's order."},
    {"recognize", args::method(engine_recognize), METH_VARARGS | METH_KEYWORDS,
     "recognize($self, ask, evidence, deadline, token)\n--\n\n"},
    {"relate", args::method(engine_relate), METH_VARARGS | METH_KEYWORDS,
     "relate($self, ask, given, deadline, token)\n--\n\n"},
    {"plan", args::method(engine_plan), METH_VARARGS | METH_KEYWORDS,
     "plan($self, question, records, batch, context)\n--\n\n"
     "The public core planner over a complete, validated input."},
    {"usage", args::method(engine_usage), METH_NOARGS, "usage($self)\n--\n\nThis engine's totals."},
    {"_stream", args::method(stream::engine_stream), METH_VARARGS | METH_KEYWORDS,
     "_stream($self, verb, question, source, batch, context, deadline, token, tally=None)\n--\n\n"
     "Prepare one caller-fed native core Batch for a Python iterator."},
    {"_process", args::method(engine_process), METH_NOARGS | METH_STATIC,
     "_process()\n--\n\nThe process engine, built once from the environment."},
    {nullptr, nullptr, 0, nullptr},
};

// The deallocator is `lib::dealloc<Engine>`, matching the `Boxed<Engine>` layout named in the
// spec.
PyType_Slot engine_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "_Engine(*, base_url=None, model=None, throttle=None, batch=None, "
                    "max_requests=None, max_requests_total=None, max_request_bytes=None, "
                    "cache=None, timeout=None, max_retries=None, record=None, replay=None, "
                    "profile=None)\n--\n\nThe engine behind `vq.Engine` and the module functions.")},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_methods, engine_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Engine>)},
    {0, nullptr},
};

// The instance size is that of the boxed `Engine`, so `lib::box` and `lib::unbox` share one
// layout.
PyType_Spec engine_spec = {
    "velquorin._velquorin._Engine", sizeof(lib::Boxed<Engine>), 0, Py_TPFLAGS_DEFAULT, engine_slots,
};

}  // namespace

// The class is made once per process in `engine_cell` and given out as a new reference.
Result<PyRef> engine_class() { return class_object(engine_cell(), engine_spec); }

}  // namespace velquorin::py::engine
