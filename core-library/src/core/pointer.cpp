// Pointer checks, unescaping and resolution.
#include "core/pointer.h"

#include <optional>
#include <unordered_map>
#include <utility>

#include "core/ascii.h"
#include "core/text.h"

namespace velquorin::core::pointer {

// Each kind maps to one fixed sentence; a kind outside the switch reaches std::unreachable.
std::string_view message(PointerError::Kind kind) noexcept {
  switch (kind) {
    case PointerError::Kind::NotSlashLed:
      return "a pointer is RFC 6901, so it is empty or begins with `/`";
    case PointerError::Kind::FragmentForm:
      return "a pointer is RFC 6901, and a leading `#` is the URI fragment form of one";
    case PointerError::Kind::Wildcard:
      return "a pointer is RFC 6901, which has no wildcard";
    case PointerError::Kind::NegativeIndex:
      return "a pointer is RFC 6901, which has no negative index";
    case PointerError::Kind::BadEscape:
      return "a pointer is RFC 6901, so `~` is followed by `0` or by `1`";
    case PointerError::Kind::NotPrintable:
      return "a pointer is one line of printable text";
  }
  std::unreachable();
}

std::string PointerError::message() const { return std::string(pointer::message(value)); }

namespace {

// An array index: `0`, or digits without a leading zero that fit in 64 bits.
std::optional<std::uint64_t> index_of(std::string_view token) noexcept {
  // A leading zero refuses "00" and "007", so resolve finds no element for them; parse_u64 is left
  // to refuse non-digits and values too large.
  if (token.size() > 1 && token.front() == '0') return std::nullopt;
  return ascii::parse_u64(token);
}

}  // namespace

// Unescapes one reference token. A token made only of `*` is refused as a wildcard, and `-`
// followed by digits as a negative index, while `-` alone passes. Escapes are decoded in one
// left-to-right pass, so "a~1b" gives "a/b" and "~01" gives "~1", not "/".
std::expected<std::string, PointerError> part(std::string_view raw) {
  if (!raw.empty() && raw.find_first_not_of('*') == std::string_view::npos) {
    return std::unexpected(PointerError{PointerError::Kind::Wildcard});
  }
  if (raw.size() >= 2 && raw.front() == '-' && ascii::all_digits(raw.substr(1))) {
    return std::unexpected(PointerError{PointerError::Kind::NegativeIndex});
  }
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '~') {
      out.push_back(raw[i]);
      continue;
    }
    // A `~` at the end of the token has nothing after it to form an escape.
    if (i + 1 == raw.size()) return std::unexpected(PointerError{PointerError::Kind::BadEscape});
    const char next = raw[++i];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return std::unexpected(PointerError{PointerError::Kind::BadEscape});
    }
  }
  return out;
}

std::expected<Pointer, PointerError> Pointer::make(std::string text) {
  // The printable check runs first, so an unprintable text is refused under that kind even when it
  // also lacks a leading slash.
  if (!text::is_printable_line(text)) {
    return std::unexpected(PointerError{PointerError::Kind::NotPrintable});
  }
  // The empty pointer has no tokens and stands for the whole document.
  if (text.empty()) return Pointer(std::move(text), {});
  if (text.front() == '#') return std::unexpected(PointerError{PointerError::Kind::FragmentForm});
  if (text.front() != '/') return std::unexpected(PointerError{PointerError::Kind::NotSlashLed});
  std::vector<std::string> tokens;
  // Splitting starts after the leading slash, so "/" gives one empty token and "/a//b" gives "a",
  // "", "b". The first token that part refuses refuses the whole pointer.
  std::string_view rest = std::string_view(text).substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    auto token = part(rest.substr(0, slash));
    if (!token) return std::unexpected(token.error());
    tokens.push_back(std::move(*token));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return Pointer(std::move(text), std::move(tokens));
}

// Walks one token at a time: objects by member name, arrays by a decimal index, and anything else
// ends the walk with null. A missing member or an index past the end also gives null, and a
// pointer with no tokens returns the root itself.
const json::Json* Pointer::resolve(const json::Json& root) const noexcept {
  const json::Json* at = &root;
  for (const std::string& token : tokens_) {
    if (at->is_object()) {
      at = at->member(token);
    } else if (at->is_array()) {
      const auto index = index_of(token);
      const json::Array& items = at->as_array();
      if (!index || *index >= items.size()) return nullptr;
      at = &items[static_cast<std::size_t>(*index)];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The root pointer's last token is the empty view, so two root pointers share it just as two
// pointers ending in an empty token do.
std::string_view last_token(const Pointer& p) noexcept {
  return p.tokens().empty() ? std::string_view() : std::string_view(p.tokens().back());
}

std::optional<Clash> clash(const std::vector<Pointer>& pointers) {
  // Where each last token first and second stands. The pair to report is
  // the one whose first pointer comes earliest; for that pointer the later
  // one is its token's second place.
  struct Places {
    std::size_t first;
    std::optional<std::size_t> second;
  };
  // The keys are views into the pointers' own tokens, so they stay valid only for this call, while
  // `pointers` is unchanged.
  std::unordered_map<std::string_view, Places> places;
  places.reserve(pointers.size());
  std::optional<Clash> found;
  for (std::size_t i = 0; i < pointers.size(); ++i) {
    const auto [at, fresh] = places.try_emplace(last_token(pointers[i]), Places{i, std::nullopt});
    // A token's third or later place is skipped, because only its first two places can form its
    // pair.
    if (fresh || at->second.second) continue;
    at->second.second = i;
    // Worked example for last tokens a, b, b, a: at i = 2, b gives {1, 2}; at i = 3, a gives {0,
    // 3}, whose first place 0 comes earlier, so {0, 3} is returned.
    if (!found || at->second.first < found->first) found = Clash{at->second.first, i};
  }
  return found;
}

std::optional<std::string_view> shared_last_token(const std::vector<Pointer>& pointers) {
  const std::optional<Clash> c = clash(pointers);
  if (!c) return std::nullopt;
  // The view points into `pointers`, so it is valid only while that vector and its pointers last.
  return last_token(pointers[c->first]);
}

}  // namespace velquorin::core::pointer
