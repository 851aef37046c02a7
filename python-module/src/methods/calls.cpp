// The _Engine methods many, label_many, order, annotate, recognize and
// relate: on the Python thread the class checks, then inside the guard the
// copies, each method's own checks in their fixed order (the first refusal
// is raised and nothing has been sent), the controls, the call runner and
// the conversion of what it completes.
#include "methods/calls.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args/args.h"
#include "asked/question.h"
#include "asked/recognize.h"
#include "call/converted_calls.h"
#include "call/tally.h"
#include "diagnostics/guard.h"
#include "frame/host/functions.h"
#include "handle/engine.h"
#include "handle/settings.h"
#include "input/input.h"
#include "lib/boxed.h"
#include "lib/made.h"
#include "operations/kind.h"
#include "operations/operations.h"
#include "worker/run.h"
#include "worker/token.h"

namespace velquorin::py::engine {
namespace {

using public_::options::CallOptions;
using public_::options::CancelToken;
using public_::results::tally::Tally;

constexpr std::string_view kOneCut = "this call takes one cut, not a band";

// The shared flag of a `token` argument (a CancelToken or None), or the
// TypeError naming it.
[[nodiscard]] Result<std::optional<CancelToken>> token_arg(PyObject* value, const char* function) {
  if (value == Py_None) return std::optional<CancelToken>();
  std::optional<CancelToken> token = worker::token_of(value);
  if (!token) {
    return std::unexpected(args::wrong_type(value, function, "token", "CancelToken or None"));
  }
  return token;
}

// The shared tally of a `tally` argument (a Tally, None or left out), or
// the TypeError naming it.
[[nodiscard]] Result<std::optional<Tally>> tally_arg(PyObject* value, const char* function) {
  if (value == nullptr || value == Py_None) return std::optional<Tally>();
  std::optional<Tally> tally = tally::tally_of(value);
  if (!tally) return std::unexpected(args::wrong_type(value, function, "tally", "Tally or None"));
  return tally;
}

// The per-call settings that many, label_many and order check in this
// order: batch, then context, then the records.
struct Listed {
  std::optional<core::batch::Setting> batch;
  std::optional<std::string> context;
  std::vector<std::string> records;
};

[[nodiscard]] Result<Listed> listed(PyObject* records, PyObject* batch, PyObject* context) {
  Listed out;
  Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
  if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
  out.batch = *batch_setting;
  Result<std::optional<std::string>> shared = settings::context(context);
  if (!shared) return std::unexpected(std::move(shared.error()));
  out.context = std::move(*shared);
  Result<std::vector<std::string>> texts = input::texts(records);
  if (!texts) return std::unexpected(std::move(texts.error()));
  out.records = std::move(*texts);
  return out;
}

// The text of a single `evidence` argument: a str; a column or frame gets
// the container refusal, anything else "the evidence is a str".
[[nodiscard]] Result<std::string> evidence_text(PyObject* evidence) {
  Result<std::optional<std::string>> text = input::string(evidence, "the evidence");
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) return std::move(**text);
  if (auto refused = input::refuse_container(evidence); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return input::refuse("the evidence is a str");
}

struct ListArgs {
  PyObject* verb = nullptr;
  PyObject* question = nullptr;
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* context = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  PyObject* tally = nullptr;
};

// The arguments of many, label_many (with `tally`) and order (without),
// with their classes checked.
struct ListCall {
  std::string verb;
  const asked::Question* question = nullptr;
  std::optional<CancelToken> token;
  std::optional<Tally> tally;
};

[[nodiscard]] Result<ListCall> list_call(const ListArgs& a, const char* function) {
  ListCall call;
  Result<std::string> verb = args::text_argument(a.verb, function, "verb");
  if (!verb) return std::unexpected(std::move(verb.error()));
  call.verb = std::move(*verb);
  call.question = asked::question_of(a.question);
  if (call.question == nullptr) {
    return std::unexpected(args::wrong_type(a.question, function, "question", "Question"));
  }
  Result<std::optional<CancelToken>> token = token_arg(a.token, function);
  if (!token) return std::unexpected(std::move(token.error()));
  call.token = std::move(*token);
  Result<std::optional<Tally>> tally = tally_arg(a.tally, function);
  if (!tally) return std::unexpected(std::move(tally.error()));
  call.tally = std::move(*tally);
  return call;
}

// The column path of decide_many: batch, then context, then the column
// answered with the verb "decide".
[[nodiscard]] Result<PyRef> many_column(const Engine& self, const ListArgs& a, ListCall call) {
  Result<std::optional<core::batch::Setting>> batch = settings::batch(a.batch);
  if (!batch) return std::unexpected(std::move(batch.error()));
  Result<std::optional<std::string>> shared = settings::context(a.context);
  if (!shared) return std::unexpected(std::move(shared.error()));
  return frame::ask_column(self.handle, "decide", *call.question, a.records, *batch,
                           std::move(*shared), a.deadline, std::move(call.token),
                           std::move(call.tally));
}

[[nodiscard]] Result<PyRef> many_call(const Engine& self, const ListArgs& a, ListCall call) {
  public_::engine::Engine handle = self.handle;
  asked::Question question = *call.question;
  std::optional<public_::question::Question> filter;
  if (call.verb == "filter") {
    if (auto kind = operations::of_kind(question, "filter", "decide"); !kind) {
      return std::unexpected(std::move(kind.error()));
    }
    if (question.form == asked::Form::Banded) return input::refuse(kOneCut);
    filter = question.question;
  } else {
    // The banded form's kind name is "decide" too: both forms pass.
    if (auto kind = operations::of_kind(question, call.verb, "decide"); !kind) {
      return std::unexpected(std::move(kind.error()));
    }
    Result<bool> column = input::is_column(a.records);
    if (!column) return std::unexpected(std::move(column.error()));
    if (*column) return many_column(self, a, std::move(call));
  }
  Result<Listed> given = listed(a.records, a.batch, a.context);
  if (!given) return std::unexpected(std::move(given.error()));
  Result<input::Controls> controls = input::controls(a.deadline, std::move(call.token));
  if (!controls) return std::unexpected(std::move(controls.error()));
  worker::Operation<operations::Many> operation{
      given->batch, std::move(given->context),
      [handle = std::move(handle), question = std::move(question), filter = std::move(filter),
       records = std::move(given->records)](CallOptions options) mutable {
        return operations::many(handle, filter, question, std::move(records), std::move(options));
      }};
  auto completed = worker::run_tallied(*controls, std::move(call.tally), std::move(operation));
  if (!completed) return std::unexpected(std::move(completed.error()));
  return result::converted(std::move(*completed));
}

[[nodiscard]] Result<PyRef> label_many_call(const Engine& self, const ListArgs& a, ListCall call) {
  public_::engine::Engine handle = self.handle;
  asked::Question question = *call.question;
  if (auto kind = operations::of_kind(question, call.verb, call.verb); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  Result<Listed> given = listed(a.records, a.batch, a.context);
  if (!given) return std::unexpected(std::move(given.error()));
  Result<input::Controls> controls = input::controls(a.deadline, std::move(call.token));
  if (!controls) return std::unexpected(std::move(controls.error()));
  worker::Operation<operations::Many> operation{
      given->batch, std::move(given->context),
      [handle = std::move(handle), question = std::move(question.question),
       records = std::move(given->records)](CallOptions options) mutable {
        return operations::label_many(handle, question, std::move(records), std::move(options));
      }};
  auto completed = worker::run_tallied(*controls, std::move(call.tally), std::move(operation));
  if (!completed) return std::unexpected(std::move(completed.error()));
  return result::converted(std::move(*completed));
}

[[nodiscard]] Result<PyRef> order_call(const Engine& self, const ListArgs& a, ListCall call) {
  public_::engine::Engine handle = self.handle;
  asked::Question question = *call.question;
  if (auto kind = operations::of_kind(question, call.verb, call.verb); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (question.form == asked::Form::Banded) return input::refuse(kOneCut);
  const bool find = call.verb == "find";
  if (find && a.context != Py_None) return input::refuse("find does not take a shared context");
  Result<Listed> given = listed(a.records, a.batch, a.context);
  if (!given) return std::unexpected(std::move(given.error()));
  Result<input::Controls> controls = input::controls(a.deadline, std::move(call.token));
  if (!controls) return std::unexpected(std::move(controls.error()));
  worker::Operation<operations::Ordered> operation{
      given->batch, std::move(given->context),
      [handle = std::move(handle), question = std::move(question.question), find,
       records = std::move(given->records)](CallOptions options) mutable {
        return operations::order(handle, find, question, std::move(records), std::move(options));
      }};
  auto completed = worker::run_observed(*controls, std::move(operation));
  if (!completed) return std::unexpected(std::move(completed.error()));
  return result::converted(std::move(*completed));
}

// Parses and class-checks the arguments of many, label_many or order, then
// runs `body` inside the guard.
template <class Body>
PyObject* list_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* function,
                      bool takes_tally, Body body) {
  ListArgs a;
  // Without a tally the list ends one name early.
  static const char* names[] = {"verb",     "question", "records", "batch", "context",
                                "deadline", "token",    "tally",   nullptr};
  static const char* untallied[] = {"verb",     "question", "records", "batch",
                                    "context",  "deadline", "token",   nullptr};
  const std::string format = std::string(takes_tally ? "OOOOOOO|O:" : "OOOOOOO:") + function;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(),
                                   const_cast<char**>(takes_tally ? names : untallied),
                                   &a.verb, &a.question, &a.records, &a.batch, &a.context,
                                   &a.deadline, &a.token, &a.tally)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    Result<ListCall> call = list_call(a, function);
    if (!call) return std::unexpected(std::move(call.error()));
    return guard([&]() -> Result<PyRef> {
      return body(lib::unbox<Engine>(self), a, std::move(*call));
    });
  });
}

}  // namespace

PyObject* engine_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_method(self, args, kwargs, "many", true, &many_call);
}

PyObject* engine_label_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_method(self, args, kwargs, "label_many", true, &label_many_call);
}

PyObject* engine_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_method(self, args, kwargs, "order", false, &order_call);
}

PyObject* engine_annotate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"questions", "records", "batch", "deadline", "token", nullptr};
  PyObject* questions = nullptr;
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:annotate", const_cast<char**>(names),
                                   &questions, &records, &batch, &deadline, &token)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    const public_::set::QuestionSet* set = asked::question_set_of(questions);
    if (set == nullptr) {
      return std::unexpected(args::wrong_type(questions, "annotate", "questions", "_QuestionSet"));
    }
    Result<std::optional<CancelToken>> cancel = token_arg(token, "annotate");
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    return guard([&]() -> Result<PyRef> {
      public_::engine::Engine handle = lib::unbox<Engine>(self).handle;
      public_::set::QuestionSet copy = *set;
      Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
      if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
      Result<std::vector<std::string>> texts = input::texts(records);
      if (!texts) return std::unexpected(std::move(texts.error()));
      Result<input::Controls> controls = input::controls(deadline, std::move(*cancel));
      if (!controls) return std::unexpected(std::move(controls.error()));
      worker::Operation<std::vector<std::string>> operation{
          *batch_setting, std::nullopt,
          [handle = std::move(handle), set = std::move(copy),
           records = std::move(*texts)](CallOptions options) mutable {
            return operations::annotate(handle, set, std::move(records), std::move(options));
          }};
      auto completed = worker::run_observed(*controls, std::move(operation));
      if (!completed) return std::unexpected(std::move(completed.error()));
      return result::converted(std::move(*completed));
    });
  });
}

PyObject* engine_recognize(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"ask", "evidence", "deadline", "token", nullptr};
  PyObject* ask = nullptr;
  PyObject* evidence = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:recognize", const_cast<char**>(names), &ask,
                                   &evidence, &deadline, &token)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    const public_::recognize::Recognize* request = asked::recognize_of(ask);
    if (request == nullptr) {
      return std::unexpected(args::wrong_type(ask, "recognize", "ask", "_Recognize"));
    }
    Result<std::optional<CancelToken>> cancel = token_arg(token, "recognize");
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    return guard([&]() -> Result<PyRef> {
      public_::engine::Engine handle = lib::unbox<Engine>(self).handle;
      public_::recognize::Recognize copy = *request;
      Result<std::string> text = evidence_text(evidence);
      if (!text) return std::unexpected(std::move(text.error()));
      Result<input::Controls> controls = input::controls(deadline, std::move(*cancel));
      if (!controls) return std::unexpected(std::move(controls.error()));
      worker::Operation<asked::Recognized> operation{
          std::nullopt, std::nullopt,
          [handle = std::move(handle), request = std::move(copy),
           text = std::move(*text)](CallOptions options) {
            return operations::recognize(handle, request, text, std::move(options));
          }};
      auto completed = worker::run_observed(*controls, std::move(operation));
      if (!completed) return std::unexpected(std::move(completed.error()));
      return result::converted(std::move(*completed));
    });
  });
}

PyObject* engine_relate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"ask", "given", "deadline", "token", nullptr};
  PyObject* ask = nullptr;
  PyObject* given = nullptr;
  PyObject* deadline = nullptr;
  PyObject* token = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:relate", const_cast<char**>(names), &ask,
                                   &given, &deadline, &token)) {
    return nullptr;
  }
  return entry([&]() -> Result<PyRef> {
    const public_::relate::Relate* request = asked::relate_of(ask);
    if (request == nullptr) {
      return std::unexpected(args::wrong_type(ask, "relate", "ask", "_Relate"));
    }
    Result<std::optional<CancelToken>> cancel = token_arg(token, "relate");
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    return guard([&]() -> Result<PyRef> {
      public_::engine::Engine handle = lib::unbox<Engine>(self).handle;
      public_::relate::Relate copy = *request;
      Result<std::vector<public_::relate::Entity>> entities = input::entities(given);
      if (!entities) return std::unexpected(std::move(entities.error()));
      Result<input::Controls> controls = input::controls(deadline, std::move(*cancel));
      if (!controls) return std::unexpected(std::move(controls.error()));
      worker::Operation<std::vector<asked::Edge>> operation{
          std::nullopt, std::nullopt,
          [handle = std::move(handle), request = std::move(copy),
           entities = std::move(*entities)](CallOptions options) {
            return operations::relate(handle, request, entities, std::move(options));
          }};
      auto completed = worker::run_observed(*controls, std::move(operation));
      if (!completed) return std::unexpected(std::move(completed.error()));
      return result::converted(std::move(*completed));
    });
  });
}

}  // namespace velquorin::py::engine
