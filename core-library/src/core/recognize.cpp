// The found-entity record, its JSON form and settling.
#include "core/recognize.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/dcheck.h"
#include "core/recognize/bilou.h"

namespace velquorin::core::recognize {

void write_json(json::Writer& w, const RecognizedName& name) {
  w.begin_object();
  w.key("text");
  w.string(name.text);
  w.key("start");
  w.unsigned_integer(name.start);
  w.key("end");
  w.unsigned_integer(name.end);
  w.key("length");
  w.unsigned_integer(name.length);
  w.key("kind");
  w.string(name.kind);
  w.key("strength");
  w.floating_or_null(name.strength);
  w.end_object();
}

double round4(double x) noexcept {
  // to_chars with a precision prints as printf("%.4f") does: from the exact
  // binary value, so 0.49995 (stored a little above the tie) gives 0.5000
  // and 0.03125 (an exact tie) gives 0.0312.
  char buffer[400];
  const auto printed = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 4);
  if (printed.ec != std::errc()) return x;
  double back = 0.0;
  const auto read = std::from_chars(buffer, printed.ptr, back);
  if (read.ec != std::errc() || read.ptr != printed.ptr) return x;
  return back;
}

namespace {

// The index of the first entry with the highest probability; a later entry
// wins only when strictly greater. Only for a non-empty list.
std::size_t most_probable(const Odds& odds) noexcept {
  std::size_t best = 0;
  for (std::size_t i = 1; i < odds.size(); ++i) {
    if (odds[i].probability > odds[best].probability) best = i;
  }
  return best;
}

}  // namespace

std::vector<RecognizedName> settle(std::string_view text, const std::vector<pieces::Piece>& pieces,
                                   const std::vector<PieceOdds>& rows, double threshold,
                                   const std::vector<Span>& candidates,
                                   const std::vector<std::pair<Asked, NameOdds>>& answers) {
  const bilou::SpanOdds odds = bilou::SpanOdds::make(rows);
  std::vector<RecognizedName> kept;
  // Step two plans one (asked, odds) pair per candidate.
  VQ_DCHECK(candidates.size() == answers.size());
  const std::size_t count = std::min(candidates.size(), answers.size());
  for (std::size_t i = 0; i < count; ++i) {
    const Span own = candidates[i];
    const auto& [asked, said] = answers[i];

    std::string kind(kAnyKind);
    double kind_probability = 1.0;
    if (said.kind) {
      if (said.kind->empty()) continue;
      const answer::Entry& top = (*said.kind)[most_probable(*said.kind)];
      if (top.name == kNoKind) continue;
      kind = top.name;
      kind_probability = top.probability;
    }

    Span chosen = own;
    if (said.edge && !said.edge->empty()) {
      const std::size_t at = most_probable(*said.edge);
      // Options and odds correspond by position, so option texts made unique
      // with trailing spaces need no matching.
      if (at < asked.options.size()) chosen = asked.options[at];
    }

    // The strength is that of the decoded span, whatever edges were chosen.
    const double strength = round4(kind_probability * odds.span(own.first, own.last));

    if (chosen.first >= pieces.size() || chosen.last >= pieces.size()) continue;
    const pieces::Piece& from = pieces[chosen.first];
    const pieces::Piece& to = pieces[chosen.last];
    if (from.start_byte > to.end_byte || to.end_byte > text.size()) continue;
    RecognizedName name{
        .text = std::string(text.substr(from.start_byte, to.end_byte - from.start_byte)),
        .start = from.start_char,
        .end = to.end_char,
        .length = to.end_char - from.start_char,
        .kind = std::move(kind),
        .strength = strength,
    };

    const auto same = std::find_if(kept.begin(), kept.end(), [&](const RecognizedName& k) {
      return k.start == name.start && k.end == name.end && k.kind == name.kind;
    });
    if (same == kept.end()) {
      kept.push_back(std::move(name));
    } else if (name.strength > same->strength) {
      *same = std::move(name);
    }
  }
  // NaN fails the comparison, so a strength that is not a number goes too.
  std::erase_if(kept, [&](const RecognizedName& n) { return !(n.strength >= threshold); });
  std::stable_sort(kept.begin(), kept.end(), [](const RecognizedName& a, const RecognizedName& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return kept;
}

}  // namespace velquorin::core::recognize
