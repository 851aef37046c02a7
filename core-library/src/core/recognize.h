// The values that the steps of entity recognition hand each other: spans of
// pieces, the five label probabilities of a piece, what step two asked of a
// candidate name and what the answers said, and the found entity itself,
// with `settle`, which turns the candidates and the answers into entities.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/answer.h"
#include "core/json.h"
#include "core/recognize/pieces.h"

namespace velquorin::core::recognize {

// A stretch of pieces, `first` to `last`, both inclusive.
struct Span {
  std::size_t first = 0;
  std::size_t last = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// Where a piece stands in a name; the index into PieceOdds.
enum class Label : std::uint8_t { Begin, Inside, End, Single, Out };
inline constexpr std::size_t kLabels = 5;

// The probabilities of the five labels of one piece, in Label order. Not
// required to sum to 1.
using PieceOdds = std::array<double, kLabels>;

// What step two asked of one candidate name: the spans offered as its edge
// options (the first is always the candidate's own span) and whether a kind
// question was asked.
struct Asked {
  std::vector<Span> options;
  bool kind = false;
  friend bool operator==(const Asked&, const Asked&) = default;
};

// The (option text, probability) pairs of one answer, in option order.
using Odds = std::vector<answer::Entry>;

// The answers step two got for one candidate: its kind question's odds, when
// one was asked, and its edge question's, when it had two or more options.
struct NameOdds {
  std::optional<Odds> kind;
  std::optional<Odds> edge;
  friend bool operator==(const NameOdds&, const NameOdds&) = default;
};

// The kind of every name when a call names no kinds.
inline constexpr std::string_view kAnyKind = "ENTITY";
// The kind answer that rules a candidate out.
inline constexpr std::string_view kNoKind = "none of these";

// One found entity. Offsets count code points from the start of the text,
// end exclusive; `text` is the input's bytes between them, unchanged.
struct RecognizedName {
  std::string text;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t length = 0;
  std::string kind;
  // In 0 to 1, rounded to four decimal places.
  double strength = 0.0;
  friend bool operator==(const RecognizedName&, const RecognizedName&) = default;
};

// {"text":..,"start":..,"end":..,"length":..,"kind":..,"strength":..}; a
// strength that is not finite is written as null.
void write_json(json::Writer& w, const RecognizedName& name);

// `x` printed with exactly four digits after the point (correctly rounded,
// an exact tie to the even digit) and read back; `x` itself when the text
// does not read back.
double round4(double x) noexcept;

// The entities of one recognize call. For each candidate span (in decoding
// order, paired by position with what step two asked and was answered: one
// pair per candidate, checked in test builds; otherwise only as many as both
// lists hold): its kind (the most probable kind answer, the
// earliest on a tie; "ENTITY" with probability 1 without a kind question;
// dropped on an empty answer or "none of these"), its edges (the most
// probable edge option, else its own span), its strength (the kind
// probability times the probability that its own decoded span is exactly
// one name, rounded to four places). A candidate whose chosen span lies
// outside `pieces` is dropped; one with the offsets and kind of a kept
// entity replaces it only when strictly stronger. Entities below
// `threshold` (a single cut) go; the rest are sorted stably by start, then
// end. Never fails.
std::vector<RecognizedName> settle(std::string_view text, const std::vector<pieces::Piece>& pieces,
                                   const std::vector<PieceOdds>& rows, double threshold,
                                   const std::vector<Span>& candidates,
                                   const std::vector<std::pair<Asked, NameOdds>>& answers);

}  // namespace velquorin::core::recognize
