// _Engine.ask: one question over one text, the main road of the system.
// On the Python thread (the steps of call/steps.h): the verb check, the
// column test, the evidence; on the call thread: the kind guard, the
// single-record call and the record's details.
#include <optional>
#include <string>
#include <utility>

#include "args/args.h"
#include "asked/question.h"
#include "call/converted.h"
#include "call/steps.h"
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

namespace velquorin::py::engine {
namespace {

using public_::error::Error;
using public_::results::Details;

// The work of one `ask` on the call thread. Owns its copies of the engine
// handle, the question and the text.
worker::Operation<Details> ask_operation(public_::engine::Engine handle,
                                         public_::question::Question question, std::string text) {
  // The operation is built empty and given only `run`, so its batch and context members keep their
  // defaults: one text takes neither. The lambda captures the handle, question and text by move,
  // so the work on the call thread needs no Python object.
  worker::Operation<Details> operation;
  operation.run = [handle = std::move(handle), question = std::move(question),
                   text = std::move(text)](public_::options::CallOptions options)
      -> std::expected<result::Completed<Details>, Error> {
    using public_::question::Kind;
    // The kind guard admits the five kinds that can be answered from one `details` call and
    // refuses the rest under the name "details". It runs on the call thread before `keyed`, so a
    // refused kind sends nothing.
    if (auto admitted = public_::engine::Engine::only(
            question, {Kind::Decide, Kind::Banded, Kind::Choose, Kind::Tag, Kind::Score},
            "details");
        !admitted) {
      return std::unexpected(std::move(admitted.error()));
    }
    // `keyed` is the one single-record call, made with the options the runner hands in; its error
    // is returned unchanged.
    auto keyed = handle.keyed(question, text, std::move(options));
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    // `try_map` turns the answered pair into `Details` (the first part and the second, with the
    // backend URL text and the profile) and keeps the facts of the keyed result beside the new
    // value, so a failure of `Details::of` also ends the operation.
    auto detailed = std::move(*keyed).try_map([&](public_::engine::Keyed&& answered) {
      return Details::of(answered.first, question, handle.facade()->settings().backend.url.text(),
                         handle.profile(), std::move(answered.second));
    });
    if (!detailed) return std::unexpected(std::move(detailed.error()));
    // The completed value carries the call facts of the keyed call, so a later conversion can
    // still reach them.
    return result::Completed<Details>::make(std::move(detailed->value), detailed->facts);
  };
  return operation;
}

// The class-checked verb and question of one `ask`.
struct Asked {
  // The verb as the caller gave it, already known to be text.
  std::string verb;
  // Borrowed from the Python `Question` object in the argument tuple; it stays valid only while
  // that argument lives, which is why `ask` copies it before building the operation.
  const asked::Question* question = nullptr;
};

// Runs on the Python thread, in a fixed order: the verb's kind check, the column test, then either
// the column path or the single-text checks. The first refusal is returned and nothing has been
// sent.
[[nodiscard]] Result<call::Planned<Details>> ask(const public_::engine::Engine& engine,
                                                 const Asked& checked, PyObject* evidence,
                                                 PyObject* batch, PyObject* context,
                                                 call::Run& run) {
  const std::string& verb = checked.verb;
  // Copies of the handle and the question, so the planned work owns its inputs apart from the
  // Python objects.
  public_::engine::Engine handle = engine;
  asked::Question asked = *checked.question;
  // "details" skips this check because it accepts any of the kinds admitted later by `only`; every
  // other verb must match the question's kind, e.g. "score" over a decide question is refused
  // here.
  if (verb != "details") {
    if (auto verb_ok = operations::of_kind(asked, verb, verb); !verb_ok) {
      return std::unexpected(std::move(verb_ok.error()));
    }
  }
  // A column goes to `frame::ask_column`, which takes batch and context; they are checked there in
  // that order, batch first.
  Result<bool> column = input::is_column(evidence);
  if (!column) return std::unexpected(std::move(column.error()));
  if (*column) {
    Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
    if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
    Result<std::optional<std::string>> shared = settings::context(context);
    if (!shared) return std::unexpected(std::move(shared.error()));
    return frame::ask_column(handle, verb, asked, evidence, *batch_setting, std::move(*shared),
                             run.deadline(), run.take_token(), run.take_tally());
  }
  // A null pointer means the optional argument was not passed; any value other than None for batch
  // or context is refused for a single text.
  if ((batch != nullptr && batch != Py_None) || (context != nullptr && context != Py_None)) {
    return input::refuse("one text does not take batch or shared context");
  }
  Result<std::optional<std::string>> text = input::string(evidence, "the evidence");
  if (!text) return std::unexpected(std::move(text.error()));
  // A non-str evidence gets the container refusal first, so a frame-like value gets its own
  // message, and anything else "the evidence is a str".
  if (!*text) {
    if (auto container = input::refuse_container(evidence); !container) {
      return std::unexpected(std::move(container.error()));
    }
    return input::refuse("the evidence is a str");
  }
  return ask_operation(std::move(handle), std::move(asked.question), std::move(**text));
}

}  // namespace

// Five required arguments and three optional ones (batch, context, tally), all parsed as objects.
PyObject* engine_ask(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"verb",  "question", "evidence", "deadline", "token",
                                "batch", "context",  "tally",    nullptr};
  using Arguments = call::Arguments<8>;
  // Three steps: the class checks, then the planning inside the guard, then the conversion of the
  // completed details into the verb's result.
  return call::steps<8>(
      args, kwargs, "OOOOO|OOO:ask", names,
      [](const Arguments& a) -> Result<Asked> {
        Result<std::string> verb = args::text_argument(a[0], "ask", "verb");
        if (!verb) return std::unexpected(std::move(verb.error()));
        // `question_of` gives null for a value of another class; `held` turns that into the
        // refusal naming `ask`, `question` and `Question`.
        auto question = call::held(asked::question_of(a[1]), a[1], "ask", "question", "Question");
        if (!question) return std::unexpected(std::move(question.error()));
        return Asked{std::move(*verb), *question};
      },
      [self](const Arguments& a, const Asked& checked, call::Run& run) {
        // Deadline, token and tally are not read here; the column path takes them from `run`.
        const auto& [verb, question, evidence, deadline, token, batch, context, tally] = a;
        return ask(lib::unbox<Engine>(self).handle, checked, evidence, batch, context, run);
      },
      [](result::Completed<Details> completed, const Asked& checked) {
        // The verb picks what the one details record becomes, so `decide` and `details` over the
        // same record convert differently.
        return result::converted(std::move(completed), checked.verb);
      });
}

}  // namespace velquorin::py::engine
