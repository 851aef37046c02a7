// The annotate operation of the frame and column calls.
#include "frame/answered.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "core/dcheck.h"
#include "frame/records.h"
#include "public/batch.h"
#include "result/collected.h"

namespace velquorin::py::frame {

using arrow::write::Cells;
using arrow::write::FailureMarker;
using core::json::Json;
using public_::annotated::AnnotationKind;
using public_::annotated::NamedAnnotation;
using stop::Stop;

namespace {

// A record's members as (name, value text), the values left unread: only a
// failed answer's member is ever read, and only then can its text fail.
using RawMembers = std::vector<std::pair<std::string, std::string_view>>;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Past the JSON string that starts at `at` (its opening quote); false when
// the text ends first.
bool skip_string(std::string_view text, std::size_t& at) {
  // Moves `at` past the opening quote first. A backslash consumes the character after it, so an
  // escaped quote never ends the string. For the six characters "a\"b" starting at 0, the call
  // returns true with `at` at 6, just past the closing quote.
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      ++at;
      return true;
    }
  }
  // Reached when the text ends before a closing quote, including when a backslash is the very last
  // character.
  return false;
}

// The members of the JSON object `text`, or why it is not one (the JSON
// reader's own sentence when the text is not JSON at all).
[[nodiscard]] std::expected<RawMembers, std::string> raw_members(std::string_view text) {
  // Every refusal goes through here. The whole text is handed to the JSON reader, so text that is
  // not JSON at all gets the reader's own message, while valid JSON of another shape, such as
  // `[1]`, gets the fixed sentence.
  auto refused = [&]() -> std::unexpected<std::string> {
    auto parsed = Json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message());
    return std::unexpected(std::string("the record is not a JSON object"));
  };
  std::size_t at = 0;
  auto skip_blank = [&] {
    while (at < text.size() && blank(text[at])) ++at;
  };
  RawMembers out;
  skip_blank();
  // Only an object is accepted, with leading blanks allowed.
  if (at >= text.size() || text[at] != '{') return refused();
  ++at;
  skip_blank();
  // The empty object `{}`, with blanks on either side, gives no members; anything after its
  // closing brace is refused.
  if (at < text.size() && text[at] == '}') {
    ++at;
    skip_blank();
    if (at != text.size()) return refused();
    return out;
  }
  for (;;) {
    skip_blank();
    if (at >= text.size() || text[at] != '"') return refused();
    const std::size_t name_at = at;
    if (!skip_string(text, at)) return refused();
    // The name's text, quotes included, goes through the JSON reader so escapes in it are decoded
    // before it is compared with member names.
    auto name = Json::parse(text.substr(name_at, at - name_at));
    if (!name || !name->is_string()) return refused();
    skip_blank();
    if (at >= text.size() || text[at] != ':') return refused();
    ++at;
    skip_blank();
    const std::size_t value_at = at;
    // Scans the value without reading it. `depth` counts brackets opened outside strings, and the
    // value ends at the first comma or closing bracket met at depth 0. In {"a":[1,2],"b":3} the
    // comma inside the array is at depth 1 and is passed over.
    std::size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        if (!skip_string(text, at)) return refused();
        // skip_string has already moved past the string, so brackets and commas inside it are
        // never counted.
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++at;
    }
    // The text ran out before the member's value was ended by a comma or a closing bracket.
    if (at >= text.size()) return refused();
    std::size_t value_end = at;
    while (value_end > value_at && blank(text[value_end - 1])) --value_end;
    // A member with nothing after its colon, such as {"a":}, is refused.
    if (value_end == value_at) return refused();
    // The value is a view into `text`, so the members are usable only while the caller's text
    // lives. A repeated name is kept twice, and member_of finds the first.
    out.emplace_back(name->as_string(), text.substr(value_at, value_end - value_at));
    if (text[at] == ',') {
      ++at;
      continue;
    }
    // Here `text[at]` is a closing bracket at depth 0, taken as the object's end.
    ++at;  // the closing brace
    skip_blank();
    if (at != text.size()) return refused();
    return out;
  }
}

// A linear search in written order; the first member with the name wins.
const std::string_view* member_of(const RawMembers& members, std::string_view name) {
  for (const auto& [n, value] : members) {
    if (n == name) return &value;
  }
  return nullptr;
}

// The marker of `member`'s failed answer in a record, or the refusal text.
[[nodiscard]] std::expected<FailureMarker, std::string> marker_of(const RawMembers& record,
                                                                  std::string_view member) {
  const std::string_view* raw = member_of(record, member);
  if (raw == nullptr) return std::unexpected("the engine's record has no member " + std::string(member));
  auto value = Json::parse(*raw);
  if (!value) return std::unexpected("the engine's failure marker did not parse: " + value.error().message());
  // A value that is not an object, or an object with no "failed" member, counts as a missing
  // marker.
  const Json* failed = value->is_object() ? value->member("failed") : nullptr;
  if (failed == nullptr) return std::unexpected(std::string("the engine's failure marker is missing"));
  auto kind = failure_cell(*failed, "kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto cause = failure_cell(*failed, "cause");
  if (!cause) return std::unexpected(std::move(cause.error()));
  return FailureMarker{std::move(*kind), std::move(*cause)};
}

// Every verb maps to the kind of the same name; the switch covers all four verbs.
public_::question::Kind kind_of(core::question::Verb verb) {
  switch (verb) {
    case core::question::Verb::Decide:
      return public_::question::Kind::Decide;
    case core::question::Verb::Choose:
      return public_::question::Kind::Choose;
    case core::question::Verb::Tag:
      return public_::question::Kind::Tag;
    case core::question::Verb::Score:
      return public_::question::Kind::Score;
  }
  std::unreachable();
}

}  // namespace

// One Member per question, in the set's order. `columns` matches the i-th annotation of each
// record to the i-th of these.
std::vector<Member> members_of(const public_::set::QuestionSet& set) {
  std::vector<Member> out;
  out.reserve(set.core().questions().size());
  for (const auto& named : set.core().questions()) {
    out.push_back(Member{named.name, kind_of(named.question.verb())});
  }
  return out;
}

std::expected<std::string, std::string> failure_cell(const Json& failed, std::string_view member) {
  // Anything but a string, such as a number or null, is treated like an absent member.
  const Json* value = failed.is_object() ? failed.member(member) : nullptr;
  if (value == nullptr || !value->is_string()) {
    return std::unexpected("the engine's failure marker has no " + std::string(member));
  }
  return value->as_string();
}

Outcome<Columns> columns(std::span<const Member> members, Rows rows,
                         result::Completed<Records> records) {
  // Spreads the present rows' records back over all rows, leaving a null row's slot empty. A count
  // that does not fit passes through as its own refusal.
  auto spread = nullable::aligned(rows, std::move(records));
  if (!spread) return std::unexpected(std::move(spread.error()));
  auto& all = spread->value;
  // Every refusal carries the call's facts. The lambda moves them, so it is used only in a return.
  auto refused = [&](std::string_view text) {
    return std::unexpected(Stop::after(text, std::move(spread->facts)));
  };

  // The written records, read only as far as their member names; kept only
  // for the records with a failed member, the only ones read again.
  std::vector<std::string> written(all.size());
  std::vector<std::optional<RawMembers>> maps(all.size());
  for (std::size_t r = 0; r < all.size(); ++r) {
    if (!all[r]) continue;
    written[r] = all[r]->json_line.text();
    // Every present record is scanned, so a record that cannot be read as an object is refused
    // even if none of its answers failed.
    auto map = raw_members(written[r]);
    if (!map) return refused("the engine wrote a record the door cannot read: " + map.error());
    const auto& answers = all[r]->annotations;
    if (std::none_of(answers.begin(), answers.end(),
                     [](const NamedAnnotation& a) { return a.kind == AnnotationKind::Failed; })) {
      // Frees the copy of a record with no failed answer, whose members are never needed again.
      std::string().swap(written[r]);
      continue;
    }
    // These member views point into `written[r]`, which stays alive and unchanged until the loops
    // below finish.
    maps[r] = std::move(*map);
  }

  // Per row, one marker slot per member in member order, empty unless that row's answer to that
  // member failed.
  std::vector<std::vector<std::optional<FailureMarker>>> markers(all.size());
  std::vector<std::string> names;
  names.reserve(members.size());
  Columns out;
  out.reserve(members.size() + 1);
  for (std::size_t i = 0; i < members.size(); ++i) {
    names.push_back(members[i].name);
    std::vector<std::optional<NamedAnnotation>> answers(all.size());
    for (std::size_t r = 0; r < all.size(); ++r) {
      if (!all[r]) continue;
      // A present record with fewer annotations than the set has members is refused, since the
      // i-th annotation must answer the i-th member.
      if (all[r]->annotations.size() <= i) return refused(nullable::kNoValue);
      // Moves the annotation out of the record; each is taken once, by its own member.
      answers[r] = std::move(all[r]->annotations[i]);
    }
    for (std::size_t r = 0; r < all.size(); ++r) {
      std::optional<FailureMarker> marker;
      if (answers[r] && answers[r]->kind == AnnotationKind::Failed) {
        // `maps[r]` is set here, because a failed answer means the first pass kept this row's
        // members. The marker is found by the member's name, not by position.
        auto read = marker_of(*maps[r], members[i].name);
        if (!read) return refused(read.error());
        marker = std::move(*read);
      }
      markers[r].push_back(std::move(marker));
    }
    out.emplace_back(members[i].name, arrow::write::annotated(members[i].kind, answers));
  }
  // The failures column comes after every member column and lists the member names once, with each
  // row's markers in that same order.
  out.emplace_back("failed", Cells{Cells::Failures{std::move(names), std::move(markers)}});
  return result::Completed<Columns>{std::move(spread->facts), std::move(out), {}};
}

Outcome<Columns> answered(const public_::engine::Engine& engine,
                          const public_::set::QuestionSet& set,
                          std::span<const std::string_view> texts, Rows rows,
                          public_::options::CallOptions options) {
  // Drains the whole annotate stream before any column is built. An engine error is passed on as
  // the public error, with no facts.
  auto drained =
      py::engine::collected(engine.annotate_with(set, records_over(texts), std::move(options)));
  if (!drained) return std::unexpected(Stop{Stop::Public{std::move(drained.error())}});
  const std::vector<Member> members = members_of(set);
  // The engine hands rows back in record order, each member's answer at its
  // place: a breach here would put answers on the wrong rows.
  for (std::size_t k = 0; k < drained->value.size() && k < texts.size(); ++k) {
    const auto& record = drained->value[k];
    // Each record must view the very text it was given, with the same address and size, which
    // holds only when the engine returns rows in input order.
    VQ_DCHECK(record.record.data() == texts[k].data() && record.record.size() == texts[k].size());
    // Both bounds keep the debug check in range when counts differ; a short record is refused
    // later by `columns`.
    for (std::size_t i = 0; i < record.annotations.size() && i < members.size(); ++i) {
      VQ_DCHECK(record.annotations[i].name == members[i].name);
    }
  }
  return columns(members, rows, std::move(*drained));
}

}  // namespace velquorin::py::frame
