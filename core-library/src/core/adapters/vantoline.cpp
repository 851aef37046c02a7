// Wire names, decoding faults and the model name check.
#include "core/adapters/vantoline.h"

#include "core/ascii.h"

#include <charconv>
#include <utility>

namespace velquorin::core::adapters::vantoline {

// Names wire questions and reads those names back, renders each decoding fault as a sentence, maps
// it to a backend failure cause, and checks model names. wire_name and wire_place are inverses:
// position 0 is "q1", and "q1" reads back as 0. DecodeError::message builds its question
// references with wire_name, so the names in messages match the names on the wire.
// diagnostic_model relies on two private checks: a general token rule, then an exact match or a
// "zil-" version pattern.
std::string wire_name(std::uint64_t n) {
  // One byte for 'q' plus at most 20 decimal digits of a 64-bit value fits in 24.
  char buf[24];
  buf[0] = 'q';
  // n + 1 cannot pass 2^64 in practice: positions count questions in memory.
  auto r = std::to_chars(buf + 1, buf + sizeof buf, n + 1);
  // r.ptr is one past the last digit written, so the string is exactly 'q' and the digits.
  return std::string(buf, r.ptr);
}

std::optional<std::uint64_t> wire_place(std::string_view name) noexcept {
  // Rejects "" and a bare "q", so `digits` below is never empty.
  if (name.size() < 2 || name[0] != 'q') return std::nullopt;
  const std::string_view digits = name.substr(1);
  // Refuse a leading zero (and so "q0"); parse_u64 refuses signs and overflow.
  if (digits[0] == '0') return std::nullopt;
  // For "q12" this parses 12, which returns position 11.
  const std::optional<std::uint64_t> value = ascii::parse_u64(digits);
  if (!value) return std::nullopt;
  // The first digit is not zero, so a parsed value is at least 1 and the subtraction cannot wrap.
  return *value - 1;
}

std::string DecodeError::message() const {
  switch (kind()) {
    case Kind::Unreadable: {
      // std::get cannot throw here: kind() is the variant index, and the header's static_asserts
      // tie each kind to its alternative.
      const auto& at = std::get<Unreadable>(value);
      return "the response is not a vantoline response: the JSON at line " +
             std::to_string(at.line) + " column " + std::to_string(at.column) + " is not one";
    }
    case Kind::NoModel:
      return "the response names no model";
    case Kind::MissingAnswer:
      return "the response carries no answer for question `" +
             wire_name(std::get<MissingAnswer>(value).index) + "`";
    case Kind::WrongShape:
      return "the answer to question `" + wire_name(std::get<WrongShape>(value).index) +
             "` is not the shape the question asked for";
    case Kind::MissingProbability:
      return "the answer to question `" + wire_name(std::get<MissingProbability>(value).index) +
             "` leaves an option or a level without a probability";
    case Kind::OutOfRange:
      return "the answer to question `" + wire_name(std::get<OutOfRange>(value).index) +
             "` holds a probability outside zero to one";
    case Kind::DistributionTotal: {
      const auto& d = std::get<DistributionTotal>(value);
      // Total and tolerance are inserted as the texts the decoder stored, not reformatted.
      return "the answer to question `" + wire_name(d.index) + "` has probability total " +
             d.total + ", member count " + std::to_string(d.members) + ", and tolerance " +
             d.tolerance + "; the total differs from one by more than the tolerance";
    }
    case Kind::UnexpectedProbability:
      return "the answer to question `" +
             wire_name(std::get<UnexpectedProbability>(value).index) +
             "` has a probability for an option or level the question did not send";
    case Kind::UnexpectedName:
      return "the response carries an unexpected answer name";
  }
  std::unreachable();
}

// Several decoding faults collapse to one cause; the finer kind survives only in the message.
reply::BackendFailureCause DecodeError::cause() const noexcept {
  using reply::BackendFailureCause;
  switch (kind()) {
    case Kind::Unreadable:
    case Kind::NoModel:
    case Kind::WrongShape:
    case Kind::UnexpectedName:
      return BackendFailureCause::WrongKind;
    case Kind::MissingAnswer:
      return BackendFailureCause::MissingAnswer;
    case Kind::MissingProbability:
      return BackendFailureCause::MissingProbability;
    case Kind::OutOfRange:
      return BackendFailureCause::InvalidProbability;
    case Kind::DistributionTotal:
      return BackendFailureCause::InvalidDistribution;
    case Kind::UnexpectedProbability:
      return BackendFailureCause::UnexpectedProbability;
  }
  std::unreachable();
}

namespace {

bool is_token(std::string_view s) noexcept {
  // The length limit is inclusive: a name of exactly 64 bytes passes.
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = ascii::is_alnum(c) || c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "zil-" and one to three groups of one to four ASCII digits, split by ".".
bool is_zil_version(std::string_view s) noexcept {
  // For "zil-1.22.333" the loop reads the groups "1", "22" and "333", then meets no further dot
  // and accepts.
  if (!s.starts_with("zil-")) return false;
  std::string_view rest = s.substr(4);
  int groups = 0;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view group = rest.substr(0, dot);
    // A five-digit group such as "12345" fails here, as does any group holding a non-digit.
    if (group.size() > 4 || !ascii::all_digits(group)) return false;
    if (++groups > 3) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace

bool diagnostic_model(std::string_view name, std::string_view other) noexcept {
  // The token rule applies to both branches: a "zil-" version longer than 64 bytes or holding
  // another character is still refused.
  if (!is_token(name)) return false;
  // For example, "zil-3" passes whatever `other` is, while "m" passes only when `other` is also
  // "m".
  return name == other || is_zil_version(name);
}

}  // namespace velquorin::core::adapters::vantoline
