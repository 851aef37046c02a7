// What a call thread hands back to the Python thread: the call's value in
// its core form, its facts, and its question events. A plain value, moved
// from the call thread to the Python thread; nothing in it is a Python
// object.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <utility>

#include "public/results/call.h"
#include "result/events.h"

namespace velquorin::py::result {

// A decision of a yes/no answer as a completed call carries it, in the
// public judgment's numbering.
enum class DecisionClass : std::uint8_t { Yes = 0, No = 1, Undecided = 2 };

template <class T>
struct Completed {
  public_::results::call::Facts facts;
  T value;
  // The call's question events in the order they were recorded; empty when
  // made, filled by the call runner from the call's Observations (a view
  // shared with the call's receipt).
  Events details;

  // `value` with a copy of `facts` and no details.
  static Completed make(T value, const public_::results::call::Facts& facts) {
    return Completed{facts, std::move(value), {}};
  }

  // The same facts and details with the value converted by `convert`.
  template <class F>
  Completed<std::invoke_result_t<F, T&&>> map(F&& convert) && {
    return {std::move(facts), std::invoke(std::forward<F>(convert), std::move(value)),
            std::move(details)};
  }
};

}  // namespace velquorin::py::result
