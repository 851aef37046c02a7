// Recognize requests, their builder, and the recognize call.
#include "public/recognize.h"

#include <charconv>
#include <utility>

#include "core/json.h"
#include "core/render.h"
#include "core/text.h"
#include "core/utf8.h"
#include "engine/facade/observe.h"
#include "engine/facade/recognize.h"
#include "public/engine.h"
#include "public/options.h"
#include "public/results/observation.h"

namespace velquorin::public_::recognize {

namespace {

// kMaxKinds caps the builder's kinds. kKindsError is the single message for both a repeated name
// and a kind past the cap.
constexpr std::size_t kMaxKinds = 20;
constexpr std::string_view kKindsError = "recognize takes 0 to 20 distinct, nonblank kinds";

// Control characters are the C0 range U+0000 to U+001F plus U+007F through the C1 range ending at
// U+009F.
bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The shortest decimal text that reads back to `x`.
std::string shortest(double x) {
  // to_chars without a format gives the shortest text that reads back to x, for example 0.3
  // becomes "0.3" and not a 17-digit expansion. Sixty-four bytes covers any double.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, written.ptr);
}

// The result JSON: {"entities":[..]} and "relations" when there are rules.
struct ResultJson {
  // Holds references only, so it must not outlive the entities and relations it points to.
  // recognize_with builds and renders it in one expression.
  const std::vector<core::recognize::RecognizedName>& entities;
  const std::optional<std::vector<core::relation::RelationEdge<core::recognize::RecognizedName>>>&
      relations;
};

// "entities" is always written, as [] when empty. "relations" is written only when the optional
// holds a vector, and an empty vector still gives "relations":[].
void write_json(core::json::Writer& w, const ResultJson& r) {
  w.begin_object();
  w.key("entities");
  w.begin_array();
  for (const auto& e : r.entities) core::recognize::write_json(w, e);
  w.end_array();
  if (r.relations) {
    w.key("relations");
    w.begin_array();
    for (const auto& edge : *r.relations) core::relation::write_json(w, edge);
    w.end_array();
  }
  w.end_object();
}

}  // namespace

std::expected<std::string, error::Error> nonblank(std::string_view text, std::string_view label) {
  // The well_formed check runs first with the same label, and its refusal is returned unchanged.
  if (auto checked = error::well_formed(text, label); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  bool control = false;
  // Walks by code point so that multibyte C1 controls are caught, for example bytes C2 85 decode
  // to U+0085. A decoded length of zero still advances one byte, so the loop always moves forward.
  for (std::size_t i = 0; i < text.size();) {
    const core::utf8::Decoded d = core::utf8::decode_at(text, i);
    control = control || is_control(d.code_point);
    i += d.length == 0 ? 1 : d.length;
  }
  // Trimming decides blankness, so "" and " " fail. Any control character fails too, even inside
  // printable text, for example "B\x7f".
  if (control || core::text::trim(text).empty()) {
    return std::unexpected(error::Error::usage(
        std::string(label) + " is text with no control characters, not white space"));
  }
  return std::string(text);
}

std::expected<Kind, error::Error> Kind::make(std::string_view name,
                                             std::optional<question::Description> description) {
  // The Kind keeps the checked copy, never the raw input.
  auto checked = nonblank(name, "a kind");
  if (!checked) return std::unexpected(std::move(checked.error()));
  return Kind(std::move(*checked), std::move(description));
}

namespace {

// Checks name, source and target in that order and returns the first refusal. reads is the name
// with each underscore turned into a space, for example works_for reads "works for". The final
// flag is always false here.
[[nodiscard]] std::expected<core::relation::RelationRule, error::Error> made(
    std::string_view name, std::string_view source, std::string_view target, bool either) {
  auto n = nonblank(name, "a relation name");
  if (!n) return std::unexpected(std::move(n.error()));
  auto s = nonblank(source, "a relation source");
  if (!s) return std::unexpected(std::move(s.error()));
  auto t = nonblank(target, "a relation target");
  if (!t) return std::unexpected(std::move(t.error()));
  std::string reads = *n;
  for (char& c : reads) {
    if (c == '_') c = ' ';
  }
  return core::relation::RelationRule{std::move(*n), std::move(*s), std::move(*t),
                                      std::move(reads), either, false};
}

}  // namespace

// one_way and both_ways share made and differ only in the either flag.
std::expected<RelationRule, error::Error> RelationRule::one_way(std::string_view name,
                                                                std::string_view source,
                                                                std::string_view target) {
  auto rule = made(name, source, target, false);
  if (!rule) return std::unexpected(std::move(rule.error()));
  return RelationRule(std::move(*rule));
}

std::expected<RelationRule, error::Error> RelationRule::both_ways(std::string_view name,
                                                                  std::string_view source,
                                                                  std::string_view target) {
  auto rule = made(name, source, target, true);
  if (!rule) return std::unexpected(std::move(rule.error()));
  return RelationRule(std::move(*rule));
}

std::expected<void, error::Error> add_rule(std::vector<core::relation::RelationRule>& rules,
                                           const RelationRule& rule) {
  // Names are compared by exact bytes, so "Knows" and "knows" are distinct. The rule is copied in
  // only after the scan finds no match.
  for (const auto& r : rules) {
    if (r.name == rule.rule().name) {
      return std::unexpected(error::Error::usage("each relation has its own name"));
    }
  }
  rules.push_back(rule.rule());
  return {};
}

std::expected<Recognize, error::Error> Recognize::from_json(std::string_view text) {
  // The JSON reader leaves UTF-8 to its caller.
  if (auto checked = error::well_formed(text, "a recognize file"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Refusals from the file reader become library errors through Error::from.
  auto spec = core::recognize_file::RecognizeSpec::parse(text);
  if (!spec) return std::unexpected(error::Error::from(spec.error()));
  // An empty pointer text stands for the whole document and passes, as with "on":[""]. Any other
  // pointer, such as "/text", is refused.
  for (const core::pointer::Pointer& p : spec->on) {
    if (!p.text().empty()) {
      return std::unexpected(error::Error::usage(
          "a library recognize reads its evidence whole, so it takes no `on`"));
    }
  }
  return Recognize(std::move(*spec));
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::kind(Kind kind) && {
  bool repeated = false;
  // The scan does not stop at a match. The size test uses >= before push_back, so with 20 kinds
  // present the 21st is refused.
  for (const Kind& k : kinds_) repeated = repeated || k.name() == kind.name();
  if (repeated || kinds_.size() >= kMaxKinds) {
    return std::unexpected(error::Error::usage(std::string(kKindsError)));
  }
  kinds_.push_back(std::move(kind));
  // Returns the builder by moving *this out, so calls chain on each returned expected value.
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::relation(RelationRule rule) && {
  if (auto added = add_rule(rules_, rule); !added) return std::unexpected(std::move(added.error()));
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::threshold(double x) && {
  // question::cut only validates the value. The raw double is kept, and build turns it into text
  // for the spec.
  if (auto checked = question::cut(x); !checked) return std::unexpected(std::move(checked.error()));
  threshold_ = x;
  return std::move(*this);
}

std::expected<RecognizeBuilder, error::Error> RecognizeBuilder::relation_threshold(double x) && {
  if (auto checked = question::cut(x); !checked) return std::unexpected(std::move(checked.error()));
  relation_threshold_ = x;
  return std::move(*this);
}

std::expected<Recognize, error::Error> RecognizeBuilder::build() && {
  // Each Kind becomes a core Label, with its public description converted to a core one. The first
  // description that fails to convert ends the build with that error.
  std::vector<core::question::Label> kinds;
  kinds.reserve(kinds_.size());
  for (Kind& k : kinds_) {
    std::optional<core::text::Description> description;
    if (k.description()) {
      auto converted = question::Description::core(*k.description());
      if (!converted) return std::unexpected(std::move(converted.error()));
      description = std::move(*converted);
    }
    kinds.push_back(core::question::Label{k.name(), std::move(description)});
  }
  // cut and relation_cut own the strings that the views passed to from_parts point into, so they
  // live until that call returns. An unset cut passes nullopt, which the tests see as the default
  // 0.5.
  const std::optional<std::string> cut = threshold_ ? std::optional(shortest(*threshold_)) : std::nullopt;
  const std::optional<std::string> relation_cut =
      relation_threshold_ ? std::optional(shortest(*relation_threshold_)) : std::nullopt;
  // rules_ is moved into the spec, so the builder is consumed here, which build's rvalue qualifier
  // implies.
  auto spec = core::recognize_file::RecognizeSpec::from_parts(
      std::move(kinds), std::move(rules_), cut ? std::optional<std::string_view>(*cut) : std::nullopt,
      relation_cut ? std::optional<std::string_view>(*relation_cut) : std::nullopt);
  if (!spec) return std::unexpected(error::Error::from(spec.error()));
  return Recognize(std::move(*spec));
}

// Copies the core name's fields one for one.
RecognizedEntity RecognizedEntity::of(const core::recognize::RecognizedName& name) {
  return RecognizedEntity{name.text, name.start, name.end, name.length, name.kind, name.strength};
}

}  // namespace velquorin::public_::recognize

namespace velquorin::public_::engine {

std::expected<results::call::Call<recognize::Recognized>, error::Error> Engine::recognize_with(
    const recognize::Recognize& request, std::string_view text,
    options::CallOptions options) const {
  namespace facade_recognize = velquorin::engine::facade::recognize;
  // Checks run in order: no shared context, well-formed text, a facade for the spec's model, then
  // a Stop built from the options. A refusal at any of these returns before the work starts.
  if (auto alone = options.without_context("recognize"); !alone) {
    return std::unexpected(std::move(alone.error()));
  }
  if (auto checked = error::well_formed(text, "the text to recognize"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The facade is picked by the spec's model, which a builder-made request leaves unset.
  auto facade = for_model(request.spec().model);
  if (!facade) return std::unexpected(std::move(facade.error()));
  auto stop = options::Stop::begin(std::move(options));
  if (!stop) return std::unexpected(std::move(stop.error()));
  stop->set_prices(prices());
  // The lambda captures block by reference, and the local Stop outlives run_call.
  options::Stop& block = *stop;
  const core::recognize_file::RecognizeSpec& spec = request.spec();
  return block.run_call(
      [&](const velquorin::engine::Cancel& cancel) -> std::expected<recognize::Recognized, error::Error> {
        // The observer reports stage events to block and names the backend URL. rows hands it to
        // the facade run.
        results::observation::StageObserver observer(
            block, std::string((*facade)->settings().backend.url.text()));
        velquorin::engine::facade::observe::RowContext rows(&observer);
        facade_recognize::Aggregate aggregate;
        auto found = facade_recognize::run(**facade, spec, text, aggregate, rows, cancel);
        if (!found) return std::unexpected(error::Error::from(std::move(found.error())));
        // The JSON is rendered from the facade's results before they are converted, so json and
        // the structured fields describe the same entities.
        auto json = core::render::json_line(recognize::ResultJson{found->entities, found->relations});
        if (!json) return std::unexpected(error::Error::defect("a result could not be written as JSON"));
        recognize::Recognized value;
        value.json = std::move(*json);
        for (const auto& name : found->entities) {
          value.entities.push_back(recognize::RecognizedEntity::of(name));
        }
        if (found->relations) {
          // emplace makes relations present even when no edge was found, so a request with rules
          // gets an empty list, not an absent one.
          value.relations.emplace();
          for (const auto& edge : *found->relations) {
            value.relations->push_back(recognize::Relation{
                edge.relation, recognize::RecognizedEntity::of(edge.source),
                recognize::RecognizedEntity::of(edge.target), edge.probability, edge.either});
          }
        }
        // The Recognized value event is sent only when an observer is set, and only once value is
        // complete. It carries a pointer to the local value, which is valid only during the
        // callback.
        if (block.has_observer()) {
          block.observe(results::observation::RecordObservation{
              .value_event = results::observation::ValueEvent::Recognized, .recognized = &value});
        }
        // A cancel requested during that last event still ends the call as cancelled, as the
        // cancel test below shows.
        return value;
      });
}

}  // namespace velquorin::public_::engine
