// Checked RFC 6901 pointers into JSON records: built once, resolved against
// any number of records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_shape.h"
#include "core/json.h"

namespace velquorin::core::pointer {

// Why a text is not a pointer; the first failing check decides. Each kind
// is one fixed sentence, so the error holds only its kind.
struct [[nodiscard]] PointerError {
  enum class Kind : std::uint8_t {
    NotSlashLed,
    FragmentForm,
    Wildcard,
    NegativeIndex,
    BadEscape,
    NotPrintable,
  };
  Kind value;

  Kind kind() const noexcept { return value; }
  // The kind's fixed sentence (pointer::message of the kind).
  std::string message() const;
  friend bool operator==(const PointerError&, const PointerError&) = default;
};
static_assert(error_shape::ModuleError<PointerError>);

std::string_view message(PointerError::Kind kind) noexcept;

// One raw reference token (the text between two `/`) made a token: refuses a
// run of `*` (a wildcard) and `-` followed by digits (a negative index), then
// unescapes `~0` to `~` and `~1` to `/`, refusing a `~` followed by anything
// else or ending the token.
[[nodiscard]] std::expected<std::string, PointerError> part(std::string_view raw);

// A pointer: the text it was built from and its unescaped tokens. The empty
// text names the whole record; `/` names the member with the empty name.
class Pointer {
 public:
  // Checks, in this order: every character printable (none below U+0020,
  // none from U+007F to U+009F); empty gives the empty pointer; a leading
  // `#` is refused as the fragment form; otherwise the text begins with `/`;
  // then each token in turn (see part()).
  [[nodiscard]] static std::expected<Pointer, PointerError> make(std::string text);
  [[nodiscard]] static std::expected<Pointer, PointerError> make(std::string_view text) {
    return make(std::string(text));
  }
  [[nodiscard]] static std::expected<Pointer, PointerError> make(const char* text) {
    return make(std::string(text));
  }

  // The value the pointer names inside `root`, borrowed from it, or null
  // when that place does not exist. On an array a token selects an element
  // only when it is `0` or digits without a leading zero within range; on an
  // object every token is a member name (the first member of that name).
  const json::Json* resolve(const json::Json& root) const noexcept;

  // As given; this is what messages show and what is written back.
  const std::string& text() const noexcept { return text_; }
  const std::vector<std::string>& tokens() const noexcept { return tokens_; }

  friend bool operator==(const Pointer&, const Pointer&) = default;

 private:
  Pointer(std::string text, std::vector<std::string> tokens)
      : text_(std::move(text)), tokens_(std::move(tokens)) {}
  std::string text_;
  std::vector<std::string> tokens_;
};

// The last reference token of a pointer; empty for the pointer with none.
std::string_view last_token(const Pointer& p) noexcept;

// Two pointers of one list that end in the same last token, by position.
struct Clash {
  std::size_t first = 0;
  std::size_t second = 0;
  friend bool operator==(const Clash&, const Clash&) = default;
};

// The pair that comparing each pointer with every later one meets first:
// the earliest pointer whose last token a later one shares, with the first
// such later one. Nothing when all last tokens differ. Evidence objects name
// one member per pointer by its last token, so a shared one would name a
// member twice. Runs in time linear in the number of pointers.
std::optional<Clash> clash(const std::vector<Pointer>& pointers);

// The last token of clash(pointers)'s pair, borrowed from `pointers`.
std::optional<std::string_view> shared_last_token(const std::vector<Pointer>& pointers);

}  // namespace velquorin::core::pointer
