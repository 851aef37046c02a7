// Streams with faults Python cannot cause: a stream thread that cannot
// start, and stream work that faults; each gives the stream's receipt too.
#include "stream.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "asked/question.h"
#include "diagnostics/guard.h"
#include "handle/engine.h"
#include "lib/error.h"
#include "probe_args.h"
#include "stream/stream.h"
#include "worker/completion.h"

namespace velquorin::py::probe {
namespace {

std::expected<worker::Joinable, int> no_thread(std::string_view, std::move_only_function<void()>) {
  return std::unexpected(EAGAIN);
}

void fault() { throw std::runtime_error("probe fault in the stream's work"); }

// stream(engine, verb, question, source, fault): a stream made as
// _Engine._stream makes it with batch, context, deadline and token None;
// `fault` is "none", "start" (the thread cannot start) or "work" (the work
// faults as it starts). Gives (the stream, its CompletionReceipt).
PyObject* stream(PyObject*, PyObject* args) {
  return entry_with<PyObject*, const char*, PyObject*, PyObject*, const char*>(
      args, "OsOOs:stream",
      [](PyObject* engine, const char* verb, PyObject* question, PyObject* source,
         const char* fault_name) -> Result<PyRef> {
        const public_::engine::Engine* handle = engine::engine_of(engine);
        const asked::Question* asked = asked::question_of(question);
        if (handle == nullptr || asked == nullptr) {
          return std::unexpected(PyError::of(PyExc_TypeError, "an _Engine and a Question"));
        }
        std::shared_ptr<worker::ReceiptState> receipt;
        stream::Seam seam;
        seam.receipt = &receipt;
        const std::string_view which = fault_name;
        if (which == "start") seam.start = &no_thread;
        if (which == "work") seam.at_start = &fault;
        Result<PyRef> made = guard([&] {
          return stream::prepare(*handle, verb, *asked, source, Py_None, Py_None, Py_None,
                                 std::nullopt, std::nullopt, seam);
        });
        if (!made) return made;
        Result<PyRef> shown = worker::completion_receipt(receipt);
        if (!shown) return shown;
        return checked(Py_BuildValue("(OO)", made->get(), shown->get()));
      });
}

PyMethodDef entries[] = {
    {"stream", &stream, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_stream_entries(PyObject* module) { return PyModule_AddFunctions(module, entries); }

}  // namespace velquorin::py::probe
