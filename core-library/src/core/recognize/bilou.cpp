// Constrained Viterbi and forward-backward over the five BILOU labels.
#include "core/recognize/bilou.h"

#include <cmath>
#include <initializer_list>
#include <limits>

namespace velquorin::core::recognize::bilou {

namespace {

// Smallest probability an emission can take; ln(1e-6) is about -13.8155, so a zero or missing
// probability costs a lot but never rules a path out.
constexpr double kFloor = 1e-6;
// Log score of an unreachable state; the tables start filled with it, so INSIDE and END at the
// first piece stay impossible.
constexpr double kNone = -std::numeric_limits<double>::infinity();

constexpr std::size_t B = static_cast<std::size_t>(Label::Begin);
constexpr std::size_t I = static_cast<std::size_t>(Label::Inside);
constexpr std::size_t E = static_cast<std::size_t>(Label::End);
constexpr std::size_t S = static_cast<std::size_t>(Label::Single);
constexpr std::size_t O = static_cast<std::size_t>(Label::Out);

// Labels that close a name or stand outside one: what may precede BEGIN,
// SINGLE and OUT, and what may end the text.
constexpr bool is_closing(std::size_t k) { return k == E || k == S || k == O; }

// log(sum(exp(v))) over the finite values; minus infinity when none is.
double log_sum_exp(std::initializer_list<double> values) noexcept {
  // Shifts by the largest finite value before exponentiating so no term overflows; for {ln 0.2, ln
  // 0.3} the top is ln 0.3, the sum is 1 + 2/3 and the result is ln 0.5.
  double top = kNone;
  for (double v : values) {
    if (std::isfinite(v) && v > top) top = v;
  }
  if (top == kNone) return kNone;
  double sum = 0.0;
  for (double v : values) {
    if (std::isfinite(v)) sum += std::exp(v - top);
  }
  return top + std::log(sum);
}

// The predecessor of INSIDE and END: BEGIN unless INSIDE scores higher.
std::size_t inside_predecessor(const double* s) noexcept { return s[B] >= s[I] ? B : I; }
// The predecessor of BEGIN, SINGLE and OUT, and the label that ends the
// text: END unless SINGLE scores higher; OUT only when strictly better.
std::size_t outside_predecessor(const double* s) noexcept {
  std::size_t best = s[E] >= s[S] ? E : S;
  if (s[O] > s[best]) best = O;
  return best;
}

}  // namespace

double emission(double p) noexcept {
  // NaN is tested first because NaN < kFloor is false, so a NaN would otherwise reach the log.
  if (std::isnan(p) || p < kFloor) return std::log(kFloor);
  return std::log(p);
}

std::vector<Span> decode(std::span<const PieceOdds> rows) {
  const std::size_t n = rows.size();
  if (n == 0) return {};
  // score[t * 5 + k] is the best log weight of an allowed path over pieces 0..t that ends in label
  // k; from holds the label that path came from.
  std::vector<double> score(n * kLabels, kNone);
  std::vector<unsigned char> from(n * kLabels, 0);
  for (std::size_t k : {B, S, O}) score[k] = emission(rows[0][k]);
  for (std::size_t t = 1; t < n; ++t) {
    const double* prev = &score[(t - 1) * kLabels];
    double* cur = &score[t * kLabels];
    unsigned char* back = &from[t * kLabels];
    // INSIDE and END share the predecessors BEGIN and INSIDE, and the other three share END,
    // SINGLE and OUT, so two choices per piece serve all five labels and each piece costs constant
    // work.
    const std::size_t in = inside_predecessor(prev);
    const std::size_t out = outside_predecessor(prev);
    for (std::size_t k = 0; k < kLabels; ++k) {
      const std::size_t p = (k == I || k == E) ? in : out;
      cur[k] = prev[p] + emission(rows[t][k]);
      back[k] = static_cast<unsigned char>(p);
    }
  }
  std::vector<std::size_t> labels(n);
  // The last piece must close a name or stand outside one, so the trace back starts from the best
  // of END, SINGLE and OUT.
  labels[n - 1] = outside_predecessor(&score[(n - 1) * kLabels]);
  for (std::size_t t = n - 1; t > 0; --t) labels[t - 1] = from[t * kLabels + labels[t]];

  std::vector<Span> spans;
  // A valid path puts a BEGIN before each END, so start holds that name's first piece when its END
  // is reached.
  std::size_t start = 0;
  for (std::size_t t = 0; t < n; ++t) {
    switch (labels[t]) {
      case B:
        start = t;
        break;
      case E:
        spans.push_back({start, t});
        break;
      case S:
        spans.push_back({t, t});
        break;
      default:
        break;
    }
  }
  return spans;
}

SpanOdds SpanOdds::make(std::span<const PieceOdds> rows) {
  const std::size_t n = rows.size();
  // fw is the log weight of all allowed paths over pieces 0..t ending in label k, including t's
  // emission; bw is that of all allowed continuations after t given k at t, excluding t's
  // emission.
  std::vector<double> fw(n * kLabels, kNone);
  std::vector<double> bw(n * kLabels, kNone);
  // With no rows the partition is minus infinity, and span rejects every range before it is used.
  if (n == 0) return SpanOdds(rows, std::move(fw), std::move(bw), kNone);
  for (std::size_t k : {B, S, O}) fw[k] = emission(rows[0][k]);
  for (std::size_t t = 1; t < n; ++t) {
    const double* p = &fw[(t - 1) * kLabels];
    const double inside = log_sum_exp({p[B], p[I]});
    const double outside = log_sum_exp({p[E], p[S], p[O]});
    for (std::size_t k = 0; k < kLabels; ++k) {
      fw[t * kLabels + k] = emission(rows[t][k]) + ((k == I || k == E) ? inside : outside);
    }
  }
  for (std::size_t k = 0; k < kLabels; ++k) {
    // Only a closing label may end the text, so it continues with weight one (log 0), while BEGIN
    // and INSIDE keep minus infinity.
    if (is_closing(k)) bw[(n - 1) * kLabels + k] = 0.0;
  }
  for (std::size_t t = n - 1; t > 0; --t) {
    const double* next = &bw[t * kLabels];
    double step[kLabels];
    for (std::size_t j = 0; j < kLabels; ++j) step[j] = next[j] + emission(rows[t][j]);
    // After BEGIN or INSIDE come INSIDE or END; after the others BEGIN,
    // SINGLE or OUT.
    const double open = log_sum_exp({step[I], step[E]});
    const double closed = log_sum_exp({step[B], step[S], step[O]});
    for (std::size_t k = 0; k < kLabels; ++k) {
      bw[(t - 1) * kLabels + k] = (k == B || k == I) ? open : closed;
    }
  }
  const double* last = &fw[(n - 1) * kLabels];
  // z is the log of the summed weight of every allowed path, taken over the labels that may end
  // the text.
  const double z = log_sum_exp({last[E], last[S], last[O]});
  return SpanOdds(rows, std::move(fw), std::move(bw), z);
}

double SpanOdds::span(std::size_t first, std::size_t last) const noexcept {
  const std::size_t n = rows_.size();
  if (first > last || last >= n) return 0.0;
  // Paths that label first..last BEGIN, INSIDE..., END (or a lone SINGLE) weigh the forward weight
  // of a closing label just before first, times these emissions, times the backward weight after
  // last; with first at 0 the entry weight is log 1.
  double entry = 0.0;
  if (first > 0) {
    entry = log_sum_exp({forward(first - 1, Label::End), forward(first - 1, Label::Single),
                         forward(first - 1, Label::Out)});
  }
  double inner = 0.0;
  double exit = 0.0;
  if (first == last) {
    inner = emission(rows_[first][S]);
    exit = backward(first, Label::Single);
  } else {
    inner = emission(rows_[first][B]);
    for (std::size_t t = first + 1; t < last; ++t) inner += emission(rows_[t][I]);
    inner += emission(rows_[last][E]);
    exit = backward(last, Label::End);
  }
  // Example: one row {0,0,0,1,0} allows only SINGLE or OUT, so z is ln(1 + 1e-6) and span(0, 0) is
  // 1/(1 + 1e-6).
  return std::exp(entry + inner + exit - log_partition_);
}

}  // namespace velquorin::core::recognize::bilou
