// The probe's Arrow entries: imports of real objects read back as Python
// values, holders of imports dropped on other threads, the probe's own exit
// gate, and a scriptable C producer whose release callbacks are logged.
#include "arrow.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "arrow/ffi.h"
#include "arrow/host/exit_gate.h"
#include "arrow/read.h"
#include "arrow/testing/producer.h"
#include "diagnostics/guard.h"
#include "lib/error.h"
#include "lib/exceptions.h"
#include "lib/pyref.h"
#include "probe_args.h"

namespace velquorin::py::probe {
namespace {

using arrow::ffi::Imported;
namespace read = arrow::read;
namespace producer = test::arrow;

constexpr const char* kHeld = "velquorin.probe.import";

// The log of every release callback the probe's producer received.
const std::shared_ptr<producer::ReleaseLog>& release_log() {
  static auto* log = new std::shared_ptr<producer::ReleaseLog>(std::make_shared<producer::ReleaseLog>());
  return *log;
}

std::unexpected<PyError> usage(const std::string& message) {
  return std::unexpected(raise(Kind::Usage, message, false));
}

Result<PyRef> text_or_none(const std::optional<std::string_view>& row) {
  if (!row) return PyRef::borrow(Py_None);
  return text(*row);
}

Result<PyRef> list_of(std::size_t size, const auto& item) {
  Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(size)));
  if (!list) return list;
  for (std::size_t i = 0; i < size; ++i) {
    Result<PyRef> made = item(i);
    if (!made) return made;
    PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), made->release());
  }
  return list;
}

Result<PyRef> rows_list(const read::Rows& rows) {
  return list_of(rows.size(), [&](std::size_t i) { return text_or_none(rows[i]); });
}

// A guarded entry that imports `object` as a column, reads it, and gives
// what `give` makes of its rows.
PyObject* read_column(PyObject* object, const auto& give) {
  return guarded([&]() -> Result<PyRef> {
    std::expected<Imported, PyError> imported = Imported::column(object);
    if (!imported) return std::unexpected(std::move(imported.error()));
    const std::expected<read::Rows, read::ReadError> rows = read::series(*imported);
    if (!rows) return usage(rows.error().message());
    return give(*rows);
  });
}

// column_rows(obj): the rows of a column import, a str or None each.
PyObject* column_rows(PyObject*, PyObject* object) { return read_column(object, rows_list); }

// column_count(obj): the row count of a column import; times the read alone.
PyObject* column_count(PyObject*, PyObject* object) {
  return read_column(object, [](const read::Rows& rows) { return checked(PyLong_FromSize_t(rows.size())); });
}

// frame_rows(obj, name): (the column's rows, every column's name, the batch
// count) of a frame import.
PyObject* frame_rows(PyObject*, PyObject* args) {
  return entry_with<PyObject*, PyObject*>(
      args, "OU:frame_rows", [](PyObject* object, PyObject* name_object) {
        return then(args::text(name_object), [&](const std::string& name) {
          return guard([&]() -> Result<PyRef> {
            std::expected<Imported, PyError> imported = Imported::stream(object, false);
            if (!imported) return std::unexpected(std::move(imported.error()));
            const auto frame = read::frame(*imported, name);
            if (!frame) return usage(frame.error().message());
            Result<PyRef> rows = rows_list(frame->rows);
            if (!rows) return rows;
            Result<PyRef> names =
                list_of(frame->columns.size(), [&](std::size_t i) -> Result<PyRef> {
                  const auto column_name = read::c_text(frame->columns[i]->name);
                  if (!column_name) return usage(column_name.error().message());
                  if (!*column_name) return PyRef::borrow(Py_None);
                  return text(**column_name);
                });
            if (!names) return names;
            return checked(Py_BuildValue("(OOn)", rows->get(), names->get(),
                                         static_cast<Py_ssize_t>(frame->batches.size())));
          });
        });
      });
}

struct Held {
  std::optional<Imported> imported;
};

void free_held(PyObject* capsule) { delete static_cast<Held*>(PyCapsule_GetPointer(capsule, kHeld)); }

// hold(obj, gated): an opaque holder of a column import (gated) or of a
// frame import (not gated); dropping the holder drops the import.
PyObject* hold(PyObject*, PyObject* args) {
  return guarded_with<PyObject*, int>(
      args, "Op:hold", [](PyObject* object, int gated) -> Result<PyRef> {
        std::expected<Imported, PyError> imported =
            gated ? Imported::column(object) : Imported::stream(object, false);
        if (!imported) return std::unexpected(std::move(imported.error()));
        auto held = std::make_unique<Held>(Held{std::move(*imported)});
        Result<PyRef> capsule = checked(PyCapsule_New(held.get(), kHeld, free_held));
        if (capsule) (void)held.release();
        return capsule;
      });
}

// drop_on_thread(holder): drops the held import on a new thread that the
// interpreter has never seen, joined with the interpreter lock let go.
PyObject* drop_on_thread(PyObject*, PyObject* holder) {
  return entry([&]() -> Result<PyRef> {
    auto* held = static_cast<Held*>(PyCapsule_GetPointer(holder, kHeld));
    if (held == nullptr) return fetched();
    std::optional<Imported> taken = std::move(held->imported);
    held->imported.reset();
    Py_BEGIN_ALLOW_THREADS
    std::thread([&taken] { taken.reset(); }).join();
    Py_END_ALLOW_THREADS
    return PyRef::borrow(Py_None);
  });
}

// exit_gate(): closes the probe's own copy of the gate, as _exit_gate does.
PyObject* exit_gate(PyObject* self, PyObject*) { return arrow::host::close_gate(self, nullptr); }

PyObject* mincore_calls(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(arrow::ffi::mincore_calls());
}

PyObject* release_calls(PyObject*, PyObject*) {
  return entry([&]() -> Result<PyRef> {
    const std::vector<std::string> calls = release_log()->calls();
    return list_of(calls.size(), [&](std::size_t i) { return text(calls[i]); });
  });
}

PyObject* reset_release_calls(PyObject*, PyObject*) {
  release_log()->clear();
  Py_RETURN_NONE;
}

// A list of str or None as the producer's rows.
Result<producer::Texts> texts_of(PyObject* list) {
  if (!PyList_Check(list)) return std::unexpected(PyError::of(PyExc_TypeError, "rows are a list of str or None"));
  producer::Texts texts;
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyObject* item = PyList_GetItem(list, i);  // borrowed
    if (item == Py_None) {
      texts.emplace_back();
      continue;
    }
    Result<std::string> text = args::text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    texts.emplace_back(std::move(*text));
  }
  return texts;
}

template <class T>
struct Named {
  std::string_view name;
  T value;
};

// The member of `table` named `name`, or a ValueError naming `what`.
template <class T, std::size_t N>
Result<T> chosen(const Named<T> (&table)[N], std::string_view name, const char* what) {
  for (const Named<T>& row : table) {
    if (row.name == name) return row.value;
  }
  return std::unexpected(PyError::of(PyExc_ValueError, std::string("unknown ") + what));
}

constexpr Named<producer::Hostile> kHostile[] = {
    {"", producer::Hostile::None},
    {"unmapped_values", producer::Hostile::UnmappedValues},
    {"offsets_past_values", producer::Hostile::OffsetsPastValues},
    {"format_before_guard", producer::Hostile::FormatBeforeGuard},
};

using Fail = producer::StreamScript::Fail;
constexpr Named<Fail> kFail[] = {
    {"", Fail::None},
    {"schema", Fail::Schema},
    {"schema_left_released", Fail::SchemaLeftReleased},
    {"no_get_schema", Fail::NoGetSchema},
    {"next", Fail::Next},
    {"no_get_next", Fail::NoGetNext},
};

using ErrorText = producer::StreamScript::Text;
constexpr Named<ErrorText> kErrorText[] = {
    {"", ErrorText::Given},
    {"null", ErrorText::Null},
    {"not_utf8", ErrorText::NotUtf8},
    {"no_callback", ErrorText::NoCallback},
};

// The capsule destructor of a well-behaved producer: releases what was not
// moved out, then frees the structure.
template <class T>
void free_structure(PyObject* capsule) {
  auto* structure = static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (structure == nullptr) {
    PyErr_Clear();
    return;
  }
  if (structure->release != nullptr) structure->release(structure);
  delete structure;
}

template <class T>
Result<PyRef> capsule_of(T structure, const char* name) {
  auto owned = std::make_unique<T>(structure);
  Result<PyRef> capsule = checked(PyCapsule_New(owned.get(), name, free_structure<T>));
  if (capsule) {
    (void)owned.release();
  } else if (owned->release != nullptr) {
    owned->release(owned.get());
  }
  return capsule;
}

// producer_array(rows, format="u", hostile="", schema_released=False,
//   array_released=False, *, schema_name="arrow_schema",
//   array_name="arrow_array"): the (schema, array) capsules of one column.
PyObject* producer_array(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"rows", "format", "hostile", "schema_released", "array_released",
                                   "schema_name", "array_name", nullptr};
  PyObject* rows = nullptr;
  const char* format = "u";
  const char* hostile = "";
  int schema_released = 0;
  int array_released = 0;
  const char* schema_name = "arrow_schema";
  const char* array_name = "arrow_array";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|sspp$ss:producer_array", const_cast<char**>(keywords),
                                   &rows, &format, &hostile, &schema_released, &array_released,
                                   &schema_name, &array_name)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    Result<producer::Texts> texts = texts_of(rows);
    if (!texts) return std::unexpected(std::move(texts.error()));
    Result<producer::Hostile> kind = chosen(kHostile, hostile, "hostile producer");
    if (!kind) return std::unexpected(std::move(kind.error()));
    producer::Made made{release_log()};
    made.hostile = *kind;
    ArrowSchema schema = producer::make_schema(made, format);
    ArrowArray array = producer::make_array(made, *texts, 0);
    // A released structure: the producer released it before handing it over.
    if (schema_released) schema.release(&schema);
    if (array_released) array.release(&array);
    Result<PyRef> schema_capsule = capsule_of(schema, schema_name);
    if (!schema_capsule) {
      if (array.release != nullptr) array.release(&array);
      return schema_capsule;
    }
    Result<PyRef> array_capsule = capsule_of(array, array_name);
    if (!array_capsule) return array_capsule;
    return checked(PyTuple_Pack(2, schema_capsule->get(), array_capsule->get()));
  });
}

// A stream whose get_next first has a thread of its own attach to the
// interpreter and detach again, as a producer does whose batches come from
// its own threads that need the interpreter (a dataset over a Python file
// system). An importer that held the interpreter lock across get_next would
// wait for that thread for good.
struct Attaching {
  ArrowArrayStream inner;
};

Attaching& attaching(ArrowArrayStream* stream) { return *static_cast<Attaching*>(stream->private_data); }

ArrowArrayStream attaching_stream(ArrowArrayStream inner) {
  ArrowArrayStream outer{};
  outer.private_data = new Attaching{inner};
  outer.get_schema = [](ArrowArrayStream* s, ArrowSchema* out) {
    ArrowArrayStream& in = attaching(s).inner;
    return in.get_schema(&in, out);
  };
  outer.get_next = [](ArrowArrayStream* s, ArrowArray* out) {
    std::thread([] { PyGILState_Release(PyGILState_Ensure()); }).join();
    ArrowArrayStream& in = attaching(s).inner;
    return in.get_next(&in, out);
  };
  outer.get_last_error = [](ArrowArrayStream* s) {
    ArrowArrayStream& in = attaching(s).inner;
    return in.get_last_error(&in);
  };
  outer.release = [](ArrowArrayStream* s) {
    Attaching* a = &attaching(s);
    if (a->inner.release != nullptr) a->inner.release(&a->inner);
    delete a;
    s->release = nullptr;
  };
  return outer;
}

// producer_stream(*, batches=[], column=None, fail="", fail_at=0, text="",
//   error="the producer failed", attach_in_next=False): the stream capsule
//   of a scripted stream, a frame of that one column when `column` is
//   given; with attach_in_next, every get_next first waits for a thread of
//   the producer's own that attaches to the interpreter.
PyObject* producer_stream(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"batches", "column", "fail", "fail_at", "text", "error",
                                   "attach_in_next", nullptr};
  PyObject* batches = nullptr;
  const char* column = nullptr;
  const char* fail = "";
  int fail_at = 0;
  const char* answer = "";
  const char* error = "the producer failed";
  int attach_in_next = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$Ozsissp:producer_stream", const_cast<char**>(keywords),
                                   &batches, &column, &fail, &fail_at, &answer, &error,
                                   &attach_in_next)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    producer::StreamScript script;
    if (batches != nullptr) {
      if (!PyList_Check(batches)) {
        return std::unexpected(PyError::of(PyExc_TypeError, "batches are a list of row lists"));
      }
      for (Py_ssize_t i = 0; i < PyList_Size(batches); ++i) {
        Result<producer::Texts> texts = texts_of(PyList_GetItem(batches, i));
        if (!texts) return std::unexpected(std::move(texts.error()));
        script.batches.push_back(std::move(*texts));
      }
    }
    if (column != nullptr) script.column = column;
    Result<Fail> failure = chosen(kFail, fail, "stream failure");
    if (!failure) return std::unexpected(std::move(failure.error()));
    Result<ErrorText> error_text = chosen(kErrorText, answer, "error text");
    if (!error_text) return std::unexpected(std::move(error_text.error()));
    script.fail = *failure;
    script.fail_at = fail_at;
    script.text = *error_text;
    script.error = error;
    ArrowArrayStream stream = producer::make_stream(producer::Made{release_log()}, std::move(script));
    if (attach_in_next) stream = attaching_stream(stream);
    return capsule_of(stream, "arrow_array_stream");
  });
}

PyMethodDef kMethods[] = {
    {"column_rows", column_rows, METH_O, nullptr},
    {"column_count", column_count, METH_O, nullptr},
    {"frame_rows", frame_rows, METH_VARARGS, nullptr},
    {"hold", hold, METH_VARARGS, nullptr},
    {"drop_on_thread", drop_on_thread, METH_O, nullptr},
    {"exit_gate", exit_gate, METH_NOARGS, nullptr},
    {"mincore_calls", mincore_calls, METH_NOARGS, nullptr},
    {"release_calls", release_calls, METH_NOARGS, nullptr},
    {"reset_release_calls", reset_release_calls, METH_NOARGS, nullptr},
    {"producer_array", args::method(producer_array), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"producer_stream", args::method(producer_stream), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_arrow_entries(PyObject* module) { return PyModule_AddFunctions(module, kMethods); }

}  // namespace velquorin::py::probe
