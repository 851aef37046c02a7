// Wire names, decoding faults and the model name check.
#include "core/adapters/vantoline.h"

#include "core/ascii.h"

#include <charconv>
#include <utility>

namespace velquorin::core::adapters::vantoline {

std::string wire_name(std::uint64_t n) {
  char buf[24];
  buf[0] = 'q';
  // n + 1 cannot pass 2^64 in practice: positions count questions in memory.
  auto r = std::to_chars(buf + 1, buf + sizeof buf, n + 1);
  return std::string(buf, r.ptr);
}

std::optional<std::uint64_t> wire_place(std::string_view name) noexcept {
  if (name.size() < 2 || name[0] != 'q') return std::nullopt;
  const std::string_view digits = name.substr(1);
  // Refuse a leading zero (and so "q0"); parse_u64 refuses signs and overflow.
  if (digits[0] == '0') return std::nullopt;
  const std::optional<std::uint64_t> value = ascii::parse_u64(digits);
  if (!value) return std::nullopt;
  return *value - 1;
}

std::string DecodeError::message() const {
  switch (kind) {
    case DecodeErrorKind::Unreadable:
      return "the response is not a vantoline response: the JSON at line " + std::to_string(line) +
             " column " + std::to_string(column) + " is not one";
    case DecodeErrorKind::NoModel:
      return "the response names no model";
    case DecodeErrorKind::MissingAnswer:
      return "the response carries no answer for question `" + wire_name(index) + "`";
    case DecodeErrorKind::WrongShape:
      return "the answer to question `" + wire_name(index) +
             "` is not the shape the question asked for";
    case DecodeErrorKind::MissingProbability:
      return "the answer to question `" + wire_name(index) +
             "` leaves an option or a level without a probability";
    case DecodeErrorKind::OutOfRange:
      return "the answer to question `" + wire_name(index) +
             "` holds a probability outside zero to one";
    case DecodeErrorKind::DistributionTotal:
      return "the answer to question `" + wire_name(index) + "` has probability total " + total +
             ", member count " + std::to_string(members) + ", and tolerance " + tolerance +
             "; the total differs from one by more than the tolerance";
    case DecodeErrorKind::UnexpectedProbability:
      return "the answer to question `" + wire_name(index) +
             "` has a probability for an option or level the question did not send";
    case DecodeErrorKind::UnexpectedName:
      return "the response carries an unexpected answer name";
  }
  std::unreachable();
}

reply::BackendFailureCause DecodeError::cause() const noexcept {
  using reply::BackendFailureCause;
  switch (kind) {
    case DecodeErrorKind::Unreadable:
    case DecodeErrorKind::NoModel:
    case DecodeErrorKind::WrongShape:
    case DecodeErrorKind::UnexpectedName:
      return BackendFailureCause::WrongKind;
    case DecodeErrorKind::MissingAnswer:
      return BackendFailureCause::MissingAnswer;
    case DecodeErrorKind::MissingProbability:
      return BackendFailureCause::MissingProbability;
    case DecodeErrorKind::OutOfRange:
      return BackendFailureCause::InvalidProbability;
    case DecodeErrorKind::DistributionTotal:
      return BackendFailureCause::InvalidDistribution;
    case DecodeErrorKind::UnexpectedProbability:
      return BackendFailureCause::UnexpectedProbability;
  }
  std::unreachable();
}

namespace {

bool is_token(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    const bool ok = ascii::is_alnum(c) || c == '.' || c == '_' || c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "zil-" and one to three groups of one to four ASCII digits, split by ".".
bool is_zil_version(std::string_view s) noexcept {
  if (!s.starts_with("zil-")) return false;
  std::string_view rest = s.substr(4);
  int groups = 0;
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view group = rest.substr(0, dot);
    if (group.size() > 4 || !ascii::all_digits(group)) return false;
    if (++groups > 3) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

}  // namespace

bool diagnostic_model(std::string_view name, std::string_view other) noexcept {
  if (!is_token(name)) return false;
  return name == other || is_zil_version(name);
}

}  // namespace velquorin::core::adapters::vantoline
