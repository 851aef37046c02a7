// _Engine.ask: one question over one text, the main road of the system.
// On the Python thread: the verb check, the column test, the evidence;
// on the call thread: the kind guard, the single-record call and the
// record's details.
#include <optional>
#include <string>
#include <utility>

#include "args/args.h"
#include "asked/question.h"
#include "call/converted.h"
#include "call/tally.h"
#include "diagnostics/guard.h"
#include "frame/host/functions.h"
#include "handle/engine.h"
#include "handle/settings.h"
#include "input/input.h"
#include "lib/boxed.h"
#include "lib/exceptions.h"
#include "methods/calls.h"
#include "operations/kind.h"
#include "public/engine.h"
#include "public/results.h"
#include "worker/run.h"
#include "worker/token.h"

namespace velquorin::py::engine {
namespace {

using public_::error::Error;
using public_::results::Details;

// The work of one `ask` on the call thread. Owns its copies of the engine
// handle, the question and the text.
worker::Operation<Details> ask_operation(public_::engine::Engine handle,
                                         public_::question::Question question, std::string text) {
  worker::Operation<Details> operation;
  operation.run = [handle = std::move(handle), question = std::move(question),
                   text = std::move(text)](public_::options::CallOptions options)
      -> std::expected<result::Completed<Details>, Error> {
    using public_::question::Kind;
    if (auto admitted = public_::engine::Engine::only(
            question, {Kind::Decide, Kind::Banded, Kind::Choose, Kind::Tag, Kind::Score},
            "details");
        !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    auto keyed = handle.keyed(question, text, std::move(options));
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    auto detailed = std::move(*keyed).try_map([&](public_::engine::Keyed&& answered) {
      return Details::of(answered.first, question, handle.facade()->settings().backend.url.text(),
                         handle.profile(), std::move(answered.second));
    });
    if (!detailed) return std::unexpected(std::move(detailed.error()));
    return result::Completed<Details>::make(std::move(detailed->value), detailed->facts);
  };
  return operation;
}

[[nodiscard]] Result<PyRef> ask(const public_::engine::Engine& engine, const std::string& verb,
                                const asked::Question& question, PyObject* evidence,
                                PyObject* deadline,
                                std::optional<public_::options::CancelToken> token, PyObject* batch,
                                PyObject* context,
                                std::optional<public_::results::tally::Tally> tally) {
  public_::engine::Engine handle = engine;
  asked::Question asked = question;
  if (verb != "details") {
    if (auto verb_ok = operations::of_kind(asked, verb, verb); !verb_ok) {
      return std::unexpected(std::move(verb_ok.error()));
    }
  }
  Result<bool> column = input::is_column(evidence);
  if (!column) return std::unexpected(std::move(column.error()));
  if (*column) {
    Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
    if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
    Result<std::optional<std::string>> shared = settings::context(context);
    if (!shared) return std::unexpected(std::move(shared.error()));
    return frame::ask_column(handle, verb, asked, evidence, *batch_setting, std::move(*shared),
                             deadline, std::move(token), std::move(tally));
  }
  if ((batch != nullptr && batch != Py_None) || (context != nullptr && context != Py_None)) {
    return input::refuse("one text does not take batch or shared context");
  }
  Result<std::optional<std::string>> text = input::string(evidence, "the evidence");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) {
    if (auto container = input::refuse_container(evidence); !container) {
      return std::unexpected(std::move(container.error()));
    }
    return input::refuse("the evidence is a str");
  }
  Result<input::Controls> controls = input::controls(deadline, std::move(token));
  if (!controls) return std::unexpected(std::move(controls.error()));
  Result<result::Completed<Details>> completed = worker::run_tallied(
      *controls, std::move(tally),
      ask_operation(std::move(handle), std::move(asked.question), std::move(**text)));
  if (!completed) return std::unexpected(std::move(completed.error()));
  return result::converted(std::move(*completed), verb);
}

}  // namespace

PyObject* engine_ask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"verb",  "question", "evidence", "deadline", "token",
                                "batch", "context",  "tally",    nullptr};
  PyObject* verb = nullptr;
  PyObject* question = nullptr;
  PyObject* evidence = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  PyObject* batch = nullptr;
  PyObject* context = nullptr;
  PyObject* tally = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|OOO:ask", const_cast<char**>(names), &verb,
                                   &question, &evidence, &deadline, &token, &batch, &context,
                                   &tally)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    Result<std::string> verb_text = args::text_argument(verb, "ask", "verb");
    if (!verb_text) return std::unexpected(std::move(verb_text.error()));
    const asked::Question* asked = asked::question_of(question);
    if (asked == nullptr) {
      return std::unexpected(args::wrong_type(question, "ask", "question", "Question"));
    }
    std::optional<public_::options::CancelToken> cancel;
    if (token != Py_None) {
      cancel = worker::token_of(token);
      if (!cancel) {
        return std::unexpected(args::wrong_type(token, "ask", "token", "CancelToken or None"));
      }
    }
    std::optional<public_::results::tally::Tally> summed;
    if (tally != nullptr && tally != Py_None) {
      summed = tally::tally_of(tally);
      if (!summed) return std::unexpected(args::wrong_type(tally, "ask", "tally", "Tally or None"));
    }
    return guard([&]() -> Result<PyRef> {
      return ask(lib::unbox<Engine>(self).handle, *verb_text, *asked, evidence, deadline,
                 std::move(cancel), batch, context, std::move(summed));
    });
  });
}

}  // namespace velquorin::py::engine
