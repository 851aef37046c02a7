// A question-set member's judged record with the request digests of its
// answers: what a details row is made from.
#pragma once

#include <string>
#include <vector>

#include "engine/facade/judgment.h"

namespace velquorin::public_::results::member {

// A plain value.
struct Member {
  velquorin::engine::facade::Judgment judgment;
  // The record's request digests, 64 lowercase hex characters each, in ask
  // order.
  std::vector<std::string> requests;
};

}  // namespace velquorin::public_::results::member
