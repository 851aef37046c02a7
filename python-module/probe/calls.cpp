// The probe's entries for the record calls' conversions.
#include "calls.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call/converted_calls.h"
#include "diagnostics/guard.h"
#include "events.h"
#include "lib/error.h"
#include "operations/annotated.h"
#include "probe_args.h"
#include "public/results/call.h"
#include "result/completed.h"

namespace velquorin::py::probe {

// Builds the probe's fixed call facts and two entries that turn Python arguments into engine
// values and pass them to the module's converters. converted_documents reads a sequence of texts
// and a list of event descriptions, wraps the documents and facts_of's counts in a Completed,
// attaches the events as its details and hands it to result::converted. annotated checks its
// numbers, fills one NamedAnnotation and hands it to engine::annotated. Both parse their arguments
// through entry_with's format string and stop at the first failing step.
public_::results::call::Facts facts_of(double seconds, const char* cost) {
  public_::results::call::Facts facts;
  facts.records = 2;
  facts.requests_sent = 1;
  facts.input_tokens = 7;
  facts.output_tokens = 3;
  facts.model = "model-a";
  facts.seconds = seconds;
  // A null cost, which is None through the "z" format, leaves estimated_cost_usd at its default,
  // so the facts carry no cost.
  if (cost != nullptr) facts.estimated_cost_usd = cost;
  return facts;
}

PyObject* converted_documents(PyObject*, PyObject* args) {
  return entry_with<PyObject*, double, const char*, PyObject*>(
      args, "OdzO:converted_documents",
      [](PyObject* texts, double seconds, const char* cost, PyObject* events) -> Result<PyRef> {
        std::vector<std::string> documents;
        // PyObject_Length gives -1 with an exception set when `texts` has no length, and that
        // error ends the entry.
        const Py_ssize_t n = PyObject_Length(texts);
        if (n < 0) return fetched();
        for (Py_ssize_t i = 0; i < n; ++i) {
          // PySequence_GetItem returns a new reference, so stealing it releases each item at the
          // end of its turn.
          PyRef item = PyRef::steal(PySequence_GetItem(texts, i));
          if (!item) return fetched();
          Result<std::string> document = args::text(item.get());
          if (!document) return std::unexpected(std::move(document.error()));
          documents.push_back(std::move(*document));
        }
        // Events are read only after every document, so a bad document is reported before a bad
        // event description.
        Result<result::Events> details = events_of(events);
        if (!details) return std::unexpected(std::move(details.error()));
        auto completed = result::Completed<std::vector<std::string>>::make(std::move(documents),
                                                                           facts_of(seconds, cost));
        completed.details = std::move(*details);
        return result::converted(std::move(completed));
      });
}

PyObject* annotated(PyObject*, PyObject* args) {
  return entry_with<int, int, double, const char*, PyObject*>(
      args, "iidzO:annotated",
      [](int kind, int class_byte, double score, const char* label,
         PyObject* labels) -> Result<PyRef> {
        // The range check comes before the casts below, because without it a class byte of 256
        // would become 0 in the uint8_t and an unknown kind would reach AnnotationKind.
        if (kind < 0 || kind > 4 || class_byte < 0 || class_byte > 255) {
          return std::unexpected(
              PyError::of(PyExc_ValueError, "a kind is 0 to 4 and a class byte 0 to 255"));
        }
        public_::annotated::NamedAnnotation answer;
        answer.name = "member";
        answer.kind = static_cast<public_::annotated::AnnotationKind>(kind);
        answer.class_byte = static_cast<std::uint8_t>(class_byte);
        answer.score = score;
        if (label != nullptr) answer.label = std::string(label);
        const Py_ssize_t n = PyObject_Length(labels);
        if (n < 0) return fetched();
        for (Py_ssize_t i = 0; i < n; ++i) {
          PyRef item = PyRef::steal(PySequence_GetItem(labels, i));
          if (!item) return fetched();
          // Each label must be a str: anything else, bytes included, makes this null with an
          // exception set. The UTF-8 is copied into a std::string before `item` is released.
          const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), nullptr);
          if (utf8 == nullptr) return fetched();
          answer.labels.emplace_back(utf8);
        }
        return engine::annotated(answer);
      });
}

}  // namespace velquorin::py::probe
