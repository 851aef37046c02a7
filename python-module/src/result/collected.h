// `collected`: a many-record call's row stream drained into one finished
// call on the thread that pulls it (the call thread). Python-free.
#pragma once

#include <expected>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "public/batch.h"
#include "public/error.h"
#include "public/results/call.h"
#include "result/completed.h"

namespace velquorin::py::engine {

// A call's end on the call thread: its completed value, or the public error
// that ended it (with the call's facts when it has begun).
template <class T>
using Outcome = std::expected<result::Completed<T>, public_::error::Error>;

// Drains `stream` into one finished call: every row in arrival order (the
// stream delivers them in input order) with a copy of the stream's final
// facts and no details, or the first error the stream gave (the rows
// gathered so far are dropped). The stream is destroyed before this
// returns, which ends and joins its scheduler thread. A stream that ends
// without facts breaks the stream's contract: that is an internal fault
// (thrown), which the call thread's trap turns into a panicked call.
template <class T>
[[nodiscard]] Outcome<std::vector<T>> collected(std::unique_ptr<public_::batch::Source<T>> stream) {
  std::vector<T> rows;
  for (;;) {
    public_::batch::Pulled<T> pulled = stream->pull();
    if (!pulled) break;
    if (!*pulled) {
      public_::error::Error failure = std::move(pulled->error());
      rows.clear();
      stream.reset();
      return std::unexpected(std::move(failure));
    }
    rows.push_back(std::move(**pulled));
  }
  const public_::results::call::Facts* facts = stream->facts();
  if (facts == nullptr) throw std::logic_error("successful batch facts");
  auto done = result::Completed<std::vector<T>>::make(std::move(rows), *facts);
  stream.reset();
  return done;
}

}  // namespace velquorin::py::engine
