/*
 * Reads a question set: one JSON object with version 1, a `questions` object of named questions,
 * and an optional set-wide threshold, profile and batch. QuestionSet::parse checks the document's
 * shape and top-level keys, then the version, set threshold and profile, then reads each member
 * through QuestionFile::parsed and resolve. A decide member without its own threshold gets the set
 * threshold as a caller override. Member refusals are restated by nested under the member's dotted
 * path, and each question is stored with at least one pointer, the whole-document pointer when it
 * names none. from_parts builds a set from ready questions under the same name rule, with no
 * profile or batch.
 */
#include "core/question_set.h"

#include <utility>

#include "core/ascii.h"
#include "core/question_file/resolve.h"

namespace velquorin::core::question_set {
namespace {

using E = QuestionSetError;

// Builds the plain refusal whose message is the path in backticks followed by the rule, for
// example "`version` is the number 1".
[[nodiscard]] QuestionSetError rule_broken(std::string where, std::string_view rule) {
  return E{E::RuleBroken{std::move(where), std::string(rule)}};
}

// Dotted path of a member or of one of its keys: ("a", "on") gives "questions.a.on", and an empty
// key gives "questions.a".
std::string member_path(std::string_view name, std::string_view key) {
  std::string out = "questions.";
  out.append(name);
  if (!key.empty()) {
    out.push_back('.');
    out.append(key);
  }
  return out;
}

}  // namespace

// One sentence per kind; kinds that carry a path, name or inner error put it in backticks ahead of
// the rule.
std::string QuestionSetError::message() const {
  switch (kind()) {
    case Kind::SetNotValidJson: {
      const auto& at = std::get<SetNotValidJson>(value);
      return "the question set is not valid JSON: the JSON at line " + std::to_string(at.line) +
             " column " + std::to_string(at.column) + " is not one";
    }
    case Kind::SetTooDeep:
      return "the question set is not JSON this tool reads: " +
             std::string(json::message(json::JsonError::Kind::TooDeep));
    case Kind::RepeatedName:
      return "`" + std::get<RepeatedName>(value).where +
             "` appears more than once in the question set";
    case Kind::SetNotObject:
      return "the question set is one JSON object";
    case Kind::NoQuestions:
      return "the question set is missing its `questions` object";
    case Kind::SetStrayKey:
      return "the question set holds no key `" + std::get<SetStrayKey>(value).where + "`";
    case Kind::RuleBroken: {
      const auto& broken = std::get<RuleBroken>(value);
      return "`" + broken.where + "` " + broken.rule;
    }
    case Kind::EmptyQuestions:
      return "`questions` holds at least one named question";
    case Kind::BadName:
      return "`questions." + std::get<BadName>(value).name +
             "` uses lowercase letters, digits, and underscores, and is not empty";
    case Kind::InQuestion: {
      const auto& in = std::get<InQuestion>(value);
      // A member-level question file refusal keeps its own sentence after the member path.
      return "`questions." + in.name + "`: " + in.error.message();
    }
    case Kind::AtPath: {
      const auto& at = std::get<AtPath>(value);
      return "`" + at.where + "`: " + at.detail;
    }
    case Kind::PointerClash: {
      const auto& clash = std::get<PointerClash>(value);
      return "`questions." + clash.name + ".on`: two pointers end in `" + clash.token +
             "`, and one evidence object holds each name once";
    }
    case Kind::SetThreshold:
      return "`threshold`: " + std::get<SetThreshold>(value).error.message();
  }
  std::unreachable();
}

// Accepts only non-empty names made of lowercase letters, digits and underscores: "q_1" passes,
// while "Q" and "" fail. A bad character clears ok, and the loop goes on to the end of the name.
std::expected<void, QuestionSetError> check_name(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) {
    if (!(ascii::is_lower(c) || ascii::is_digit(c) || c == '_')) ok = false;
  }
  if (!ok) return std::unexpected(E{E::BadName{std::string(name)}});
  return {};
}

// Set-wide threshold: absent gives none; a number is read as a cut, a string as a cut or band
// through from_str, and any other type is a rule refusal before any threshold parse.
std::expected<std::optional<threshold::Threshold>, QuestionSetError> threshold(
    const json::Json& set) {
  const json::Json* v = set.member("threshold");
  if (v == nullptr) return std::nullopt;
  // The Syntax value is only a starting point: both remaining branches assign t, and the third
  // returns.
  std::expected<threshold::Threshold, threshold::ThresholdError> t =
      std::unexpected(threshold::ThresholdError{threshold::ThresholdError::Kind::Syntax});
  if (v->is_number()) {
    t = threshold::Threshold::cut(v->as_number().to_double());
  } else if (v->is_string()) {
    t = threshold::Threshold::from_str(v->as_string());
  } else {
    return std::unexpected(rule_broken("threshold", "is a cut or band"));
  }
  if (!t) return std::unexpected(E{E::SetThreshold{t.error()}});
  return std::optional<threshold::Threshold>(*t);
}

// The profile must be a string that ProfileName::make accepts; a non-string and a refused name
// give the same refusal.
std::expected<std::optional<backend_profile::ProfileName>, QuestionSetError> profile(
    const json::Json& set) {
  const json::Json* v = set.member("profile");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    if (auto name = backend_profile::ProfileName::make(v->as_string())) {
      return std::optional<backend_profile::ProfileName>(std::move(*name));
    }
  }
  return std::unexpected(rule_broken("profile", "is a safe profile name"));
}

// A member's question file refusal, said of its member path where the
// refusal names a key, else of the member as a whole.
E nested(std::string_view name, question_file::QuestionFileError error) {
  using F = question_file::QuestionFileError;
  // Key-carrying kinds become refusals at the member key's path; for example, a stray key zz in
  // member a reads as the set key `questions.a.zz`. Kinds without a key fall through to
  // InQuestion, which prefixes the whole member.
  switch (error.kind()) {
    case F::Kind::StrayKey:
      return E{E::SetStrayKey{member_path(name, std::get<F::StrayKey>(error.value).key)}};
    case F::Kind::KeyOfOtherVerb: {
      const auto& other = std::get<F::KeyOfOtherVerb>(error.value);
      // The sentence is reworded to speak of a question rather than a question file, naming the
      // verb the key belongs to.
      return E{E::AtPath{member_path(name, other.key),
                         "a `" + std::string(question::verb_name(other.verb)) +
                             "` question takes no such key"}};
    }
    case F::Kind::WrongShape: {
      const auto& shape = std::get<F::WrongShape>(error.value);
      return rule_broken(member_path(name, shape.key), shape.rule);
    }
    case F::Kind::BadText: {
      const auto& bad = std::get<F::BadText>(error.value);
      return E{E::AtPath{member_path(name, bad.key), bad.blank.message()}};
    }
    case F::Kind::BadLabels: {
      const auto& bad = std::get<F::BadLabels>(error.value);
      return E{E::AtPath{member_path(name, bad.key), bad.labels.message()}};
    }
    case F::Kind::BadThreshold: {
      const auto& bad = std::get<F::BadThreshold>(error.value);
      // Threshold refusals always point at the member's threshold key.
      return E{E::AtPath{member_path(name, "threshold"), bad.threshold.message()}};
    }
    case F::Kind::BadPointer: {
      const auto& bad = std::get<F::BadPointer>(error.value);
      return E{E::AtPath{member_path(name, bad.key), bad.pointer.message()}};
    }
    // These kinds name no key of the member, so their own sentence is kept under the member name.
    case F::Kind::NotJson:
    case F::Kind::NotObject:
    case F::Kind::NoVerb:
    case F::Kind::TwoVerbs:
    case F::Kind::CommandMismatch:
    case F::Kind::ChooseBand:
    case F::Kind::TagBand:
    case F::Kind::ScoreRule:
    case F::Kind::FilterBand:
    case F::Kind::RankRule:
      break;
  }
  return E{E::InQuestion{std::string(name), std::move(error)}};
}

// Refuses a member whose pointers share a last token, since one evidence object holds each name
// once; the shared token is quoted in the message.
std::expected<void, QuestionSetError> pointer_clash(std::string_view name,
                                                    const std::vector<pointer::Pointer>& pointers) {
  if (const auto token = pointer::shared_last_token(pointers)) {
    return std::unexpected(E{E::PointerClash{std::string(name), std::string(*token)}});
  }
  return {};
}

std::expected<QuestionSet, QuestionSetError> QuestionSet::parse(std::string_view text) {
  auto parsed = json::Json::parse(text);
  // Each JSON parse failure maps onto its own set refusal; a repeated member reports its path, and
  // a non-finite number reads as the rule "`number` is finite".
  if (!parsed) {
    const json::JsonError& e = parsed.error();
    switch (e.kind()) {
      case json::JsonError::Kind::NotJson:
      {
        const auto& at = std::get<json::JsonError::NotJson>(e.value);
        return std::unexpected(E{E::SetNotValidJson{at.line, at.column}});
      }
      case json::JsonError::Kind::TooDeep:
        return std::unexpected(E{E::SetTooDeep{}});
      case json::JsonError::Kind::RepeatedMember:
        return std::unexpected(
            E{E::RepeatedName{std::get<json::JsonError::RepeatedMember>(e.value).path}});
      case json::JsonError::Kind::NonFinite:
        return std::unexpected(rule_broken("number", "is finite"));
    }
    std::unreachable();
  }
  const json::Json& doc = *parsed;
  // Checks run in a fixed order: object, presence of questions, every top-level key, version,
  // threshold, profile, then the shape of questions, and the first fault is the result.
  if (!doc.is_object()) return std::unexpected(E{E::SetNotObject{}});
  const json::Json* questions = doc.member("questions");
  if (questions == nullptr) return std::unexpected(E{E::NoQuestions{}});
  // Any key outside the five allowed is refused before the version is looked at, so a stray key
  // wins over a missing version.
  for (const auto& [key, value] : doc.as_object()) {
    if (key != "version" && key != "questions" && key != "threshold" && key != "profile" &&
        key != "batch") {
      return std::unexpected(E{E::SetStrayKey{key}});
    }
  }
  const json::Json* version = doc.member("version");
  // Only an unsigned number equal to 1 passes; an absent version fails here too.
  if (version == nullptr || !version->is_number() ||
      version->as_number().kind() != json::Number::Kind::Unsigned ||
      version->as_number().as_unsigned() != 1) {
    return std::unexpected(rule_broken("version", "is the number 1"));
  }
  auto set_threshold = question_set::threshold(doc);
  if (!set_threshold) return std::unexpected(std::move(set_threshold.error()));
  auto set_profile = question_set::profile(doc);
  if (!set_profile) return std::unexpected(std::move(set_profile.error()));
  // The questions value is checked as an object only after the set threshold and profile, so a bad
  // set threshold is reported first.
  if (!questions->is_object()) return std::unexpected(rule_broken("questions", "is an object"));
  if (questions->as_object().empty()) {
    return std::unexpected(E{E::EmptyQuestions{}});
  }

  std::vector<NamedQuestion> named;
  named.reserve(questions->as_object().size());
  // Members are read in the object's order, and the first fault ends the parse; duplicate member
  // names were already refused by the JSON parse as a repeated name.
  for (const auto& [name, member] : questions->as_object()) {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    if (!member.is_object()) {
      return std::unexpected(rule_broken(member_path(name, {}), "is one question object"));
    }
    // model and profile are refused before the member is read as a question file, even though a
    // standalone question file would take them.
    for (const auto& [key, value] : member.as_object()) {
      // The engine names the model, and the profile belongs to the set.
      if (key == "model" || key == "profile") {
        return std::unexpected(
            E{E::SetStrayKey{member_path(name, key)}});
      }
    }
    // The member is read as a question file, so its keys and values follow the question file rules
    // before resolution.
    auto file = question_file::QuestionFile::parsed(member);
    if (!file) return std::unexpected(nested(name, std::move(file.error())));
    question_file::resolve::Overrides overrides;
    // Only decide members inherit the set threshold, and only when they carry none. It is passed
    // as caller text, which resolve parses again and reports under the caller's prefix.
    if (file->verb == question::Verb::Decide && !file->threshold && *set_threshold) {
      overrides.threshold = (*set_threshold)->to_text();
    }
    // No question text is passed, so the member's own text is used, and the default Plain command
    // applies.
    auto resolved = question_file::resolve::resolve(file->verb, std::nullopt, &*file, overrides);
    if (!resolved) return std::unexpected(nested(name, std::move(resolved.error())));
    // The clash check runs on the resolved pointers before an empty list is filled in, so the
    // fallback pointer never takes part in it.
    if (auto ok = pointer_clash(name, resolved->pointers); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    std::vector<pointer::Pointer> pointers = std::move(resolved->pointers);
    // A member that names no pointer reads the whole evidence through the empty pointer.
    if (pointers.empty()) pointers.push_back(*pointer::Pointer::make(std::string()));
    named.push_back(NamedQuestion{name, std::move(resolved->question), std::move(pointers),
                                  resolved->threshold});
  }
  std::optional<json::Json> batch;
  // batch is copied as raw JSON and not checked here.
  if (const json::Json* b = doc.member("batch")) batch = *b;
  return QuestionSet(std::move(named), std::move(*set_profile), std::move(batch));
}

// Parts must be non-empty and uniquely named; each name is compared with every earlier one. Each
// part reads the whole evidence and keeps its own threshold, and the set has no profile or batch.
std::expected<QuestionSet, QuestionSetError> QuestionSet::from_parts(std::vector<Part> parts) {
  if (parts.empty()) return std::unexpected(E{E::EmptyQuestions{}});
  std::vector<NamedQuestion> named;
  named.reserve(parts.size());
  for (Part& p : parts) {
    if (auto ok = check_name(p.name); !ok) return std::unexpected(std::move(ok.error()));
    for (const NamedQuestion& earlier : named) {
      if (earlier.name == p.name) {
        return std::unexpected(E{E::RepeatedName{p.name}});
      }
    }
    std::vector<pointer::Pointer> whole;
    // The empty pointer stands for the whole evidence, as for a parsed member with no pointers.
    whole.push_back(*pointer::Pointer::make(std::string()));
    named.push_back(
        NamedQuestion{std::move(p.name), std::move(p.question), std::move(whole), p.threshold});
  }
  return QuestionSet(std::move(named), std::nullopt, std::nullopt);
}

}  // namespace velquorin::core::question_set
