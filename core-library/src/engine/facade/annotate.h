// The row of one annotated record: each member of a question set read from
// its answers, then the members' values, detailed entries and shares of
// the reply facts gathered with the record's totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/adapters/vantoline/response.h"
#include "core/question_set.h"
#include "core/result.h"
#include "engine/error.h"
#include "engine/facade/each.h"

namespace velquorin::engine::facade::annotate {

// One member's answer as read from its wire answers.
struct QuestionAnswer {
  // Its one outcome, model and summed tokens.
  core::reply::Reply reply;
  // The request digests of its wire answers, in ask order.
  std::vector<std::string> requests;
  std::size_t member = 0;
  std::uint64_t requests_sent = 0;
  bool cached = false;
};

// Answers that travelled together; one outcome per member, in order.
struct ChunkAnswer {
  core::reply::Reply reply;
  std::vector<std::string> requests;
  std::vector<std::size_t> members;
  std::uint64_t requests_sent = 0;
  bool cached = false;

  static ChunkAnswer of(QuestionAnswer answer);
};

// The chunks of one group of members that read a record the same way.
using GroupAnswer = std::vector<ChunkAnswer>;

// One member's share of the facts of the chunk that answered it.
struct MemberFacts {
  // None when the chunk's usage was not known.
  std::optional<core::result::Usage> usage;
  std::uint64_t requests_sent = 0;
  bool cached = false;
  friend bool operator==(const MemberFacts&, const MemberFacts&) = default;
};

// The row of one annotated record. Members are in set order throughout.
struct Annotation {
  // The record's summed tokens; none unless every chunk's were known.
  std::optional<core::result::Usage> usage;
  std::vector<std::pair<std::string, core::result::AnnotatedValue>> values;
  std::vector<std::pair<std::string, core::result::AnnotatedEntry>> entries;
  std::vector<MemberFacts> facts;
  // Every request digest of the record, chunk after chunk.
  std::vector<std::string> requests;
  // The live replies' model, else the first stored one's.
  std::optional<std::string> model;
  std::uint64_t requests_sent = 0;
  std::uint64_t failed_questions = 0;
  // Every chunk came from the answer folder.
  bool cached = false;
};

// Keeps one record to one live model version.
using each::check_model;

// The record's annotation from its groups' answers. `engine_model` decides
// which names a mixed-model error shows. Errors: MixedModelVersions,
// TokenTotalTooLarge, and the defects "a request count overflowed", "the
// adapter answered the wrong number of questions", "a group points outside
// its set", "a question has no value", "a question has no detailed answer",
// "a question has no request receipt".
[[nodiscard]] std::expected<Annotation, error::Error> assemble(
    const core::question_set::QuestionSet& set, std::vector<GroupAnswer> groups,
    std::string_view engine_model);

}  // namespace velquorin::engine::facade::annotate
