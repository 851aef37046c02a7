// The rows of an annotate call: a record with one named answer per member
// of the question set and the answers written as one JSON line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "public/results.h"

namespace velquorin::public_::annotated {

// What a member's answer is; the numbers are the kind bytes callers see.
enum class AnnotationKind : std::uint8_t { Decision = 0, Choice = 1, Score = 2, Tags = 3, Failed = 4 };

// One member's answer in an annotate row. A plain value.
struct NamedAnnotation {
  std::string name;
  AnnotationKind kind = AnnotationKind::Decision;
  // A decision: 0 yes, 1 no, 2 undecided; a failed answer: its
  // BackendFailureCause; 0 otherwise.
  std::uint8_t class_byte = 0;
  // A score's number.
  double score = 0.0;
  // A choice's pick, none when nothing was picked.
  std::optional<std::string> label;
  // A tags answer's labels.
  std::vector<std::string> labels;

  // Never fails.
  static NamedAnnotation of(std::string name, const core::result::AnnotatedValue& value);

  friend bool operator==(const NamedAnnotation&, const NamedAnnotation&) = default;
};

// One annotated record; K is the record as it was fed (an owned or a
// borrowed text). A plain value.
template <class K>
struct AnnotatedRecord {
  K record;
  // One per member, in the set's order.
  std::vector<NamedAnnotation> annotations;
  // The members' values as one line of JSON, keyed by member name.
  results::Written json_line;
};

}  // namespace velquorin::public_::annotated
