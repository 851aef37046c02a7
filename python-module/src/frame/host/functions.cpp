// The frame and column functions and the column path of ask and many;
// frame/host/functions.h gives the contract. Every refusal that can be
// made on the Python thread is made before the call thread starts, in a
// fixed order, so the first failing check decides the exception and nothing
// has been sent.
#include "frame/host/functions.h"

#include <chrono>
#include <utility>
#include <vector>

#include "args/args.h"
#include "arrow/ffi.h"
#include "arrow/host/export.h"
#include "arrow/host/pandas.h"
#include "arrow/write.h"
#include "asked/recognize.h"
#include "call/converted.h"
#include "call/steps.h"
#include "frame/operations.h"
#include "handle/engine.h"
#include "handle/settings.h"
#include "input/input.h"
#include "lib/exceptions.h"
#include "lib/raised.h"
#include "operations/annotated.h"
#include "public/set.h"
#include "worker/run.h"

namespace velquorin::py::frame {
namespace {

using arrow::write::BoolCell;
using arrow::write::Cells;
using arrow::write::Output;
using public_::options::CallOptions;
using public_::options::CancelToken;
using Instant = std::optional<std::chrono::steady_clock::time_point>;

// Refusal for ask_column when the verb is details.
constexpr std::string_view kDetails = "details reads one str, not a column";
// Refusal for ask_column when a shared context comes with any verb but decide.
constexpr std::string_view kSharedContext = "this column call does not take a shared context";

// The instant a recognize call's deadline counts from: now, taken once
// before the call starts, when a budget of 0 ms or more was given. Every
// row's recognition then shares the one end instant.
Instant deadline_start(const input::Controls& controls) {
  // No deadline, or a negative budget, gives no start instant.
  if (!controls.has_deadline || controls.deadline_ms < 0) return std::nullopt;
  return std::chrono::steady_clock::now();
}

// Wraps a frame call's output as the Arrow-backed Python value the frame calls return.
[[nodiscard]] Result<PyRef> arrow_value(Output&& output) {
  return arrow::write::Arrow::make(std::move(output));
}

// Builds a dict from each column name to the pandas value of its cells, inserted in column order:
// set order, then failed. A repeated name replaces the earlier entry, as PyDict_SetItem does.
[[nodiscard]] Result<PyRef> pandas_columns(Columns&& columns) {
  Result<PyRef> dict = checked(PyDict_New());
  if (!dict) return dict;
  // The cells are moved out, so `columns` is consumed here.
  for (auto& [name, cells] : columns) {
    Result<PyRef> pair = arrow::pandas(std::move(cells));
    if (!pair) return pair;
    Result<PyRef> key = text(name);
    if (!key) return key;
    if (PyDict_SetItem(dict->get(), key->get(), pair->get()) < 0) return fetched();
  }
  return dict;
}

[[nodiscard]] Result<PyRef> entity_dict(const public_::recognize::RecognizedEntity& entity) {
  Result<PyRef> dict = checked(PyDict_New());
  if (!dict) return dict;
  // All six values are made before any is checked. The first failure in this order is returned,
  // and the values already made are released by their PyRef.
  std::pair<const char*, Result<PyRef>> items[] = {
      {"text", text(entity.text)},
      {"start", checked(PyLong_FromUnsignedLongLong(entity.start))},
      {"end", checked(PyLong_FromUnsignedLongLong(entity.end))},
      {"length", checked(PyLong_FromUnsignedLongLong(entity.length))},
      {"kind", text(entity.kind)},
      {"strength", checked(PyFloat_FromDouble(entity.strength))},
  };
  for (auto& [key, value] : items) {
    if (!value) return std::unexpected(std::move(value.error()));
    if (PyDict_SetItemString(dict->get(), key, value->get()) < 0) return fetched();
  }
  return dict;
}

// One item per row: None for a null row, otherwise a list with one dict per entity, which may be
// empty.
[[nodiscard]] Result<PyRef> entity_rows(EntityRows&& rows) {
  Result<PyRef> list = checked(PyList_New(0));
  if (!list) return list;
  for (const auto& row : rows) {
    // Starts as a borrowed None and is replaced for present rows.
    Result<PyRef> item = PyRef::borrow(Py_None);
    if (row) {
      item = checked(PyList_New(0));
      if (!item) return item;
      for (const auto& entity : *row) {
        Result<PyRef> one = entity_dict(entity);
        if (!one) return one;
        if (PyList_Append(item->get(), one->get()) < 0) return fetched();
      }
    }
    if (PyList_Append(list->get(), item->get()) < 0) return fetched();
  }
  return list;
}

// One answer column of a column call: decisions as booleans (neither and
// null rows null), annotations as the column of the question's kind.
Cells answer_cells(const Answers& answers) {
  if (const auto* d = std::get_if<Answers::Decisions>(&answers.answers)) {
    Cells::Bool column;
    column.rows.reserve(d->rows.size());
    for (const auto& row : d->rows) {
      column.rows.push_back(row ? arrow::write::bool_cell(*row) : BoolCell::Null);
    }
    return Cells{std::move(column)};
  }
  // Anything that is not decisions is annotations, and the column type follows the question's
  // kind.
  const auto& a = std::get<Answers::Annotations>(answers.answers);
  return arrow::write::annotated(a.kind, a.rows);
}

// The plain list form: True, False or None per decision; None or the
// answer as `_Engine.annotate` gives it per annotation.
[[nodiscard]] Result<PyRef> answer_list(const Answers& answers) {
  Result<PyRef> list = checked(PyList_New(0));
  if (!list) return list;
  auto append = [&](Result<PyRef> item) -> Result<void> {
    if (!item) return std::unexpected(std::move(item.error()));
    if (PyList_Append(list->get(), item->get()) < 0) return fetched();
    return {};
  };
  if (const auto* d = std::get_if<Answers::Decisions>(&answers.answers)) {
    for (const auto& row : d->rows) {
      PyObject* value = Py_None;
      // Yes gives True and No gives False; any other decision, and a null row, stays None.
      if (row && *row == core::answer::Decision::Yes) value = Py_True;
      if (row && *row == core::answer::Decision::No) value = Py_False;
      if (auto done = append(PyRef::borrow(value)); !done) return std::unexpected(std::move(done.error()));
    }
    return list;
  }
  for (const auto& row : std::get<Answers::Annotations>(answers.answers).rows) {
    // Present rows use the same conversion as `_Engine.annotate`; a failed conversion ends the
    // list with its error.
    Result<PyRef> item = row ? engine::annotated(*row) : Result<PyRef>(PyRef::borrow(Py_None));
    if (auto done = append(std::move(item)); !done) return std::unexpected(std::move(done.error()));
  }
  return list;
}

// The column forms of ask and many, chosen by where the column came from.
[[nodiscard]] Result<PyRef> answer_value(const Answers& answers, bool pandas, bool polars,
                                         std::string_view verb) {
  // The pandas flag comes from how the source was read and is checked first. Polars comes from the
  // column's top package; anything else gets the plain list.
  if (pandas) return arrow::pandas(answer_cells(answers));
  if (polars) {
    // The polars column is named after the verb; a failure to build it is raised as a usage error.
    auto column = arrow::write::column(verb, answer_cells(answers));
    if (!column) return std::unexpected(raise(Kind::Usage, column.error().message(), false));
    return arrow::write::Arrow::make(std::move(*column));
  }
  return answer_list(answers);
}

// The frame and column functions' class checks, after `engine`: the
// question set or recognize request, then `on` where the function takes
// one (its `token` follows, in call/steps.h).
template <class Asked>
struct FrameCall {
  // Points into the argument objects, which the call's arguments keep alive for the whole call.
  const public_::engine::Engine* engine = nullptr;
  const Asked* asked = nullptr;
  // Empty for the column functions, which take no `on`.
  std::string on;
};

// _annotate_frame's steps after binding: the controls first, then batch,
// the frame check and the import of its stream.
[[nodiscard]] Result<call::Planned<Output, stop::Stop>> annotate_frame(
    const public_::engine::Engine& engine, const public_::set::QuestionSet& questions,
    PyObject* records, std::string on, PyObject* batch_value, call::Run& run) {
  // The controls (deadline and token) are checked first, so their refusal wins over any later one.
  Result<const input::Controls*> controls = run.controls();
  if (!controls) return std::unexpected(std::move(controls.error()));
  Result<std::optional<core::batch::Setting>> batch = engine::settings::batch(batch_value);
  if (!batch) return std::unexpected(std::move(batch.error()));
  // The frame check comes after batch, so a frame that is not polars is refused before anything is
  // imported.
  if (auto frame = input::polars_frame(records, "annotate"); !frame) {
    return std::unexpected(std::move(frame.error()));
  }
  // The worker gets its own copies of the handle and the set, so it reads no Python object once it
  // runs.
  public_::engine::Engine handle = engine;
  public_::set::QuestionSet set = questions;
  // Importing the stream is the last step on the Python thread; everything after it runs on the
  // worker with the moved-in captures.
  auto stream = arrow::ffi::Imported::stream(records, false);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return on_worker_tallied<Output>(
      std::move(*stream),
      [handle = std::move(handle), set = std::move(set), batch = *batch,
       on = std::move(on)](arrow::ffi::Imported imported, CallOptions options) {
        return frame::annotate_frame(handle, set, batch, on, std::move(imported),
                                     std::move(options));
      });
}

[[nodiscard]] Result<call::Planned<Output, stop::Stop>> recognize_frame(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& ask,
    PyObject* records, std::string on, call::Run& run) {
  Result<const input::Controls*> controls = run.controls();
  if (!controls) return std::unexpected(std::move(controls.error()));
  if (auto frame = input::polars_frame(records, "recognize"); !frame) {
    return std::unexpected(std::move(frame.error()));
  }
  // Taken after the controls and the frame check pass, so every row's recognition shares one end
  // instant counted from here.
  const Instant from = deadline_start(**controls);
  public_::engine::Engine handle = engine;
  public_::recognize::Recognize spec = ask;
  auto stream = arrow::ffi::Imported::stream(records, false);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return on_worker_tallied<Output>(
      std::move(*stream),
      [handle = std::move(handle), spec = std::move(spec), from,
       on = std::move(on)](arrow::ffi::Imported imported, CallOptions options) {
        return frame::recognize_frame(handle, spec, from, on, std::move(imported),
                                      std::move(options));
      });
}

[[nodiscard]] Result<call::Planned<Columns, stop::Stop>> annotate_column(
    const public_::engine::Engine& engine, const public_::set::QuestionSet& questions,
    PyObject* series, PyObject* batch_value, call::Run& run) {
  Result<const input::Controls*> controls = run.controls();
  if (!controls) return std::unexpected(std::move(controls.error()));
  Result<std::optional<core::batch::Setting>> batch = engine::settings::batch(batch_value);
  if (!batch) return std::unexpected(std::move(batch.error()));
  public_::engine::Engine handle = engine;
  public_::set::QuestionSet set = questions;
  // Refused before the column is read or imported.
  if (reserves_failed(set)) return input::refuse(kReserved);
  // The series is read only after the set check passes; the read Source is then moved to the
  // worker.
  auto source = Source::read(series);
  if (!source) return std::unexpected(std::move(source.error()));
  return on_worker_tallied<Columns>(
      std::move(*source), [handle = std::move(handle), set = std::move(set),
                           batch = *batch](Source read, CallOptions options) {
        return frame::annotate_column(handle, set, batch, read, std::move(options));
      });
}

[[nodiscard]] Result<call::Planned<EntityRows, stop::Stop>> recognize_column(
    const public_::engine::Engine& engine, const public_::recognize::Recognize& ask,
    PyObject* series, call::Run& run) {
  Result<const input::Controls*> controls = run.controls();
  if (!controls) return std::unexpected(std::move(controls.error()));
  // Taken before the series is read, so the time spent reading counts against the budget.
  const Instant from = deadline_start(**controls);
  public_::engine::Engine handle = engine;
  public_::recognize::Recognize spec = ask;
  auto source = Source::read(series);
  if (!source) return std::unexpected(std::move(source.error()));
  return on_worker_tallied<EntityRows>(
      std::move(*source), [handle = std::move(handle), spec = std::move(spec),
                           from](Source read, CallOptions options) {
        return frame::recognize_column(handle, spec, from, read, std::move(options));
      });
}

// Binds seven required arguments, then runs the class checks, the plan and the Arrow conversion,
// in that order.
PyObject* annotate_frame_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  // Keyword names in positional order, ended by the null entry; their count matches the seven `O`s
  // of the format and the template argument.
  static const char* names[] = {"engine",      "questions", "records", "on",
                                "batch_value", "deadline",  "token",   nullptr};
  using Checked = FrameCall<public_::set::QuestionSet>;
  return call::steps<7>(
      args, kwargs, "OOOOOOO:_annotate_frame", names,
      [](const call::Arguments<7>& a) -> Result<Checked> {
        constexpr const char* f = "_annotate_frame";
        // Class checks in a fixed order (engine, then questions, then `on`), so the first failing
        // one becomes the exception.
        auto handle = call::held(engine::engine_of(a[0]), a[0], f, "engine", "_Engine");
        if (!handle) return std::unexpected(std::move(handle.error()));
        auto set = call::held(asked::question_set_of(a[1]), a[1], f, "questions", "_QuestionSet");
        if (!set) return std::unexpected(std::move(set.error()));
        Result<std::string> on = args::text_argument(a[3], f, "on");
        if (!on) return std::unexpected(std::move(on.error()));
        return Checked{*handle, *set, std::move(*on)};
      },
      [](const call::Arguments<7>& a, Checked& c, call::Run& run) {
        // `records` and `batch_value` are checked only inside the plan, after the controls.
        return annotate_frame(*c.engine, *c.asked, a[2], std::move(c.on), a[4], run);
      },
      [](auto completed, const Checked&) {
        return result::converted_with(std::move(completed), arrow_value);
      });
}

// Six required arguments, since recognize takes no batch.
PyObject* recognize_frame_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"engine", "ask", "records", "on", "deadline", "token", nullptr};
  using Checked = FrameCall<public_::recognize::Recognize>;
  return call::steps<6>(
      args, kwargs, "OOOOOO:_recognize_frame", names,
      [](const call::Arguments<6>& a) -> Result<Checked> {
        constexpr const char* f = "_recognize_frame";
        auto handle = call::held(engine::engine_of(a[0]), a[0], f, "engine", "_Engine");
        if (!handle) return std::unexpected(std::move(handle.error()));
        auto spec = call::held(asked::recognize_of(a[1]), a[1], f, "ask", "_Recognize");
        if (!spec) return std::unexpected(std::move(spec.error()));
        Result<std::string> on = args::text_argument(a[3], f, "on");
        if (!on) return std::unexpected(std::move(on.error()));
        return Checked{*handle, *spec, std::move(*on)};
      },
      [](const call::Arguments<6>& a, Checked& c, call::Run& run) {
        return recognize_frame(*c.engine, *c.asked, a[2], std::move(c.on), run);
      },
      [](auto completed, const Checked&) {
        return result::converted_with(std::move(completed), arrow_value);
      });
}

// The column form takes no `on`; the series is passed on as it is.
PyObject* annotate_column_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"engine",   "questions", "series", "batch_value",
                                "deadline", "token",     nullptr};
  using Checked = FrameCall<public_::set::QuestionSet>;
  return call::steps<6>(
      args, kwargs, "OOOOOO:_annotate_column", names,
      [](const call::Arguments<6>& a) -> Result<Checked> {
        constexpr const char* f = "_annotate_column";
        auto handle = call::held(engine::engine_of(a[0]), a[0], f, "engine", "_Engine");
        if (!handle) return std::unexpected(std::move(handle.error()));
        auto set = call::held(asked::question_set_of(a[1]), a[1], f, "questions", "_QuestionSet");
        if (!set) return std::unexpected(std::move(set.error()));
        return Checked{*handle, *set, {}};
      },
      [](const call::Arguments<6>& a, Checked& c, call::Run& run) {
        return annotate_column(*c.engine, *c.asked, a[2], a[3], run);
      },
      [](auto completed, const Checked&) {
        // The completed columns become a dict of pandas values, one entry per column.
        return result::converted_with(std::move(completed), pandas_columns);
      });
}

PyObject* recognize_column_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"engine", "ask", "series", "deadline", "token", nullptr};
  using Checked = FrameCall<public_::recognize::Recognize>;
  return call::steps<5>(
      args, kwargs, "OOOOO:_recognize_column", names,
      [](const call::Arguments<5>& a) -> Result<Checked> {
        constexpr const char* f = "_recognize_column";
        auto handle = call::held(engine::engine_of(a[0]), a[0], f, "engine", "_Engine");
        if (!handle) return std::unexpected(std::move(handle.error()));
        auto spec = call::held(asked::recognize_of(a[1]), a[1], f, "ask", "_Recognize");
        if (!spec) return std::unexpected(std::move(spec.error()));
        return Checked{*handle, *spec, {}};
      },
      [](const call::Arguments<5>& a, Checked& c, call::Run& run) {
        return recognize_column(*c.engine, *c.asked, a[2], run);
      },
      [](auto completed, const Checked&) {
        // Each row's entities become a list of dicts, or None for a null row.
        return result::converted_with(std::move(completed), entity_rows);
      });
}

// Each docstring begins with the text signature and a `--` line, which CPython reads as the
// function's signature.
PyMethodDef annotate_frame_def = {
    "_annotate_frame", args::method(&annotate_frame_entry), METH_VARARGS | METH_KEYWORDS,
    "_annotate_frame(engine, questions, records, on, batch_value, deadline, token)\n--\n\n"
    "`annotate(set, frame, on=)`: the frame with one new column per question."};
PyMethodDef annotate_column_def = {
    "_annotate_column", args::method(&annotate_column_entry), METH_VARARGS | METH_KEYWORDS,
    "_annotate_column(engine, questions, series, batch_value, deadline, token)\n--\n\n"
    "`annotate(set, df, on=)` over a pandas frame's marked `on` column: each\n"
    "question's name to its values and dtype name, in set order (ticket 0122)."};
PyMethodDef recognize_frame_def = {
    "_recognize_frame", args::method(&recognize_frame_entry), METH_VARARGS | METH_KEYWORDS,
    "_recognize_frame(engine, ask, records, on, deadline, token)\n--\n\n"
    "`recognize(frame, on=)`: one row per name, over `each_named`."};
PyMethodDef recognize_column_def = {
    "_recognize_column", args::method(&recognize_column_entry), METH_VARARGS | METH_KEYWORDS,
    "_recognize_column(engine, ask, series, deadline, token)\n--\n\n"
    "`recognize(df, on=)` over a pandas frame's `on` column: one list of\n"
    "names per row, each a `dict` of 0106's fields but `row` (ticket 0122)."};

// Builds a module-level function with no self, with the extension module's name as its __module__.
// `def` has static storage, so it outlives every function object made from it.
[[nodiscard]] Result<PyRef> function(PyMethodDef& def) {
  Result<PyRef> module_name = text("velquorin._velquorin");
  if (!module_name) return module_name;
  return checked(PyCFunction_NewEx(&def, nullptr, module_name->get()));
}

}  // namespace

Result<PyRef> ask_column(const public_::engine::Engine& engine, std::string_view verb,
                         const asked::Question& question, PyObject* column,
                         std::optional<core::batch::Setting> batch,
                         std::optional<std::string> context, PyObject* deadline,
                         std::optional<CancelToken> token,
                         std::optional<public_::results::tally::Tally> tally) {
  // Refusals that need no Python work come first: details, then a shared context with a verb other
  // than decide, then the controls.
  if (verb == "details") return input::refuse(kDetails);
  if (context && verb != "decide") return input::refuse(kSharedContext);
  Result<input::Controls> controls = input::controls(deadline, std::move(token));
  if (!controls) return std::unexpected(std::move(controls.error()));
  using public_::question::Kind;
  const Kind kind = question.question.kind();
  std::optional<public_::set::QuestionSet> set;
  // Only annotation kinds that are not banded get a one-member set named after the verb. Decide
  // and banded questions pass a null set to the worker.
  if (question.form != asked::Form::Banded && kind != Kind::Decide && kind != Kind::Banded) {
    auto added = public_::set::QuestionSetBuilder().question(std::string(verb), question.question);
    if (!added) return std::unexpected(raised(added.error()));
    auto built = std::move(*added).build();
    if (!built) return std::unexpected(raised(built.error()));
    set.emplace(std::move(*built));
  }
  // The top package name of the column's type picks the polars form of the result.
  Result<std::string> package = input::top(column);
  if (!package) return std::unexpected(std::move(package.error()));
  const bool polars = *package == "polars";
  public_::engine::Engine handle = engine;
  public_::question::Question asked = question.question;
  // The column is read last on the Python thread, and its `pandas` flag is kept before the Source
  // moves to the worker.
  auto source = Source::read(column);
  if (!source) return std::unexpected(std::move(source.error()));
  const bool pandas = source->pandas;
  // Hands the work to the call runner with the controls and the tally; its error is passed on
  // unchanged.
  auto completed = worker::run_tallied(
      *controls, std::move(tally),
      on_worker_tallied<Answers>(
          std::move(*source),
          [handle = std::move(handle), asked = std::move(asked), set = std::move(set), batch,
           context = std::move(context)](Source read, CallOptions options) {
            return frame::ask_column(handle, asked, set ? &*set : nullptr, batch, context, read,
                                     std::move(options));
          }));
  if (!completed) return std::unexpected(std::move(completed.error()));
  // `verb` is captured by reference, and the conversion runs before this function returns.
  return result::converted_with(std::move(*completed), [&](Answers&& answers) {
    return answer_value(answers, pandas, polars, verb);
  });
}

// Each call makes a new function object over the same static definition.
Result<PyRef> annotate_frame_function() { return function(annotate_frame_def); }
Result<PyRef> recognize_frame_function() { return function(recognize_frame_def); }
Result<PyRef> annotate_column_function() { return function(annotate_column_def); }
Result<PyRef> recognize_column_function() { return function(recognize_column_def); }

}  // namespace velquorin::py::frame
