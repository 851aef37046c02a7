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

#include "core/reply.h"

namespace velquorin::core::adapters::vantoline {

enum class DecodeErrorKind : std::uint8_t {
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

// Why a reply, or one question's answer in it, could not be decoded. A plain
// value that owns its texts; copying it copies them. Only the fields of its
// kind are meaningful: `line` and `column` for Unreadable (where reading
// stopped, both from 1, the column in bytes); `index` (the zero-based wire
// question) for the per-question kinds; `total`, `members` and `tolerance`
// for DistributionTotal.
struct DecodeError {
  DecodeErrorKind kind;
  std::uint64_t index = 0;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::string total;
  std::uint64_t members = 0;
  std::string tolerance;

  static DecodeError unreadable(std::uint64_t line, std::uint64_t column) {
    return DecodeError{DecodeErrorKind::Unreadable, 0, line, column, {}, 0, {}};
  }
  static DecodeError no_model() {
    return DecodeError{DecodeErrorKind::NoModel, 0, 0, 0, {}, 0, {}};
  }
  static DecodeError unexpected_name() {
    return DecodeError{DecodeErrorKind::UnexpectedName, 0, 0, 0, {}, 0, {}};
  }
  // One of the per-question kinds other than DistributionTotal.
  static DecodeError at(DecodeErrorKind kind, std::uint64_t index) {
    return DecodeError{kind, index, 0, 0, {}, 0, {}};
  }
  static DecodeError distribution_total(std::uint64_t index, std::string total,
                                        std::uint64_t members, std::string tolerance) {
    return DecodeError{DecodeErrorKind::DistributionTotal, index, 0, 0, std::move(total), members,
                       std::move(tolerance)};
  }

  // The kind's fixed sentence with its fields in place; a question is named
  // by its wire name ("q" and index + 1).
  std::string message() const;
  // The failure cause a question gets for this error.
  reply::BackendFailureCause cause() const noexcept;
  // The same error; the name states that every text is duplicated.
  DecodeError clone() const { return *this; }

  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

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
