// The one shape of a module's error, in every layer.
//
// A module that can fail returns std::expected<T, E>, where E is its own
// error value:
//
//   struct ThingError {
//     // Closed: adding a kind breaks every exhaustive switch over it.
//     enum class Kind : std::uint8_t { TooMany, Unreadable, WriterFailed };
//     // A payload per kind, holding only what that kind's meaning needs.
//     struct TooMany { std::uint64_t limit; };
//     struct Unreadable { std::string path; };
//     // Our own JSON writer failed: an internal fault, never the caller's.
//     struct WriterFailed {};
//     // Same order as Kind (a static_assert per alternative says so).
//     using Value = std::variant<TooMany, Unreadable, WriterFailed>;
//     Value value;
//
//     Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
//     // The one wording of each kind: one switch without `default:`.
//     std::string message() const;
//   };
//
// When every kind carries the same datum, a Kind member plus that one shared
// field does instead of the variant. When no kind carries anything (each is
// one fixed sentence), the error holds only its kind:
//
//   struct DialError {
//     enum class Kind : std::uint8_t { Blank, OutOfRange };
//     Kind value;
//
//     Kind kind() const noexcept { return value; }
//     // The kind's fixed sentence: one switch without `default:`.
//     std::string message() const;
//     friend bool operator==(const DialError&, const DialError&) = default;
//   };
//   static_assert(error_shape::ModuleError<DialError>);
//
//   return std::unexpected(DialError{DialError::Kind::Blank});
//
// It is still a struct, never the bare enum: the converters and readers
// take every module's error the same way (kind() and message()), and a kind
// can later gain a payload without touching them.
//
// Never a bare std::string or std::optional as an error, and never a struct
// of fields that mean something only for some kinds.
//
// Errors are converted once per boundary (core to engine, engine or config
// to public) in one exhaustive switch; the public kinds (usage, local,
// backend, ...) are given only by the public converter. A reader keeps what
// its callers tell apart: "the file could not be read" is not "its content
// is wrong".
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

namespace velquorin::core::error_shape {

// What every module error offers: a closed kind and one message.
template <class E>
concept ModuleError = std::is_enum_v<typename E::Kind> && requires(const E& e) {
  { e.kind() } noexcept -> std::same_as<typename E::Kind>;
  { e.message() } -> std::convertible_to<std::string>;
};

// The position of `Alt` in the variant `V`, for asserting that a kind's
// payload sits where its kind says.
template <class V, class Alt, std::size_t I = 0>
consteval std::size_t index_of() {
  static_assert(I < std::variant_size_v<V>, "not an alternative of the variant");
  if constexpr (std::is_same_v<std::variant_alternative_t<I, V>, Alt>) {
    return I;
  } else {
    return index_of<V, Alt, I + 1>();
  }
}

// Whether alternative `Alt` of `E::Value` sits at kind `k`.
template <class E, class Alt>
consteval bool at_kind(typename E::Kind k) {
  return index_of<typename E::Value, Alt>() == static_cast<std::size_t>(k);
}

}  // namespace velquorin::core::error_shape
