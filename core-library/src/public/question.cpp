/*
 * Builds the public question layer on top of the core types. Text is checked as well-formed UTF-8
 * and for blankness before it reaches the core constructors, and core refusals are converted into
 * public errors. A core verb plus an optional threshold maps onto the public Kind, and a question
 * file's text is read into a Question that keeps its model, profile and batch settings. Every
 * factory returns std::expected, so refusals come back as usage errors or defects and are not
 * thrown.
 */
#include "public/question.h"

#include <cmath>
#include <utility>

#include "core/question_file.h"
#include "core/question_file/resolve.h"
#include "core/render.h"

namespace velquorin::public_::question {

using error::Error;

// Every enumerator returns from the switch, which has no default, so the trailing std::unreachable
// marks fall-through as impossible. A new Kind needs a case here.
std::string_view name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Decide:
      return "Decide";
    case Kind::Banded:
      return "Banded";
    case Kind::Choose:
      return "Choose";
    case Kind::Tag:
      return "Tag";
    case Kind::Score:
      return "Score";
    case Kind::Rank:
      return "Rank";
    case Kind::Find:
      return "Find";
    case Kind::FindNone:
      return "FindNone";
  }
  std::unreachable();
}

// The one-line rendering is made once here and stored, so line() only returns it. A value that
// json_line cannot write is a defect, not a usage error.
std::expected<Description, Error> Description::of(core::json::Json value) {
  auto line = core::render::json_line(value);
  if (!line) return std::unexpected(Error::defect("a description could not be written"));
  return Description(std::move(value), std::move(*line));
}

// UTF-8 is checked first so that is_blank only sees well-formed text. Non-blank text then becomes
// a JSON string and goes through of().
std::expected<Description, Error> Description::text(std::string_view text) {
  if (auto checked = error::well_formed(text, "a description"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (core::text::is_blank(text)) {
    return std::unexpected(Error::usage("a description is text, not white space"));
  }
  return of(core::json::Json(text));
}

// Takes the description by value and moves its JSON out. Booleans and numbers are refused here,
// and any other refusal is left to of_json.
std::expected<core::text::Description, Error> Description::core(Description d) {
  using K = core::json::Json::Kind;
  switch (d.value_.kind()) {
    case K::String:
    case K::Null:
    case K::Array:
    case K::Object:
      return core::text::Description::of_json(std::move(d.value_));
    case K::Boolean:
    case K::Number:
      return std::unexpected(Error::usage("a description is text or an object"));
  }
  std::unreachable();
}

std::expected<core::threshold::Threshold, Error> cut(double value) {
  auto made = core::threshold::Threshold::cut(value);
  if (!made) return std::unexpected(Error::from(made.error()));
  return *made;
}

std::expected<core::text::QuestionText, Error> text_of(std::string_view text) {
  if (auto checked = error::well_formed(text, "a question"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto made = core::text::QuestionText::make(text);
  if (!made) return std::unexpected(Error::from(made.error()));
  return std::move(*made);
}

// Only a Decide verb with a band threshold becomes Banded. A plain cut or no threshold stays
// Decide. The threshold is stored whatever the verb.
Question Question::of(core::question::Question core,
                      std::optional<core::threshold::Threshold> threshold) {
  Kind kind = Kind::Decide;
  switch (core.verb()) {
    case core::question::Verb::Decide:
      kind = threshold && threshold->is_band() ? Kind::Banded : Kind::Decide;
      break;
    case core::question::Verb::Choose:
      kind = Kind::Choose;
      break;
    case core::question::Verb::Tag:
      kind = Kind::Tag;
      break;
    case core::question::Verb::Score:
      kind = Kind::Score;
      break;
  }
  Question q(kind, std::move(core));
  q.threshold_ = std::move(threshold);
  return q;
}

std::expected<Question, Error> Question::over_text(Kind kind, std::string_view text) {
  auto checked = text_of(text);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The Decide core holds only the text, with both other members empty, and `kind` alone marks it
  // as a find or rank question.
  return Question(kind, core::question::Decide{std::move(*checked), std::nullopt, std::nullopt});
}

std::expected<Question, Error> Question::find(std::string_view text) {
  return over_text(Kind::Find, text);
}

std::expected<Question, Error> Question::rank(std::string_view text) {
  return over_text(Kind::Rank, text);
}

// Taken by value, so the caller's question is untouched. Applying it to a FindNone question gives
// it back unchanged.
std::expected<Question, Error> Question::offering_none(Question q) {
  if (q.kind_ != Kind::Find && q.kind_ != Kind::FindNone) {
    return std::unexpected(Error::usage("only a find question offers none"));
  }
  q.kind_ = Kind::FindNone;
  return q;
}

std::expected<Question, Error> Question::from_json(std::string_view text) {
  namespace qf = core::question_file;
  // The JSON reader leaves UTF-8 to its caller.
  if (auto checked = error::well_formed(text, "a question file"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto top = qf::QuestionFile::parse_top(text);
  if (!top) return std::unexpected(Error::from(top.error()));
  auto& [file, batch] = *top;
  // Resolves with no overrides, so only the file's own choices and the defaults apply.
  auto resolved = qf::resolve::resolve(file.verb, std::nullopt, &file, qf::resolve::Overrides{});
  if (!resolved) return std::unexpected(Error::from(resolved.error()));
  if (!resolved->pointers.empty()) {
    return std::unexpected(
        Error::usage("a library question reads its evidence whole, so it takes no `on`"));
  }
  Question q = of(std::move(resolved->question), std::move(resolved->threshold));
  // The resolved model falls back to the default; only a model the file
  // names belongs to the question.
  if (file.model) q.model_ = std::move(resolved->model);
  q.profile_ = std::move(resolved->profile);
  // The file's batch member is wrapped as {"batch": ...}, so settings() is always an object when
  // present.
  if (batch) q.settings_ = core::json::Json(core::json::Object{{"batch", std::move(*batch)}});
  return q;
}

}  // namespace velquorin::public_::question
