// Turning the per-piece label probabilities of step one into candidate
// names (a best-path pass over the BILOU grammar) and into the probability
// that a given span is exactly one name (a forward-backward pass over the
// same grammar). Both work in log space with every probability floored at
// 1e-6, so no label is ever impossible on account of its probability alone.
#pragma once

#include <span>
#include <vector>

#include "core/recognize.h"

namespace velquorin::core::recognize::bilou {

// ln(max(p, 1e-6)); a p that is not a number scores as 1e-6.
double emission(double p) noexcept;

// The spans of the best label path, in piece order, never overlapping. After
// BEGIN or INSIDE only INSIDE or END may follow; after END, SINGLE or OUT
// only BEGIN, SINGLE or OUT; the first piece is BEGIN, SINGLE or OUT and the
// last END, SINGLE or OUT. Ties go to BEGIN over INSIDE and to END over
// SINGLE; OUT wins only when strictly better. Empty rows give no span.
std::vector<Span> decode(std::span<const PieceOdds> rows);

// The forward and backward tables of one text's rows. Borrows `rows`, which
// must outlive it. Building is linear in the number of rows.
class SpanOdds {
 public:
  static SpanOdds make(std::span<const PieceOdds> rows);

  // The probability, among all label paths the grammar allows (each weighted
  // by the product of its floored probabilities), that pieces first..last
  // form exactly one name. 0 for a span that reaches past the rows or whose
  // first piece lies after its last. Linear in the span's length.
  double span(std::size_t first, std::size_t last) const noexcept;

  double log_partition() const noexcept { return log_partition_; }

 private:
  SpanOdds(std::span<const PieceOdds> rows, std::vector<double> forward,
           std::vector<double> backward, double log_partition)
      : rows_(rows),
        forward_(std::move(forward)),
        backward_(std::move(backward)),
        log_partition_(log_partition) {}
  double forward(std::size_t t, Label k) const noexcept {
    return forward_[t * kLabels + static_cast<std::size_t>(k)];
  }
  double backward(std::size_t t, Label k) const noexcept {
    return backward_[t * kLabels + static_cast<std::size_t>(k)];
  }
  std::span<const PieceOdds> rows_;
  // Five log values per piece, flat.
  std::vector<double> forward_;
  std::vector<double> backward_;
  double log_partition_;
};

}  // namespace velquorin::core::recognize::bilou
