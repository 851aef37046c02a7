/*
 * Turns one result annotation into a flat NamedAnnotation. A failed value keeps its failure cause
 * as the class byte, and a decision keeps its enum number there. A pick becomes one label, tags
 * become a label list and a score a number. The static asserts pin the enum numbers that the class
 * byte carries.
 */
#include "public/annotated.h"

#include <utility>

namespace velquorin::public_::annotated {

// The class bytes are the enums' own numbers.
static_assert(static_cast<std::uint8_t>(core::answer::Decision::Yes) == 0 &&
              static_cast<std::uint8_t>(core::answer::Decision::No) == 1 &&
              static_cast<std::uint8_t>(core::answer::Decision::Undecided) == 2);
// Only the first and last cause numbers are pinned here.
static_assert(static_cast<std::uint8_t>(core::reply::BackendFailureCause::MissingAnswer) == 0 &&
              static_cast<std::uint8_t>(core::reply::BackendFailureCause::UnexpectedProbability) ==
                  5);

NamedAnnotation NamedAnnotation::of(std::string name, const core::result::AnnotatedValue& value) {
  NamedAnnotation n;
  n.name = std::move(name);
  const core::answer::Value* v = value.value();
  // A null value marks a failed annotation, so its cause is read instead.
  if (v == nullptr) {
    n.kind = AnnotationKind::Failed;
    n.class_byte = static_cast<std::uint8_t>(value.cause());
    return n;
  }
  switch (v->kind()) {
    case core::answer::Value::Kind::Decision:
      n.kind = AnnotationKind::Decision;
      n.class_byte = static_cast<std::uint8_t>(v->as_decision());
      return n;
    case core::answer::Value::Kind::Pick:
      n.kind = AnnotationKind::Choice;
      n.label = v->as_pick();
      return n;
    case core::answer::Value::Kind::Tags:
      n.kind = AnnotationKind::Tags;
      n.labels = v->as_tags();
      return n;
    case core::answer::Value::Kind::Score:
      n.kind = AnnotationKind::Score;
      n.score = v->as_score();
      return n;
  }
  // Every case above returns, so the switch must cover each Kind to reach this point never.
  std::unreachable();
}

}  // namespace velquorin::public_::annotated
