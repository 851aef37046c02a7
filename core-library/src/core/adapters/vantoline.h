// The backend's "vantoline" protocol: wire question names, the faults of
// decoding a reply, and the check of a reported model name.
//
// The request writer lives in vantoline/request.h, the reply reader and
// decoder in vantoline/response.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/error_shape.h"
#include "core/reply.h"

namespace velquorin::core::adapters::vantoline {

// Why a reply, or one question's answer in it, could not be decoded. A plain
// value that owns its texts; copying it copies them.
struct [[nodiscard]] DecodeError {
  enum class Kind : std::uint8_t {
    Unreadable,
    NoModel,
    MissingAnswer,
    WrongShape,
    MissingProbability,
    OutOfRange,
    DistributionTotal,
    UnexpectedProbability,
    UnexpectedName,
  };
  // Where reading stopped, both from 1, the column in bytes.
  struct Unreadable {
    std::uint64_t line;
    std::uint64_t column;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  struct NoModel {
    friend bool operator==(const NoModel&, const NoModel&) = default;
  };
  // A fault of one question's answer; `index` is the zero-based wire
  // question.
  template <Kind>
  struct At {
    std::uint64_t index;
    friend bool operator==(const At&, const At&) = default;
  };
  using MissingAnswer = At<Kind::MissingAnswer>;
  using WrongShape = At<Kind::WrongShape>;
  using MissingProbability = At<Kind::MissingProbability>;
  using OutOfRange = At<Kind::OutOfRange>;
  struct DistributionTotal {
    std::uint64_t index;
    std::string total;
    std::uint64_t members;
    std::string tolerance;
    friend bool operator==(const DistributionTotal&, const DistributionTotal&) = default;
  };
  using UnexpectedProbability = At<Kind::UnexpectedProbability>;
  struct UnexpectedName {
    friend bool operator==(const UnexpectedName&, const UnexpectedName&) = default;
  };
  using Value = std::variant<Unreadable, NoModel, MissingAnswer, WrongShape, MissingProbability,
                             OutOfRange, DistributionTotal, UnexpectedProbability, UnexpectedName>;

  Value value;

  Kind kind() const noexcept { return static_cast<Kind>(value.index()); }

  [[nodiscard]] static DecodeError unreadable(std::uint64_t line, std::uint64_t column) {
    return DecodeError{Unreadable{line, column}};
  }
  [[nodiscard]] static DecodeError no_model() { return DecodeError{NoModel{}}; }
  [[nodiscard]] static DecodeError unexpected_name() { return DecodeError{UnexpectedName{}}; }
  // One of the per-question kinds other than DistributionTotal (any other
  // kind does not compile).
  template <Kind K>
  [[nodiscard]] static DecodeError at(std::uint64_t index) {
    return DecodeError{At<K>{index}};
  }
  [[nodiscard]] static DecodeError distribution_total(std::uint64_t index, std::string total,
                                                      std::uint64_t members,
                                                      std::string tolerance) {
    return DecodeError{DistributionTotal{index, std::move(total), members, std::move(tolerance)}};
  }

  // The kind's fixed sentence with its fields in place; a question is named
  // by its wire name ("q" and index + 1).
  std::string message() const;
  // The failure cause a question gets for this error.
  reply::BackendFailureCause cause() const noexcept;
  // The same error; the name states that every text is duplicated.
  [[nodiscard]] DecodeError clone() const { return *this; }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};
static_assert(error_shape::ModuleError<DecodeError>);
static_assert(error_shape::at_kind<DecodeError, DecodeError::Unreadable>(
    DecodeError::Kind::Unreadable));
static_assert(error_shape::at_kind<DecodeError, DecodeError::NoModel>(DecodeError::Kind::NoModel));
static_assert(error_shape::at_kind<DecodeError, DecodeError::MissingAnswer>(
    DecodeError::Kind::MissingAnswer));
static_assert(error_shape::at_kind<DecodeError, DecodeError::WrongShape>(
    DecodeError::Kind::WrongShape));
static_assert(error_shape::at_kind<DecodeError, DecodeError::MissingProbability>(
    DecodeError::Kind::MissingProbability));
static_assert(error_shape::at_kind<DecodeError, DecodeError::OutOfRange>(
    DecodeError::Kind::OutOfRange));
static_assert(error_shape::at_kind<DecodeError, DecodeError::DistributionTotal>(
    DecodeError::Kind::DistributionTotal));
static_assert(error_shape::at_kind<DecodeError, DecodeError::UnexpectedProbability>(
    DecodeError::Kind::UnexpectedProbability));
static_assert(error_shape::at_kind<DecodeError, DecodeError::UnexpectedName>(
    DecodeError::Kind::UnexpectedName));

// The name of the wire question at zero-based position `n`: "q" and n + 1.
std::string wire_name(std::uint64_t n);

// The zero-based position named by an answer name, or nothing unless the
// name is exactly "q" and a decimal number from 1 up (no sign, no leading
// zero, within 64 bits).
std::optional<std::uint64_t> wire_place(std::string_view name) noexcept;

// Whether a model name a backend reported may be shown in a diagnostic:
// `name` and `other` are the same token of 1 to 64 bytes from [A-Za-z0-9._/-],
// or `name` is "zil-" and one to three dot-separated groups of 1 to 4 digits.
bool diagnostic_model(std::string_view name, std::string_view other) noexcept;

}  // namespace velquorin::core::adapters::vantoline
