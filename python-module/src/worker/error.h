// What the call runner, the call thread and the receipts need of any error
// a call can end with (`WorkerError`): attach the call's facts when the
// error has none it should have, read the facts it carries, raise it in
// Python, and describe it for the call's terminal record. Each call error
// specialises ErrorTraits; the public error's is here, the frame failure's
// comes with the frame functions.
//
// Python-free but for `raised`, which alone needs the interpreter lock.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "public/error.h"
#include "public/results/call.h"

namespace velquorin::py {
class PyError;
}  // namespace velquorin::py

namespace velquorin::py::worker {

// A call error as the terminal record stores it.
struct Failure {
  std::string message;
  // One of the six kind names ("usage", ... "defect"): static text.
  std::string_view kind;
  bool retryable = false;
  friend bool operator==(const Failure&, const Failure&) = default;
};

template <class E>
struct ErrorTraits;

template <class E>
concept WorkerError = requires(E owned, const E& error, public_::results::call::Facts facts) {
  // The error with `facts` attached if it had to have them; kind, message
  // and retryable never change. Never fails.
  { ErrorTraits<E>::unaccounted(std::move(owned), std::move(facts)) } -> std::same_as<E>;
  // A copy of the facts the error carries, or none. Pure.
  {
    ErrorTraits<E>::facts(error)
  } -> std::same_as<std::optional<public_::results::call::Facts>>;
  // The Python exception of the error (needs the interpreter lock).
  { ErrorTraits<E>::raised(std::move(owned)) } -> std::same_as<PyError>;
  // The failure for the terminal record. Pure.
  { ErrorTraits<E>::failure(error) } -> std::same_as<Failure>;
};

// The public error, with which every engine call ends when it fails. It
// already carries the facts the core library gave it (or none), so
// `unaccounted` gives it back unchanged.
template <>
struct ErrorTraits<public_::error::Error> {
  [[nodiscard]] static public_::error::Error unaccounted(public_::error::Error error,
                                                         public_::results::call::Facts facts);
  static std::optional<public_::results::call::Facts> facts(const public_::error::Error& error);
  [[nodiscard]] static PyError raised(public_::error::Error error);
  [[nodiscard]] static Failure failure(const public_::error::Error& error);
};

}  // namespace velquorin::py::worker
