/*
 * Builds public question sets, either by parsing JSON text (directly or from a file) or by adding
 * named members one at a time and handing them to the core set. `load` reports every parse refusal
 * as a local error, while `from_json` keeps the kind that the core refusal maps to. The builder
 * checks each member as it is added; the core set may still refuse the assembled parts in `build`.
 */
#include "public/set.h"

#include "public/question_file.h"

namespace velquorin::public_::set {

using error::Error;

std::expected<QuestionSet, Error> QuestionSet::load(const std::string& path) {
  auto text = question_file::load_text(path, "question set");
  // A failure to read the file is passed on unchanged.
  if (!text) return std::unexpected(std::move(text.error()));
  auto set = from_json(*text);
  // A file's content is the caller's local file, not the caller's argument.
  if (!set) return std::unexpected(Error::of(error::Kind::Local, set.error().message()));
  return set;
}

std::expected<QuestionSet, Error> QuestionSet::from_json(std::string_view text) {
  // The JSON reader leaves UTF-8 to its caller.
  if (auto checked = error::well_formed(text, "a question set"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto set = core::question_set::QuestionSet::parse(text);
  if (!set) return std::unexpected(Error::from(set.error()));
  return QuestionSet(std::move(*set));
}

std::expected<QuestionSetBuilder, Error> QuestionSetBuilder::question(std::string name,
                                                                      question::Question q) && {
  using question::Kind;
  // The switch lists every kind, so only decide, banded, choose, tag and score questions get past
  // it.
  switch (q.kind()) {
    case Kind::Rank:
    case Kind::Find:
    case Kind::FindNone:
      return std::unexpected(
          Error::usage("a question set takes decide, choose, tag, and score questions"));
    case Kind::Decide:
    case Kind::Banded:
    case Kind::Choose:
    case Kind::Tag:
    case Kind::Score:
      break;
  }
  if (q.model()) {
    return std::unexpected(Error::usage("a question set member takes no model; the engine names it"));
  }
  if (q.profile()) {
    return std::unexpected(
        Error::usage("a question set member takes no profile; name it on the set"));
  }
  if (auto named = core::question_set::check_name(name); !named) {
    return std::unexpected(Error::from(named.error()));
  }
  // A linear scan over the members so far, which keeps them in insertion order; a repeat is
  // refused with the core set's repeated-name error.
  for (const auto& [taken, _] : members_) {
    if (taken == name) {
      using SetError = core::question_set::QuestionSetError;
      return std::unexpected(Error::from(SetError{SetError::RepeatedName{name}}));
    }
  }
  members_.emplace_back(std::move(name), std::move(q));
  return std::move(*this);
}

std::expected<QuestionSet, Error> QuestionSetBuilder::build() && {
  std::vector<core::question_set::QuestionSet::Part> parts;
  parts.reserve(members_.size());
  for (auto& [name, q] : members_) {
    // Only the core question and its threshold go into a part; model and profile were already
    // refused when the member was added.
    parts.push_back({std::move(name), q.question(), q.threshold()});
  }
  // The core set can still refuse the assembled parts, for example when the builder is empty, and
  // that refusal is mapped by `Error::from`.
  auto set = core::question_set::QuestionSet::from_parts(std::move(parts));
  if (!set) return std::unexpected(Error::from(set.error()));
  return QuestionSet(std::move(*set));
}

}  // namespace velquorin::public_::set
