/*
 * Reads a question file's JSON into a QuestionFile and words every refusal. parse reads the JSON
 * and hands it to parsed; parse_top first lifts out a "batch" member and then does the same.
 * parsed requires one object, finds its single verb with verb_of, and refuses any key that verb
 * does not take. It then reads the fields in a fixed order through the fields and profile readers,
 * returning the first error met. Each error carries its kind plus the key, origin and nested error
 * that QuestionFileError::message needs, and message adds a prefix by origin through named,
 * threshold_prefix and pointer_prefix.
 */
#include "core/question_file.h"

#include <array>
#include <span>
#include <utility>

namespace velquorin::core::question_file {
namespace {

// This order, not the file's order, decides which verb verb_of names first when two are present.
constexpr std::array<Verb, 4> kVerbs = {Verb::Decide, Verb::Choose, Verb::Tag, Verb::Score};

// Every key that some verb takes.
constexpr std::array<std::string_view, 13> kAnyVerbKeys = {
    "decide", "choose", "tag",   "score",  "on",      "true",     "false",
    "options", "labels", "levels", "model", "profile", "threshold"};

// These are the per-verb key lists. Every entry also appears in kAnyVerbKeys, which lets parsed
// tell a key of another verb from a stray key.
constexpr std::array<std::string_view, 7> kDecideKeys = {"decide", "on",      "true",     "false",
                                                         "model",  "profile", "threshold"};
constexpr std::array<std::string_view, 6> kChooseKeys = {"choose", "on",      "options",
                                                         "model",  "profile", "threshold"};
constexpr std::array<std::string_view, 6> kTagKeys = {"tag",   "on",      "labels",
                                                      "model", "profile", "threshold"};
// Score takes no threshold, so a score file holding "threshold" is refused as a key of another
// verb.
constexpr std::array<std::string_view, 5> kScoreKeys = {"score", "on", "levels", "model",
                                                        "profile"};

// Covers every Verb; std::unreachable is reached only by a value outside the enumeration.
std::span<const std::string_view> keys_of(Verb verb) noexcept {
  switch (verb) {
    case Verb::Decide:
      return kDecideKeys;
    case Verb::Choose:
      return kChooseKeys;
    case Verb::Tag:
      return kTagKeys;
    case Verb::Score:
      return kScoreKeys;
  }
  std::unreachable();
}

// A linear search, since the lists hold at most 13 keys.
bool contains(std::span<const std::string_view> keys, std::string_view key) noexcept {
  for (std::string_view k : keys) {
    if (k == key) return true;
  }
  return false;
}

// The default origin gets no prefix, so the nested message stands alone.
std::string threshold_prefix(Origin origin) {
  switch (origin) {
    case Origin::File:
      return "the question file's `threshold`: ";
    case Origin::Flag:
      return "--threshold: ";
    case Origin::Default:
      return {};
  }
  std::unreachable();
}

// Ends in a space rather than a colon, because message adds the quoted pointer text and its own ":
// " after it.
std::string pointer_prefix(Origin origin, std::string_view key) {
  switch (origin) {
    case Origin::File:
      return "the question file's `" + std::string(key) + "` ";
    case Origin::Flag:
      return "--" + std::string(key) + " ";
    case Origin::Default:
      return {};
  }
  std::unreachable();
}

// The rule text comes from rule_for, and a key that rule_for does not know gives an empty rule.
[[nodiscard]] QuestionFileError wrong_shape(std::string_view key) {
  return QuestionFileError{QuestionFileError::WrongShape{std::string(key), rule_for(key)}};
}

// Errors built by these helpers come only from the file, so their origin is fixed to Origin::File.
[[nodiscard]] QuestionFileError bad_text(std::string_view key, text::BlankTextError e) {
  return QuestionFileError{QuestionFileError::BadText{std::string(key), Origin::File, e}};
}

[[nodiscard]] QuestionFileError bad_threshold(threshold::ThresholdError e) {
  return QuestionFileError{QuestionFileError::BadThreshold{Origin::File, e}};
}

}  // namespace

// These are the shape rules shown by WrongShape messages. The texts for the four verb keys and for
// "true"/"false" match what question_text and meaning accept, with null allowed only for the
// meanings.
std::string_view rule_for(std::string_view key) noexcept {
  if (key == "decide" || key == "choose" || key == "tag" || key == "score") {
    return "is text, an object, or a list";
  }
  if (key == "true" || key == "false") return "is text, an object, a list, or null";
  if (key == "options" || key == "labels") {
    return "is a list of labels, or a map from each label to its description";
  }
  if (key == "levels") {
    return "is a list of levels, lowest first, or a map from each level to its description";
  }
  if (key == "threshold") return "is a cut as a number, or a cut or a band as text";
  if (key == "on") return "is a pointer, or a list of pointers";
  if (key == "model") return "is text";
  if (key == "profile") return "is a safe profile name";
  if (key == "batch") return "takes max or a whole number of at least 1";
  return {};
}

// For a flag, only true, false, model, field and threshold get a "--key: " prefix. Other flag
// keys, and the default origin, get no prefix.
std::string named(Origin origin, std::string_view key) {
  switch (origin) {
    case Origin::File:
      return "the question file's `" + std::string(key) + "`: ";
    case Origin::Flag:
      if (key == "true" || key == "false" || key == "model" || key == "field" ||
          key == "threshold") {
        return "--" + std::string(key) + ": ";
      }
      return {};
    case Origin::Default:
      return {};
  }
  std::unreachable();
}

// Writing the text as a JSON string escapes control characters, and the outer quotes are then cut
// off. If the written form is not a quoted string, a fixed placeholder is returned instead.
std::string safe_key(std::string_view text) {
  std::string written;
  json::write_string(written, text);
  if (written.size() < 2 || written.front() != '"' || written.back() != '"') {
    return "<unprintable>";
  }
  return written.substr(1, written.size() - 2);
}

std::string QuestionFileError::message() const {
  switch (kind()) {
    case Kind::NotJson: {
      const json::JsonError& refusal = std::get<NotJson>(value).json;
      // A plain syntax error is reported with its line and column. Any other JSON refusal is
      // passed on in its own words.
      if (const auto* at = std::get_if<json::JsonError::NotJson>(&refusal.value)) {
        return "the question file is not valid JSON: the JSON at line " +
               std::to_string(at->line) + " column " + std::to_string(at->column) +
               " is not one";
      }
      return "the question file is not JSON this tool reads: " + refusal.message();
    }
    case Kind::NotObject:
      return "a question file is one JSON object";
    case Kind::NoVerb:
      return "a question file holds one of `decide`, `choose`, `tag`, or `score`";
    case Kind::TwoVerbs: {
      const auto& two = std::get<TwoVerbs>(value);
      return "a question file holds one question, and this one holds `" +
             std::string(question::verb_name(two.first)) + "` and `" +
             std::string(question::verb_name(two.second)) + "`";
    }
    case Kind::StrayKey: {
      const std::string& key = std::get<StrayKey>(value).key;
      // A stray key may hold any text, so it is escaped through safe_key. The key "version" also
      // gets a hint of where it belongs.
      return "a question file takes no key `" + safe_key(key) + "`" +
             (key == "version"
                  ? "; `version` belongs in a question set, a recognize file, or a relate file"
                  : "");
    }
    case Kind::KeyOfOtherVerb: {
      const auto& other = std::get<KeyOfOtherVerb>(value);
      // other.key is not escaped, because it is always one of the fixed words in kAnyVerbKeys.
      return "a `" + std::string(question::verb_name(other.verb)) +
             "` question file takes no key `" + other.key + "`";
    }
    case Kind::CommandMismatch: {
      const auto& mismatch = std::get<CommandMismatch>(value);
      return "the command is `" + std::string(question::verb_name(mismatch.command)) +
             "` and the question file holds a `" +
             std::string(question::verb_name(mismatch.file)) + "` question";
    }
    case Kind::WrongShape: {
      const auto& shape = std::get<WrongShape>(value);
      return "`" + shape.key + "` in the question file " + std::string(shape.rule);
    }
    case Kind::BadText: {
      const auto& bad = std::get<BadText>(value);
      return named(bad.origin, bad.key) + bad.blank.message();
    }
    case Kind::BadThreshold: {
      const auto& bad = std::get<BadThreshold>(value);
      return threshold_prefix(bad.origin) + bad.threshold.message();
    }
    case Kind::ChooseBand:
      return threshold_prefix(std::get<ChooseBand>(value).origin) +
             "`choose` takes a single cut and never a band";
    case Kind::TagBand:
      return threshold_prefix(std::get<TagBand>(value).origin) +
             "`tag` takes a single cut and never a band";
    case Kind::ScoreRule:
      return threshold_prefix(std::get<ScoreRule>(value).origin) +
             "`score` takes no rule, so cut on the number with `jq -e`";
    case Kind::FilterBand:
      return threshold_prefix(std::get<FilterBand>(value).origin) +
             "`filter` takes a single cut, so ask `decide --details` and split the three piles "
             "with `jq`";
    case Kind::RankRule:
      return threshold_prefix(std::get<RankRule>(value).origin) +
             "`rank` orders and never selects, so put a cut in `filter --threshold`";
    case Kind::BadLabels: {
      const auto& bad = std::get<BadLabels>(value);
      return named(bad.origin, bad.key) + bad.labels.message();
    }
    case Kind::BadPointer: {
      const auto& bad = std::get<BadPointer>(value);
      // The refused pointer text is escaped, because a pointer refused as not printable holds
      // control characters.
      return pointer_prefix(bad.origin, bad.key) + "`" + safe_key(bad.pointer_text) +
             "`: " + bad.pointer.message();
    }
  }
  std::unreachable();
}

// Checks whether each verb name is present, in kVerbs order; a verb that appears twice counts
// once. Example: a file holding "score" then "decide" gives TwoVerbs{Decide, Score}. With three
// verbs, only the first two in that order are named.
std::expected<Verb, QuestionFileError> verb_of(const json::Object& members) {
  std::optional<Verb> found;
  for (Verb v : kVerbs) {
    const std::string_view name = question::verb_name(v);
    bool present = false;
    for (const auto& [key, value] : members) {
      if (key == name) {
        present = true;
        break;
      }
    }
    if (!present) continue;
    if (found) {
      return std::unexpected(
          QuestionFileError{QuestionFileError::TwoVerbs{*found, v}});
    }
    found = v;
  }
  if (!found) return std::unexpected(QuestionFileError{QuestionFileError::NoVerb{}});
  return *found;
}

namespace fields {

// A missing member is reported as a wrong shape. A string goes through QuestionText::make, which
// may refuse it as blank; an object or a list is taken by of_json without that check.
std::expected<text::QuestionText, QuestionFileError> question_text(const json::Json& file,
                                                                   std::string_view verb) {
  const json::Json* v = file.member(verb);
  if (v == nullptr) return std::unexpected(wrong_shape(verb));
  if (v->is_string()) {
    auto t = text::QuestionText::make(v->as_string());
    if (!t) return std::unexpected(bad_text(verb, t.error()));
    return std::move(*t);
  }
  if (v->is_object() || v->is_array()) return text::QuestionText::of_json(*v);
  return std::unexpected(wrong_shape(verb));
}

// An absent key gives no meaning rather than an error. A string goes to make; null, an object or a
// list go to of_json; a number or a boolean is a wrong shape.
std::expected<std::optional<text::Meaning>, QuestionFileError> meaning(const json::Json& file,
                                                                       std::string_view key) {
  const json::Json* v = file.member(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    auto m = text::Meaning::make(v->as_string());
    if (!m) return std::unexpected(bad_text(key, m.error()));
    return std::optional<text::Meaning>(std::move(*m));
  }
  if (v->is_object() || v->is_array() || v->is_null()) {
    return std::optional<text::Meaning>(text::Meaning::of_json(*v));
  }
  return std::unexpected(wrong_shape(key));
}

// Errors name the verb's label key ("options", "labels" or "levels"), not the label itself, which
// this function does not use.
std::expected<std::optional<text::Description>, QuestionFileError> described(
    Verb verb, std::string_view /*label*/, const json::Json& value) {
  const std::string_view key = question::label_key(verb);
  switch (value.kind()) {
    case json::Json::Kind::Null:
      // A score level keeps a JSON null as its description; options and
      // labels read it as no description.
      if (verb == Verb::Score) return text::Description::of_json(value);
      return std::nullopt;
    case json::Json::Kind::String:
      if (verb == Verb::Score) {
        auto d = text::Description::make(value.as_string());
        if (!d) return std::unexpected(bad_text(key, d.error()));
        return std::optional<text::Description>(std::move(*d));
      }
      // Blank descriptions of options and labels are dropped when the file
      // is resolved, not refused here.
      return text::Description::of_json(value);
    case json::Json::Kind::Object:
    case json::Json::Kind::Array:
      return text::Description::of_json(value);
    // Booleans and numbers fall through to a wrong-shape error.
    case json::Json::Kind::Boolean:
    case json::Json::Kind::Number:
      break;
  }
  return std::unexpected(wrong_shape(key));
}

// Decide has no label key, so it gets nothing. The list form requires every element to be a string
// and gives names without descriptions. The map form keeps member order and reads each value with
// described. Only shapes are checked here: the count, blank and repeat rules belong to
// Labels::checked, which this function does not call.
std::expected<std::optional<std::vector<question::Label>>, QuestionFileError> labels_in(
    const json::Json& file, Verb verb) {
  const std::string_view key = question::label_key(verb);
  if (key.empty()) return std::nullopt;
  const json::Json* v = file.member(key);
  if (v == nullptr) return std::nullopt;
  std::vector<question::Label> out;
  if (v->is_array()) {
    out.reserve(v->as_array().size());
    for (const json::Json& e : v->as_array()) {
      if (!e.is_string()) return std::unexpected(wrong_shape(key));
      out.push_back(question::Label{e.as_string(), std::nullopt});
    }
    return out;
  }
  if (v->is_object()) {
    out.reserve(v->as_object().size());
    for (const auto& [name, value] : v->as_object()) {
      auto d = described(verb, name, value);
      if (!d) return std::unexpected(std::move(d.error()));
      out.push_back(question::Label{name, std::move(*d)});
    }
    return out;
  }
  return std::unexpected(wrong_shape(key));
}

// A number is read as a cut, while text may hold a cut or a band. Whether the verb takes a band is
// not decided here.
std::expected<std::optional<threshold::Threshold>, QuestionFileError> threshold_in(
    const json::Json& file) {
  const json::Json* v = file.member("threshold");
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) {
    auto t = threshold::Threshold::cut(v->as_number().to_double());
    if (!t) return std::unexpected(bad_threshold(t.error()));
    return std::optional<threshold::Threshold>(*t);
  }
  if (v->is_string()) {
    auto t = threshold::Threshold::from_str(v->as_string());
    if (!t) return std::unexpected(bad_threshold(t.error()));
    return std::optional<threshold::Threshold>(*t);
  }
  return std::unexpected(wrong_shape("threshold"));
}

// A single string is treated as a list of one. All element shapes are checked first, so a list
// holding both a number and a bad pointer is reported as a wrong shape. The saved text pointers
// point into file, which outlives this call. No clash check is made here.
std::expected<std::optional<std::vector<pointer::Pointer>>, QuestionFileError> pointers_in(
    const json::Json& file) {
  const json::Json* v = file.member("on");
  if (v == nullptr) return std::nullopt;
  std::vector<const std::string*> texts;
  if (v->is_string()) {
    texts.push_back(&v->as_string());
  } else if (v->is_array()) {
    // Every element's shape is checked before any pointer text.
    for (const json::Json& e : v->as_array()) {
      if (!e.is_string()) return std::unexpected(wrong_shape("on"));
      texts.push_back(&e.as_string());
    }
  } else {
    return std::unexpected(wrong_shape("on"));
  }
  std::vector<pointer::Pointer> out;
  out.reserve(texts.size());
  for (const std::string* t : texts) {
    auto p = pointer::Pointer::make(*t);
    if (!p) {
      // The error keeps the raw text so that message can show it.
      return std::unexpected(
          QuestionFileError{QuestionFileError::BadPointer{"on", *t, Origin::File, p.error()}});
    }
    out.push_back(std::move(*p));
  }
  return out;
}

std::expected<std::optional<text::ModelName>, QuestionFileError> model_in(const json::Json& file) {
  const json::Json* v = file.member("model");
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(wrong_shape("model"));
  auto m = text::ModelName::make(v->as_string());
  if (!m) return std::unexpected(bad_text("model", m.error()));
  return std::optional<text::ModelName>(std::move(*m));
}

}  // namespace fields

namespace profile {

// A string that is not a valid ProfileName is refused as a wrong shape, whose rule asks for a safe
// profile name, rather than as bad text.
std::expected<std::optional<backend_profile::ProfileName>, QuestionFileError> profile_in(
    const json::Json& file) {
  const json::Json* v = file.member("profile");
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return std::unexpected(wrong_shape("profile"));
  auto name = backend_profile::ProfileName::make(v->as_string());
  if (!name) return std::unexpected(wrong_shape("profile"));
  return std::optional<backend_profile::ProfileName>(std::move(*name));
}

}  // namespace profile

// The key check runs before any field is read, so a key this verb does not take is reported even
// when a field is also malformed. Among such keys, the first in file order decides.
std::expected<QuestionFile, QuestionFileError> QuestionFile::parsed(json::Json value) {
  if (!value.is_object()) {
    return std::unexpected(QuestionFileError{QuestionFileError::NotObject{}});
  }
  auto verb = verb_of(value.as_object());
  if (!verb) return std::unexpected(std::move(verb.error()));
  const auto allowed = keys_of(*verb);
  for (const auto& [key, member] : value.as_object()) {
    if (contains(allowed, key)) continue;
    if (contains(kAnyVerbKeys, key)) {
      return std::unexpected(QuestionFileError{QuestionFileError::KeyOfOtherVerb{*verb, key}});
    }
    return std::unexpected(QuestionFileError{QuestionFileError::StrayKey{key}});
  }
  // Fields are read in this order, each error returned at once: text, true, false, the labels,
  // threshold, on, model, profile.
  auto text = fields::question_text(value, question::verb_name(*verb));
  if (!text) return std::unexpected(std::move(text.error()));
  auto yes = fields::meaning(value, "true");
  if (!yes) return std::unexpected(std::move(yes.error()));
  auto no = fields::meaning(value, "false");
  if (!no) return std::unexpected(std::move(no.error()));
  auto labels = fields::labels_in(value, *verb);
  if (!labels) return std::unexpected(std::move(labels.error()));
  auto threshold = fields::threshold_in(value);
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  auto pointers = fields::pointers_in(value);
  if (!pointers) return std::unexpected(std::move(pointers.error()));
  auto model = fields::model_in(value);
  if (!model) return std::unexpected(std::move(model.error()));
  auto profile = profile::profile_in(value);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return QuestionFile{.verb = *verb,
                      .text = std::move(*text),
                      .true_meaning = std::move(*yes),
                      .false_meaning = std::move(*no),
                      .labels = std::move(*labels),
                      .threshold = *threshold,
                      .pointers = std::move(*pointers),
                      .model = std::move(*model),
                      .profile = std::move(*profile)};
}

namespace {

// Wraps a JSON parse failure as NotJson, keeping the JSON error for message.
[[nodiscard]] std::expected<json::Json, QuestionFileError> read_json(std::string_view text) {
  auto value = json::Json::parse(text);
  if (!value) {
    return std::unexpected(
        QuestionFileError{QuestionFileError::NotJson{value.error()}});
  }
  return std::move(*value);
}

}  // namespace

std::expected<QuestionFile, QuestionFileError> QuestionFile::parse(std::string_view text) {
  auto value = read_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return parsed(std::move(*value));
}

// The batch member is lifted out only from an object with exactly one verb; otherwise parsed
// reports the file's own fault. Only the first "batch" member is taken, so a second one stays and
// is refused as a stray key. The value is moved out before its member is erased, and the loop
// stops at once because erase invalidates the iterator.
std::expected<std::pair<QuestionFile, std::optional<json::Json>>, QuestionFileError>
QuestionFile::parse_top(std::string_view text) {
  auto value = read_json(text);
  if (!value) return std::unexpected(std::move(value.error()));
  std::optional<json::Json> batch;
  if (value->is_object() && verb_of(value->as_object())) {
    json::Object& members = value->as_object();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (it->first == "batch") {
        batch = std::move(it->second);
        members.erase(it);
        break;
      }
    }
  }
  auto file = parsed(std::move(*value));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::pair{std::move(*file), std::move(batch)};
}

}  // namespace velquorin::core::question_file
