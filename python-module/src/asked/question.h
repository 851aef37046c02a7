// Question and _QuestionSet: immutable handles of a public question (with
// its form and the question-file JSON it was made from) and of a public
// question set, made only by their static methods. Their methods run
// outside the entry guard: they call no engine, and an internal fault
// surfaces as the interpreter's SystemError.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/pyref.h"
#include "public/question.h"
#include "public/set.h"

namespace velquorin::py::asked {

// Banded: a decide question read through a band ("LOW:HIGH"); every other
// question is plain.
enum class Form : std::uint8_t { Plain, Banded };

struct Question {
  Form form = Form::Plain;
  public_::question::Question question;
  // The judge source form: the question-file JSON the question was built
  // from; absent for the rank, find and offering-none questions.
  std::optional<std::string> source;

  // The question as the public question reader gives it, with its form.
  static Question of(public_::question::Question question, std::optional<std::string> source);
};

// "decide" (plain or banded), "choose", "tag", "score", "rank" or "find"
// (also when it offers none): what every verb check compares with.
std::string_view kind_name(public_::question::Kind kind) noexcept;
std::string_view kind_name(const Question& question) noexcept;

// Same form and the same public question field by field (kind; verb, text,
// meanings or labels; threshold as doubles; model; address; settings). The
// source takes no part.
bool same(const Question& a, const Question& b);

// The value of a Question or _QuestionSet object, or null for any other
// object.
const Question* question_of(PyObject* object) noexcept;
const public_::set::QuestionSet* question_set_of(PyObject* object) noexcept;

// The classes (new references), each made once per process on first need.
[[nodiscard]] Result<PyRef> question_class();
[[nodiscard]] Result<PyRef> question_set_class();

}  // namespace velquorin::py::asked
