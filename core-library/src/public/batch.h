// What every many-record operation gives back: a stream of rows that its
// consumer pulls one at a time and, once it has ended, the call's facts; the
// stream of a call that failed before it could start; and the lazy record
// source such a call reads its records from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "public/error.h"
#include "public/results/call.h"

namespace velquorin::public_::batch {

// One pull: a row, the failure that ended the stream, or nothing at the end.
template <class T>
using Pulled = std::optional<std::expected<T, error::Error>>;

// A stream of rows. Not thread-safe: one thread at a time pulls, and the
// values it gives and its callbacks run on that thread.
template <class T>
class Source {
 public:
  virtual ~Source() = default;
  // The next row, or the failure that ends the stream, or the end. After a
  // failure or the end, every later call gives the end. May block until the
  // engine has the next row.
  [[nodiscard]] virtual Pulled<T> pull() = 0;
  // The call's facts once the stream has ended (the same on every call);
  // null before.
  virtual const results::call::Facts* facts() const = 0;
};

// The stream of a call that failed before it started: the failure once,
// without facts, then the end.
template <class T>
class FailedStart final : public Source<T> {
 public:
  explicit FailedStart(error::Error error) : error_(std::move(error)) {}
  [[nodiscard]] Pulled<T> pull() override {
    if (!error_) return std::nullopt;
    error::Error e = std::move(*error_);
    error_.reset();
    return std::expected<T, error::Error>(std::unexpect, std::move(e));
  }
  const results::call::Facts* facts() const override { return nullptr; }

 private:
  std::optional<error::Error> error_;
};

// A record source read only as far as the engine asks: each take(n, out)
// hands over up to n items (n is the room the run has at that moment), and
// nothing once the source has ended. Owns what it reads from.
//
// Made from a one-item function (next() gives the next item or nothing at
// the end) or from an n-item function, for sources where taking several
// items at once is cheaper than taking them one by one (a source behind a
// lock, such as the interpreter's).
template <class K>
class Records {
 public:
  using Item = K;
  // Appends at most n (n >= 1) items to `out`; false once the source has
  // ended (after the items appended by this call), true while more may
  // follow. It is not called again after it answered false.
  using Many = std::move_only_function<bool(std::size_t n, std::vector<K>& out)>;

  explicit Records(std::move_only_function<std::optional<K>()> next)
      : take_([next = std::move(next)](std::size_t n, std::vector<K>& out) mutable {
          for (std::size_t i = 0; i < n; ++i) {
            std::optional<K> item = next();
            if (!item) return false;
            out.push_back(std::move(*item));
          }
          return true;
        }) {}

  // A source that hands over up to n items per call.
  static Records batched(Many take) { return Records(std::move(take), 0); }

  // Over an owned list, moving each item out as it is taken.
  static Records of(std::vector<K> items) {
    return batched([items = std::move(items), at = std::size_t{0}](
                       std::size_t n, std::vector<K>& out) mutable {
      for (; n > 0 && at < items.size(); --n) out.push_back(std::move(items[at++]));
      return at < items.size();
    });
  }

  // Appends between 1 and n items to `out` (n counts as at least 1), or
  // none when the source has ended; false once it has ended. Every later
  // call appends nothing and gives false.
  bool take(std::size_t n, std::vector<K>& out) {
    n = std::max<std::size_t>(n, 1);
    const std::size_t before = out.size();
    while (more_ && out.size() == before) more_ = take_(n, out);
    return more_;
  }

  // The next item, or nothing at the end.
  std::optional<K> next() {
    std::vector<K> one;
    take(1, one);
    if (one.empty()) return std::nullopt;
    return std::move(one.front());
  }

 private:
  Records(Many take, int) : take_(std::move(take)) {}

  Many take_;
  bool more_ = true;
};

}  // namespace velquorin::public_::batch
