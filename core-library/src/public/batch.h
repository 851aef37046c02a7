// What every many-record operation gives back: a stream of rows that its
// consumer pulls one at a time and, once it has ended, the call's facts; the
// stream of a call that failed before it could start; and the lazy record
// source such a call reads its records from.
#pragma once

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
  virtual Pulled<T> pull() = 0;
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
  Pulled<T> pull() override {
    if (!error_) return std::nullopt;
    error::Error e = std::move(*error_);
    error_.reset();
    return std::expected<T, error::Error>(std::unexpect, std::move(e));
  }
  const results::call::Facts* facts() const override { return nullptr; }

 private:
  std::optional<error::Error> error_;
};

// A record source read one item at a time, and only when the engine asks for
// one: each next() gives the next item or nothing at the end (and nothing on
// every later call). Owns what it reads from.
template <class K>
class Records {
 public:
  using Item = K;

  explicit Records(std::move_only_function<std::optional<K>()> next) : next_(std::move(next)) {}

  // Over an owned list, moving each item out as it is taken.
  static Records of(std::vector<K> items) {
    return Records([items = std::move(items), at = std::size_t{0}]() mutable -> std::optional<K> {
      if (at >= items.size()) return std::nullopt;
      return std::move(items[at++]);
    });
  }

  std::optional<K> next() { return next_(); }

 private:
  std::move_only_function<std::optional<K>()> next_;
};

}  // namespace velquorin::public_::batch
