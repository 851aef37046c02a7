// Question and _QuestionSet; asked/question.h gives the contract.
#include "asked/question.h"

#include <string>
#include <utility>

#include "args/args.h"
#include "core/question.h"
#include "core/settings.h"
#include "diagnostics/guard.h"
#include "lib/boxed.h"
#include "lib/cell.h"
#include "lib/exceptions.h"
#include "lib/made.h"
#include "public/question_file.h"

namespace velquorin::py::asked {
namespace {

using public_::set::QuestionSet;
using PublicQuestion = public_::question::Question;

// Exposes the public question and question set to Python as two classes, Question and
// _QuestionSet, whose instances come only from their static methods. Question objects are made by
// parsing question-file JSON (from text, a file or settings keywords) or from rank/find text. Each
// one wraps the public question with its Form and, when JSON made it, that JSON as its source. The
// two cells hold the classes, so question_of and question_set_of accept only objects of these
// classes. Every Python entry point runs its body through entry, which turns the returned Result
// into a new object or a raised error.
lib::Cell question_cell;
lib::Cell question_set_cell;
// Declared ahead because the boxing helpers below name the specs before their definitions near the
// end of the namespace.
extern PyType_Spec question_spec;
extern PyType_Spec set_spec;

[[nodiscard]] Result<PyRef> question_object(Question value) {
  // Every Question object made in this file ends here, whether it comes from with_source, plain or
  // question_load.
  return object_of(question_cell, question_spec, std::move(value));
}

// A question with its source form: the text it was read from.
auto with_source(std::string source) {
  // The lambda is mutable so the captured source can be moved into the Question. After the first
  // call that string is moved-from.
  return [source = std::move(source)](PublicQuestion q) mutable {
    return question_object(Question::of(std::move(q), std::move(source)));
  };
}

// A plain question without a source form: rank, find and offering none.
[[nodiscard]] Result<PyRef> plain(PublicQuestion question) {
  // A source of nullopt makes _json refuse these questions with a usage error.
  return question_object(Question::of(std::move(question), std::nullopt));
}

[[nodiscard]] Result<PyRef> question_set_object(QuestionSet value) {
  return object_of(question_set_cell, set_spec, std::move(value));
}

std::unexpected<PyError> usage(std::string_view message) {
  // Used for caller mistakes, in contrast with the Kind::Local errors question_load raises for a
  // bad file.
  return std::unexpected(raise(Kind::Usage, message, false));
}

bool same_threshold(const std::optional<core::threshold::Threshold>& a,
                    const std::optional<core::threshold::Threshold>& b) {
  // Two absent thresholds are equal and one absent is unequal. With the same form, a cut compares
  // its single value and a band compares both ends: bands 0.2:0.8 and 0.2:0.9 differ on high.
  if (!a || !b) return !a && !b;
  if (a->form() != b->form()) return false;
  if (a->is_cut()) return a->cut_value() == b->cut_value();
  return a->low() == b->low() && a->high() == b->high();
}

// The verbs that take question keywords, by the name Python gives them.
std::optional<core::question::Verb> keyword_verb(std::string_view verb) {
  if (verb == "decide") return core::question::Verb::Decide;
  if (verb == "choose") return core::question::Verb::Choose;
  if (verb == "score") return core::question::Verb::Score;
  if (verb == "tag") return core::question::Verb::Tag;
  // Any other verb, for example rank or find, reaches keyword_question as a usage error.
  return std::nullopt;
}

// The Question that the settings' question keywords make of `text` for
// `verb`.
[[nodiscard]] Result<PyRef> keyword_question(const core::settings::Settings& settings,
                                             std::string_view verb, std::string_view text) {
  // The checks run in order: the verb takes keywords, the settings accept that verb, and the
  // settings can render the JSON. The first failure becomes a usage error carrying its message.
  const auto known = keyword_verb(verb);
  if (!known) return usage("this verb takes no question keywords");
  if (auto checked = settings.check(*known); !checked) return usage(checked.error().message());
  auto json = settings.question_json(*known, text);
  if (!json) return usage(json.error().message());
  // The rendered JSON is parsed by the same reader as _from_json and kept as the source, so _json
  // later returns exactly this text.
  return made(PublicQuestion::from_json(*json), with_source(*json));
}

// An int, or None when absent.
template <class T>
[[nodiscard]] Result<PyRef> number_or_none(const std::optional<T>& value) {
  if (!value) return PyRef::borrow(Py_None);
  // Signedness picks the PyLong constructor, so a uint64 count above LLONG_MAX never passes
  // through a signed type.
  if constexpr (std::is_signed_v<T>) return checked(PyLong_FromLongLong(*value));
  return checked(PyLong_FromUnsignedLongLong(*value));
}

PyObject* question_settings(PyObject*, PyObject* args, PyObject* kwargs) {
  // Returns a 5-tuple: the question or None, the batch count or None, whether the batch is max,
  // the context str or None, and deadline_ms or None.
  return entry([&]() -> Result<PyRef> {
    static const char* names[] = {"verb", "text", "keywords", nullptr};
    PyObject* verb = nullptr;
    PyObject* text = nullptr;
    PyObject* keywords = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:_settings", const_cast<char**>(names),
                                     &verb, &text, &keywords)) {
      return fetched();
    }
    Result<std::string> verb_text = args::text_argument(verb, "_settings", "verb");
    if (!verb_text) return std::unexpected(std::move(verb_text.error()));
    // Only text may be None, which means controls only, with no question built.
    if (text != Py_None && !PyUnicode_Check(text)) {
      return std::unexpected(args::wrong_type(text, "_settings", "text", "str or None"));
    }
    Result<std::string> keywords_text = args::text_argument(keywords, "_settings", "keywords");
    if (!keywords_text) return std::unexpected(std::move(keywords_text.error()));

    // Keywords are parsed before any question is built, so a bad keyword string is reported even
    // when text is None.
    auto settings = core::settings::Settings::parse(*keywords_text);
    if (!settings) return usage(settings.error().message());
    PyRef question = PyRef::borrow(Py_None);
    if (text != Py_None) {
      // A failure decoding text, or in building the question, ends the call with that error.
      Result<PyRef> made_question = then(args::text(text), [&](const std::string& question_text) {
        return keyword_question(*settings, *verb_text, question_text);
      });
      if (!made_question) return made_question;
      question = std::move(*made_question);
    }
    std::optional<std::uint64_t> count;
    // A max batch has no count: the batch item is None and the max flag is True. A batch of 8
    // gives 8 and False, and no batch gives None and False.
    const bool max = settings->batch && settings->batch->is_max();
    if (settings->batch && !max) count = settings->batch->count();
    Result<PyRef> batch = number_or_none(count);
    if (!batch) return batch;
    Result<PyRef> context = settings->context ? py::text(*settings->context) : PyRef::borrow(Py_None);
    if (!context) return context;
    Result<PyRef> deadline = number_or_none(settings->deadline_ms);
    if (!deadline) return deadline;
    // PyTuple_Pack adds its own reference to each of the five items.
    return checked(PyTuple_Pack(5, question.get(), batch->get(), max ? Py_True : Py_False,
                                context->get(), deadline->get()));
  });
}

PyObject* question_from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> json = args::one_text(args, kwargs, "_from_json", "text");
    if (!json) return std::unexpected(std::move(json.error()));
    // Unlike _load, the parse error goes to made unchanged, so a broken rule here is the caller's
    // usage error.
    return made(PublicQuestion::from_json(*json), with_source(*json));
  });
}

PyObject* question_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> file = args::one_path(args, kwargs, "_load");
    if (!file) return std::unexpected(std::move(file.error()));
    auto text = public_::question_file::read_question_file(*file);
    if (!text) {
      // Every read failure becomes a local error. TooLarge has its own sentence, while unreadable
      // and non-UTF-8 files share one.
      switch (text.error().kind) {
        case public_::question_file::ReadErrorKind::TooLarge:
          return std::unexpected(raise(Kind::Local, "the question file is too large", false));
        case public_::question_file::ReadErrorKind::CannotRead:
        case public_::question_file::ReadErrorKind::NotUtf8:
          return std::unexpected(raise(Kind::Local, "the question file could not be read", false));
      }
      // The switch returns for each listed enumerator, so control does not reach this line.
      std::unreachable();
    }
    auto read = PublicQuestion::from_json(*text);
    // Read from a file, a broken rule is the file's fault: local, with the
    // same sentence.
    if (!read) return std::unexpected(raise(Kind::Local, read.error().message(), false));
    // The file's own text becomes the source, so _json returns it verbatim.
    return question_object(Question::of(std::move(*read), std::move(*text)));
  });
}

PyObject* question_ordering(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    static const char* names[] = {"verb", "text", nullptr};
    PyObject* verb = nullptr;
    PyObject* text = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_ordering", const_cast<char**>(names), &verb,
                                     &text)) {
      return fetched();
    }
    Result<std::string> verb_text = args::text_argument(verb, "_ordering", "verb");
    if (!verb_text) return std::unexpected(std::move(verb_text.error()));
    Result<std::string> question_text = args::text_argument(text, "_ordering", "text");
    if (!question_text) return std::unexpected(std::move(question_text.error()));
    // Only the verb "find" builds a find question. Any other verb string, not just "rank", builds
    // a rank question, and neither has a source.
    return made(*verb_text == "find" ? PublicQuestion::find(*question_text)
                                     : PublicQuestion::rank(*question_text),
                plain);
  });
}

PyObject* question_offering_none(PyObject* self, PyObject*) {
  return entry([&]() -> Result<PyRef> {
    const Question& q = lib::unbox<Question>(self);
    // Banded questions are refused here. Any further refusal comes from
    // PublicQuestion::offering_none through made, and the result has no source.
    if (q.form == Form::Banded) return usage("only a find question offers none");
    return made(PublicQuestion::offering_none(q.question), plain);
  });
}

PyObject* question_json(PyObject* self, PyObject*) {
  return entry([&]() -> Result<PyRef> {
    const Question& q = lib::unbox<Question>(self);
    // Questions from _ordering or _offering_none carry no source and land here.
    if (!q.source) return usage("this question has no judge source form");
    return text(*q.source);
  });
}

PyObject* question_kind(PyObject* self, void*) {
  // Banded questions report "decide" through kind_name.
  return entry([&] { return text(kind_name(lib::unbox<Question>(self))); });
}

PyObject* question_repr(PyObject* self) {
  return entry([&] {
    return text("Question(kind='" + std::string(kind_name(lib::unbox<Question>(self))) + "')");
  });
}

PyObject* question_richcompare(PyObject* self, PyObject* other, int op) {
  return entry([&]() -> Result<PyRef> {
    // Only == and != are answered. Ordering comparisons return NotImplemented.
    if (op != Py_EQ && op != Py_NE) return PyRef::borrow(Py_NotImplemented);
    const Question* a = question_of(self);
    const Question* b = question_of(other);
    // A non-Question operand makes the pair unequal, so q == 3 is False and q != 3 is True. Two
    // Questions compare by same, which ignores the source.
    const bool equal = a != nullptr && b != nullptr && same(*a, *b);
    return PyRef::borrow(equal == (op == Py_EQ) ? Py_True : Py_False);
  });
}

using args::kStatic;

PyMethodDef question_methods[] = {
    {"_settings", args::method(question_settings), kStatic,
     "_settings(verb, text, keywords)\n--\n\n"
     "Validate Python's keyword JSON with the shared core settings grammar.\n"
     "A built question can take call controls without rebuilding its identity."},
    {"_from_json", args::method(question_from_json), kStatic,
     "_from_json(text)\n--\n\nQuestion-file JSON the caller's arguments made. A broken rule is usage."},
    {"_load", args::method(question_load), kStatic,
     "_load(path)\n--\n\nA question file. A broken rule is local."},
    {"_ordering", args::method(question_ordering), kStatic,
     "_ordering(verb, text)\n--\n\nThe question `rank` or `find` asks, from its text."},
    {"_offering_none", args::method(question_offering_none), METH_NOARGS,
     "_offering_none($self)\n--\n\nThis find question with a `none` candidate beside the units."},
    {"_json", args::method(question_json), METH_NOARGS,
     "_json($self)\n--\n\nThe validated source form a judge can pickle without a key or file."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef question_getset[] = {
    {"kind", question_kind, nullptr,
     "What the question asks: `decide`, `choose`, `tag`, `score`, `rank`, or `find`.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot question_slots[] = {
    {Py_tp_doc, const_cast<char*>("One built question. Make one with `vq.question`.")},
    {Py_tp_methods, question_methods},
    {Py_tp_getset, question_getset},
    {Py_tp_repr, reinterpret_cast<void*>(question_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(question_richcompare)},
    // Equality without a hash that agrees with it: questions are unhashable.
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<Question>)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes a call to Question() from Python raise, so only the static methods
// create instances.
PyType_Spec question_spec = {
    "velquorin._velquorin.Question", sizeof(lib::Boxed<Question>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, question_slots,
};

// _QuestionSet

PyObject* set_load(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> file = args::one_path(args, kwargs, "_load");
    if (!file) return std::unexpected(std::move(file.error()));
    // Errors from loading or parsing come from QuestionSet::load and reach Python through made
    // unchanged.
    return made(QuestionSet::load(*file), question_set_object);
  });
}

PyObject* set_from_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return entry([&]() -> Result<PyRef> {
    Result<std::string> json = args::one_text(args, kwargs, "_from_json", "text");
    if (!json) return std::unexpected(std::move(json.error()));
    return made(QuestionSet::from_json(*json), question_set_object);
  });
}

PyObject* set_names(PyObject* self, PyObject*) {
  return entry([&]() -> Result<PyRef> {
    const auto& members = lib::unbox<QuestionSet>(self).core().questions();
    // The list is created at its final size, and PyList_SetItem fills each slot once, taking over
    // the reference that release() hands it.
    Result<PyRef> list = checked(PyList_New(static_cast<Py_ssize_t>(members.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < members.size(); ++i) {
      Result<PyRef> name = text(members[i].name);
      // An early return leaves the remaining slots NULL, which the list's deallocation tolerates.
      if (!name) return name;
      PyList_SetItem(list->get(), static_cast<Py_ssize_t>(i), name->release());
    }
    return list;
  });
}

PyMethodDef set_methods[] = {
    {"_load", args::method(set_load), kStatic, "_load(path)\n--\n\n"},
    {"_from_json", args::method(set_from_json), kStatic, "_from_json(text)\n--\n\n"},
    {"_names", args::method(set_names), METH_NOARGS,
     "_names($self)\n--\n\nThe question names, in set order, for a pandas frame's clash check."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot set_slots[] = {
    {Py_tp_doc, const_cast<char*>("A named question set for `annotate`.")},
    {Py_tp_methods, set_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(lib::dealloc<QuestionSet>)},
    {0, nullptr},
};

// The set class also disallows instantiation, so it comes only from _load or _from_json.
PyType_Spec set_spec = {
    "velquorin._velquorin._QuestionSet", sizeof(lib::Boxed<QuestionSet>), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, set_slots,
};

}  // namespace

Question Question::of(public_::question::Question question, std::optional<std::string> source) {
  // Form is Banded exactly when the public kind is Banded, and Plain for every other kind.
  const Form form =
      question.kind() == public_::question::Kind::Banded ? Form::Banded : Form::Plain;
  return Question{form, std::move(question), std::move(source)};
}

std::string_view kind_name(public_::question::Kind kind) noexcept {
  using public_::question::Kind;
  // Banded folds into "decide" and FindNone into "find", so verb checks see one name for each
  // pair.
  switch (kind) {
    case Kind::Decide:
    case Kind::Banded:
      return "decide";
    case Kind::Choose:
      return "choose";
    case Kind::Tag:
      return "tag";
    case Kind::Score:
      return "score";
    case Kind::Rank:
      return "rank";
    case Kind::Find:
    case Kind::FindNone:
      return "find";
  }
  std::unreachable();
}

std::string_view kind_name(const Question& question) noexcept {
  // With of setting Form from the kind, this gives the same answer as kind_name of the public
  // kind.
  return question.form == Form::Banded ? "decide" : kind_name(question.question.kind());
}

bool same(const Question& a, const Question& b) {
  const auto& p = a.question;
  const auto& q = b.question;
  // Every field but the source is compared, so the same JSON read by _load or by _from_json gives
  // equal questions.
  return a.form == b.form && p.kind() == q.kind() && p.question() == q.question() &&
         same_threshold(p.threshold(), q.threshold()) && p.model() == q.model() &&
         p.address() == q.address() && p.settings() == q.settings();
}

Result<PyRef> question_class() { return class_object(question_cell, question_spec); }
Result<PyRef> question_set_class() { return class_object(question_set_cell, set_spec); }

// Returns null for any object that is not of the class held in question_cell.
const Question* question_of(PyObject* object) noexcept { return held<Question>(question_cell, object); }

const public_::set::QuestionSet* question_set_of(PyObject* object) noexcept {
  return held<QuestionSet>(question_set_cell, object);
}

}  // namespace velquorin::py::asked
