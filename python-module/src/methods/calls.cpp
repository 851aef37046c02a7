// The _Engine methods many, label_many, order, annotate, recognize and
// relate, each as the steps of call/steps.h over its own parts: the
// class checks, then inside the guard the copies and its own checks in
// their fixed order (the first refusal is raised and nothing has been
// sent), the operation and the conversion of what it completes.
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
#include "call/steps.h"
#include "frame/host/functions.h"
#include "handle/engine.h"
#include "handle/settings.h"
#include "input/input.h"
#include "lib/boxed.h"
#include "lib/made.h"
#include "operations/kind.h"
#include "operations/operations.h"
#include "worker/run.h"

namespace velquorin::py::engine {
namespace {

using public_::options::CallOptions;

// Refused for a banded question by filter and order, which need a single cut.
constexpr std::string_view kOneCut = "this call takes one cut, not a band";

// The conversion of every call here: the completed value's own overload
// of result::converted (call/converted_calls.h).
constexpr auto converted_call = [](auto completed, const auto&) {
  // Ignores the checked arguments: each completed type carries all the conversion needs.
  return result::converted(std::move(completed));
};

// The per-call settings that many, label_many and order check in this
// order: batch, then context, then the records.
struct Listed {
  // Empty when batch was None.
  std::optional<core::batch::Setting> batch;
  // Empty when context was None.
  std::optional<std::string> context;
  std::vector<std::string> records;
};

// Batch, then context, then the records; the first refusal returns, so a bad batch is reported
// even when the records are bad as well.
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
  // A str: its text is the evidence.
  if (*text) return std::move(**text);
  // Not a str: a column or frame gets the container refusal, so the message names what was given.
  if (auto refused = input::refuse_container(evidence); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return input::refuse("the evidence is a str");
}

// The arguments of many, label_many (with `tally`) and order (without), in
// their parameter order; order leaves the last slot null.
using ListArguments = call::Arguments<8>;

// Those arguments with the classes of verb and question checked.
struct ListCall {
  // The verb as given; `many`, `label_many` and `order` each check it against the question's kind
  // themselves.
  std::string verb;
  // Borrowed from the Python question argument; each body copies what it needs before building its
  // operation.
  const asked::Question* question = nullptr;
  // Records, batch and context stay borrowed Python objects here; each body converts them in its
  // own order.
  PyObject* records = nullptr;
  PyObject* batch = nullptr;
  PyObject* context = nullptr;
};

// Shared by the three list methods; for `order` the tally slot is null and unread.
[[nodiscard]] Result<ListCall> list_call(const ListArguments& a, const char* function) {
  const auto& [verb_arg, question_arg, records, batch, context, deadline, token, tally] = a;
  ListCall list;
  Result<std::string> verb = args::text_argument(verb_arg, function, "verb");
  if (!verb) return std::unexpected(std::move(verb.error()));
  list.verb = std::move(*verb);
  Result<const asked::Question*> question =
      call::held(asked::question_of(question_arg), question_arg, function, "question", "Question");
  if (!question) return std::unexpected(std::move(question.error()));
  list.question = *question;
  list.records = records;
  list.batch = batch;
  list.context = context;
  return list;
}

// The column path of decide_many: batch, then context, then the column
// answered with the verb "decide".
[[nodiscard]] Result<PyRef> many_column(const Engine& self, const ListCall& list, call::Run& run) {
  // Batch before context, as in `listed`; the column itself is read by `frame::ask_column`.
  Result<std::optional<core::batch::Setting>> batch = settings::batch(list.batch);
  if (!batch) return std::unexpected(std::move(batch.error()));
  Result<std::optional<std::string>> shared = settings::context(list.context);
  if (!shared) return std::unexpected(std::move(shared.error()));
  // The verb passed is always "decide", since only `decide_many` reaches this path; deadline,
  // token and tally move out of `run` into the column call.
  return frame::ask_column(self.handle, "decide", *list.question, list.records, *batch,
                           std::move(*shared), run.deadline(), run.take_token(),
                           run.take_tally());
}

[[nodiscard]] Result<call::Planned<operations::Many>> many_call(const Engine& self,
                                                                 const ListCall& list,
                                                                 call::Run& run) {
  // Copies taken before any check, so the operation owns them once built.
  public_::engine::Engine handle = self.handle;
  asked::Question question = *list.question;
  std::optional<public_::question::Question> filter;
  // `filter` is checked against the decide kind under its own name, refuses the banded form, and
  // keeps the plain question in `filter`; it never takes the column path.
  if (list.verb == "filter") {
    if (auto kind = operations::of_kind(question, "filter", "decide"); !kind) {
      return std::unexpected(std::move(kind.error()));
    }
    if (question.form == asked::Form::Banded) return input::refuse(kOneCut);
    filter = question.question;
  } else {
    // The banded form's kind name is "decide" too: both forms pass.
    if (auto kind = operations::of_kind(question, list.verb, "decide"); !kind) {
      return std::unexpected(std::move(kind.error()));
    }
    Result<bool> column = input::is_column(list.records);
    if (!column) return std::unexpected(std::move(column.error()));
    // Only here does a column of records leave the list path; the column call is planned in place
    // of a worker operation.
    if (*column) return many_column(self, list, run);
  }
  // A plain list: batch, context and records converted in that order.
  Result<Listed> given = listed(list.records, list.batch, list.context);
  if (!given) return std::unexpected(std::move(given.error()));
  // The operation takes the batch and context settings first, then the work; `filter` stays empty
  // for `decide_many`.
  return worker::Operation<operations::Many>{
      given->batch, std::move(given->context),
      [handle = std::move(handle), question = std::move(question), filter = std::move(filter),
       records = std::move(given->records)](CallOptions options) mutable {
        // The lambda is mutable so the records can be moved into the call instead of copied.
        return operations::many(handle, filter, question, std::move(records), std::move(options));
      }};
}

[[nodiscard]] Result<call::Planned<operations::Many>> label_many_call(const Engine& self,
                                                                       const ListCall& list,
                                                                       call::Run&) {
  public_::engine::Engine handle = self.handle;
  asked::Question question = *list.question;
  // The verb must name the question's own kind, e.g. "tag" over a tag question; both kind
  // arguments are the verb.
  if (auto kind = operations::of_kind(question, list.verb, list.verb); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  Result<Listed> given = listed(list.records, list.batch, list.context);
  if (!given) return std::unexpected(std::move(given.error()));
  return worker::Operation<operations::Many>{
      given->batch, std::move(given->context),
      [handle = std::move(handle), question = std::move(question.question),
       records = std::move(given->records)](CallOptions options) mutable {
        // Only the public question is handed on; the asked form is not needed by `label_many`.
        return operations::label_many(handle, question, std::move(records), std::move(options));
      }};
}

[[nodiscard]] Result<call::Planned<operations::Ordered>> order_call(const Engine& self,
                                                                     const ListCall& list,
                                                                     call::Run&) {
  public_::engine::Engine handle = self.handle;
  asked::Question question = *list.question;
  if (auto kind = operations::of_kind(question, list.verb, list.verb); !kind) {
    return std::unexpected(std::move(kind.error()));
  }
  // Banded questions are refused before `find` is tested, so a banded question with verb "find"
  // gets the one-cut message.
  if (question.form == asked::Form::Banded) return input::refuse(kOneCut);
  const bool find = list.verb == "find";
  // `order` parses every slot as required, so context is never null here; a `find` with any
  // context but None is refused before the records are read.
  if (find && list.context != Py_None) {
    return input::refuse("find does not take a shared context");
  }
  Result<Listed> given = listed(list.records, list.batch, list.context);
  if (!given) return std::unexpected(std::move(given.error()));
  // `find` is captured by value and decides between rank and find inside `operations::order`.
  return worker::Operation<operations::Ordered>{
      given->batch, std::move(given->context),
      [handle = std::move(handle), question = std::move(question.question), find,
       records = std::move(given->records)](CallOptions options) mutable {
        return operations::order(handle, find, question, std::move(records), std::move(options));
      }};
}

// many, label_many or order: the class checks of verb and question, then
// `body` inside the guard over the unboxed engine.
template <class Body>
PyObject* list_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* function,
                      bool takes_tally, Body body) {
  // Without a tally the list ends one name early.
  static const char* names[] = {"verb",     "question", "records", "batch", "context",
                                "deadline", "token",    "tally",   nullptr};
  // The list for `order`, which takes no tally.
  static const char* untallied[] = {"verb",     "question", "records", "batch",
                                    "context",  "deadline", "token",   nullptr};
  // Gives e.g. "OOOOOOO|O:many" for a tallied method and "OOOOOOO:order" for order, so a tally
  // passed to `order` is refused by the parser.
  const std::string format = std::string(takes_tally ? "OOOOOOO|O:" : "OOOOOOO:") + function;
  // `Arguments<8>` is used for both lists; with the untallied format the eighth slot is never
  // filled and stays null.
  return call::steps<8>(
      args, kwargs, format.c_str(), takes_tally ? names : untallied,
      [&](const ListArguments& a) { return list_call(a, function); },
      [&](const ListArguments&, const ListCall& list, call::Run& run) {
        // `body` receives the unboxed engine, the class-checked call and the run, and returns the
        // planned call.
        return body(lib::unbox<Engine>(self), list, run);
      },
      converted_call);
}

}  // namespace

PyObject* engine_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  // `many` covers decide_many and filter; which one runs is decided by the verb in `many_call`.
  return list_method(self, args, kwargs, "many", true, &many_call);
}

PyObject* engine_label_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_method(self, args, kwargs, "label_many", true, &label_many_call);
}

PyObject* engine_order(PyObject* self, PyObject* args, PyObject* kwargs) {
  return list_method(self, args, kwargs, "order", false, &order_call);
}

PyObject* engine_annotate(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Five required arguments; `annotate` takes no context and no tally.
  static const char* names[] = {"questions", "records", "batch", "deadline", "token", nullptr};
  using Arguments = call::Arguments<5>;
  return call::steps<5>(
      args, kwargs, "OOOOO:annotate", names,
      [](const Arguments& a) {
        // The first argument must be a `_QuestionSet`; the set is borrowed from it until the copy
        // below.
        return call::held(asked::question_set_of(a[0]), a[0], "annotate", "questions",
                          "_QuestionSet");
      },
      [self](const Arguments& a, const public_::set::QuestionSet* set,
             call::Run&) -> Result<call::Planned<std::vector<std::string>>> {
        const auto& [questions, records, batch, deadline, token] = a;
        // The handle and the set are copied so the operation owns them.
        public_::engine::Engine handle = lib::unbox<Engine>(self).handle;
        public_::set::QuestionSet copy = *set;
        // Batch is checked before the records, so a bad batch is reported first.
        Result<std::optional<core::batch::Setting>> batch_setting = settings::batch(batch);
        if (!batch_setting) return std::unexpected(std::move(batch_setting.error()));
        Result<std::vector<std::string>> texts = input::texts(records);
        if (!texts) return std::unexpected(std::move(texts.error()));
        // The context is always empty: a question set is run without a shared context.
        return worker::Operation<std::vector<std::string>>{
            *batch_setting, std::nullopt,
            [handle = std::move(handle), set = std::move(copy),
             records = std::move(*texts)](CallOptions options) mutable {
              // The set is passed by reference from the lambda's own copy; the records are moved
              // in.
              return operations::annotate(handle, set, std::move(records), std::move(options));
            }};
      },
      converted_call);
}

PyObject* engine_recognize(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Four required arguments: the `_Recognize` request, the evidence and the deadline and token.
  static const char* names[] = {"ask", "evidence", "deadline", "token", nullptr};
  using Arguments = call::Arguments<4>;
  return call::steps<4>(
      args, kwargs, "OOOO:recognize", names,
      [](const Arguments& a) {
        return call::held(asked::recognize_of(a[0]), a[0], "recognize", "ask", "_Recognize");
      },
      [self](const Arguments& a, const public_::recognize::Recognize* request,
             call::Run&) -> Result<call::Planned<asked::Recognized>> {
        // Copies of the handle and request, taken before the evidence is checked.
        public_::engine::Engine handle = lib::unbox<Engine>(self).handle;
        public_::recognize::Recognize copy = *request;
        // Only a str passes; a container or any other value is refused with the same messages as
        // in `ask`.
        Result<std::string> text = evidence_text(a[1]);
        if (!text) return std::unexpected(std::move(text.error()));
        // Neither batch nor context applies to one text, so both are empty.
        return worker::Operation<asked::Recognized>{
            std::nullopt, std::nullopt,
            [handle = std::move(handle), request = std::move(copy),
             text = std::move(*text)](CallOptions options) {
              // The lambda is not mutable, so the text is handed on from the capture and not
              // moved.
              return operations::recognize(handle, request, text, std::move(options));
            }};
      },
      converted_call);
}

PyObject* engine_relate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"ask", "given", "deadline", "token", nullptr};
  using Arguments = call::Arguments<4>;
  // Four required arguments: the `_Relate` request, the given entities, the deadline and token.
  return call::steps<4>(
      args, kwargs, "OOOO:relate", names,
      [](const Arguments& a) {
        return call::held(asked::relate_of(a[0]), a[0], "relate", "ask", "_Relate");
      },
      [self](const Arguments& a, const public_::relate::Relate* request,
             call::Run&) -> Result<call::Planned<std::vector<asked::Edge>>> {
        public_::engine::Engine handle = lib::unbox<Engine>(self).handle;
        public_::relate::Relate copy = *request;
        // The given entities are converted on the Python thread, so a malformed entity is refused
        // before anything is sent.
        Result<std::vector<public_::relate::Entity>> entities = input::entities(a[1]);
        if (!entities) return std::unexpected(std::move(entities.error()));
        return worker::Operation<std::vector<asked::Edge>>{
            std::nullopt, std::nullopt,
            [handle = std::move(handle), request = std::move(copy),
             entities = std::move(*entities)](CallOptions options) {
              // Both request and entities stay captured; the call reads them from the lambda's own
              // copies.
              return operations::relate(handle, request, entities, std::move(options));
            }};
      },
      converted_call);
}

}  // namespace velquorin::py::engine
