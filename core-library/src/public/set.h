// Question sets of the public layer: named questions asked together of every
// record, loaded from a file or JSON text, or assembled member by member.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/question_set.h"
#include "public/error.h"
#include "public/question.h"

namespace velquorin::public_::set {

// A plain value: copies are deep.
class QuestionSet {
 public:
  // Reads the set file (at most one MiB of UTF-8). Every failure is a local
  // error: "the question set is too large", "the question set could not be
  // read", or the set's own refusal sentence.
  [[nodiscard]] static std::expected<QuestionSet, error::Error> load(const std::string& path);
  // Reads set JSON text; a refusal is the usage error with its sentence.
  [[nodiscard]] static std::expected<QuestionSet, error::Error> from_json(std::string_view text);

  explicit QuestionSet(core::question_set::QuestionSet set) : set_(std::move(set)) {}
  const core::question_set::QuestionSet& core() const noexcept { return set_; }

 private:
  core::question_set::QuestionSet set_;
};

// Members in the order added.
class QuestionSetBuilder {
 public:
  // Appends a member, or refuses (usage errors, checked in this order): a
  // rank or find question, a question naming a model, one naming a profile,
  // a malformed name, a name already added.
  [[nodiscard]] std::expected<QuestionSetBuilder, error::Error> question(std::string name,
                                                                         question::Question q) &&;
  // The set; a refusal of the assembled set is a usage error.
  [[nodiscard]] std::expected<QuestionSet, error::Error> build() &&;

 private:
  std::vector<std::pair<std::string, question::Question>> members_;
};

}  // namespace velquorin::public_::set
