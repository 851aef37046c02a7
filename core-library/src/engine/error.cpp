// Engine error texts and the retry rule.
#include "engine/error.h"

#include "core/ascii.h"
#include "core/pack/packer.h"

namespace velquorin::engine::error {

// Picks the coarsest exact unit and uses 128-bit products so that huge second counts cannot
// overflow. For example, {2, 500000000} has a nonzero nanosecond part divisible by 1,000,000, so
// it prints 2*1000+500 = "2500 ms".
std::string Budget::message() const {
  using U128 = unsigned __int128;
  std::string amount;
  if (nanoseconds == 0) {
    amount = core::ascii::decimal(seconds) + " s";
  } else if (nanoseconds % 1'000'000 == 0) {
    amount = core::ascii::decimal(U128(seconds) * 1000 + nanoseconds / 1'000'000) + " ms";
  } else {
    amount = core::ascii::decimal(U128(seconds) * 1'000'000'000 + nanoseconds) + " ns";
  }
  return "the deadline of " + amount + " passed before the call answered";
}

std::string relation_questions_message(std::uint64_t names, std::optional<std::uint64_t> questions,
                                       std::uint64_t limit) {
  const std::string count =
      questions ? core::ascii::decimal(*questions)
                : "at least " + core::ascii::decimal(static_cast<unsigned __int128>(limit) + 1);
  return core::ascii::decimal(names) + " distinct relation-eligible names would ask " + count +
         " relation questions, over the limit of " + core::ascii::decimal(limit) +
         "; reduce names or relation rules, or split the input";
}

bool retryable_status(std::uint16_t status) noexcept {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 520:
    case 521:
    case 522:
    case 523:
    case 524:
    case 529:
      return true;
    // Every status not listed, including 501 and 505, is not retried.
    default:
      return false;
  }
}

bool Error::retryable() const noexcept {
  const error::Status* s = get<error::Status>();
  // Only the Status alternative can be retryable; any other alternative, even one that carries a
  // status number, returns false.
  return s != nullptr && retryable_status(s->status);
}

Error packed(const core::pack::packer::PackError& refusal) {
  using Refusal = core::pack::packer::PackError;
  switch (refusal.kind()) {
    case Refusal::Kind::Profile: {
      const auto& over = std::get<Refusal::Profile>(refusal.value);
      // Copies every field of the profile refusal into the matching slot of ProfileLimit, whose
      // field order differs.
      return ProfileLimit{over.profile, over.limit, over.limit_kind, over.value};
    }
    case Refusal::Kind::Limit:
      // A call-limit refusal becomes this fixed defect, whatever its fields hold.
      return Defect{"a planned state was read as a context"};
  }
  std::unreachable();
}

}  // namespace velquorin::engine::error
