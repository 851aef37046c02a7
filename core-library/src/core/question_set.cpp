#include "core/question_set.h"

#include <utility>

#include "core/ascii.h"
#include "core/question_file/resolve.h"

namespace velquorin::core::question_set {
namespace {

using K = QuestionSetErrorKind;

QuestionSetError rule_broken(std::string where, std::string_view rule) {
  return QuestionSetError{
      .kind = K::RuleBroken, .where = std::move(where), .detail = std::string(rule)};
}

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

std::string QuestionSetError::message() const {
  switch (kind) {
    case K::SetNotValidJson:
      return "the question set is not valid JSON: the JSON at line " + std::to_string(line) +
             " column " + std::to_string(column) + " is not one";
    case K::SetTooDeep:
      return "the question set is not JSON this tool reads: " +
             std::string(json::message(json::JsonError::Kind::TooDeep));
    case K::RepeatedName:
      return "`" + where + "` appears more than once in the question set";
    case K::SetNotObject:
      return "the question set is one JSON object";
    case K::NoQuestions:
      return "the question set is missing its `questions` object";
    case K::SetStrayKey:
      return "the question set holds no key `" + where + "`";
    case K::RuleBroken:
      return "`" + where + "` " + detail;
    case K::EmptyQuestions:
      return "`questions` holds at least one named question";
    case K::BadName:
      return "`questions." + where +
             "` uses lowercase letters, digits, and underscores, and is not empty";
    case K::InQuestion:
      return "`questions." + where + "`: " + (inner ? inner->message() : std::string());
    case K::AtPath:
      return "`" + where + "`: " + detail;
    case K::PointerClash:
      return "`questions." + where + ".on`: two pointers end in `" + detail +
             "`, and one evidence object holds each name once";
    case K::SetThreshold:
      return "`threshold`: " + std::string(threshold::message(threshold));
  }
  std::unreachable();
}

std::expected<void, QuestionSetError> check_name(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) {
    if (!(ascii::is_lower(c) || ascii::is_digit(c) || c == '_')) ok = false;
  }
  if (!ok) return std::unexpected(QuestionSetError{.kind = K::BadName, .where = std::string(name)});
  return {};
}

std::expected<std::optional<threshold::Threshold>, QuestionSetError> threshold(
    const json::Json& set) {
  const json::Json* v = set.member("threshold");
  if (v == nullptr) return std::nullopt;
  std::expected<threshold::Threshold, threshold::ThresholdError> t =
      std::unexpected(threshold::ThresholdError::Syntax);
  if (v->is_number()) {
    t = threshold::Threshold::cut(v->as_number().to_double());
  } else if (v->is_string()) {
    t = threshold::Threshold::from_str(v->as_string());
  } else {
    return std::unexpected(rule_broken("threshold", "is a cut or band"));
  }
  if (!t) return std::unexpected(QuestionSetError{.kind = K::SetThreshold, .threshold = t.error()});
  return std::optional<threshold::Threshold>(*t);
}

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

QuestionSetError nested(std::string_view name, question_file::QuestionFileError error) {
  using E = question_file::QuestionFileError;
  switch (error.kind()) {
    case E::Kind::StrayKey:
      return QuestionSetError{.kind = K::SetStrayKey,
                              .where = member_path(name, std::get<E::StrayKey>(error.value).key)};
    case E::Kind::KeyOfOtherVerb: {
      const auto& other = std::get<E::KeyOfOtherVerb>(error.value);
      return QuestionSetError{
          .kind = K::AtPath,
          .where = member_path(name, other.key),
          .detail = "a `" + std::string(question::verb_name(other.verb)) +
                    "` question takes no such key"};
    }
    case E::Kind::WrongShape: {
      const auto& shape = std::get<E::WrongShape>(error.value);
      return rule_broken(member_path(name, shape.key), shape.rule);
    }
    case E::Kind::BadText: {
      const auto& bad = std::get<E::BadText>(error.value);
      return QuestionSetError{.kind = K::AtPath,
                              .where = member_path(name, bad.key),
                              .detail = std::string(text::message(bad.blank))};
    }
    case E::Kind::BadLabels: {
      const auto& bad = std::get<E::BadLabels>(error.value);
      return QuestionSetError{.kind = K::AtPath,
                              .where = member_path(name, bad.key),
                              .detail = std::string(question::message(bad.labels))};
    }
    case E::Kind::BadThreshold: {
      const auto& bad = std::get<E::BadThreshold>(error.value);
      return QuestionSetError{.kind = K::AtPath,
                              .where = member_path(name, "threshold"),
                              .detail = std::string(threshold::message(bad.threshold))};
    }
    case E::Kind::BadPointer: {
      const auto& bad = std::get<E::BadPointer>(error.value);
      return QuestionSetError{.kind = K::AtPath,
                              .where = member_path(name, bad.key),
                              .detail = std::string(pointer::message(bad.pointer))};
    }
    case E::Kind::NotJson:
    case E::Kind::NotObject:
    case E::Kind::NoVerb:
    case E::Kind::TwoVerbs:
    case E::Kind::CommandMismatch:
    case E::Kind::ChooseBand:
    case E::Kind::TagBand:
    case E::Kind::ScoreRule:
    case E::Kind::FilterBand:
    case E::Kind::RankRule:
      break;
  }
  return QuestionSetError{
      .kind = K::InQuestion, .where = std::string(name), .inner = std::move(error)};
}

std::expected<void, QuestionSetError> pointer_clash(std::string_view name,
                                                    const std::vector<pointer::Pointer>& pointers) {
  if (const auto token = pointer::shared_last_token(pointers)) {
    return std::unexpected(QuestionSetError{
        .kind = K::PointerClash, .where = std::string(name), .detail = std::string(*token)});
  }
  return {};
}

std::expected<QuestionSet, QuestionSetError> QuestionSet::parse(std::string_view text) {
  auto parsed = json::Json::parse(text);
  if (!parsed) {
    const json::JsonError& e = parsed.error();
    switch (e.kind) {
      case json::JsonError::Kind::NotJson:
        return std::unexpected(
            QuestionSetError{.kind = K::SetNotValidJson, .line = e.line, .column = e.column});
      case json::JsonError::Kind::TooDeep:
        return std::unexpected(QuestionSetError{.kind = K::SetTooDeep});
      case json::JsonError::Kind::RepeatedMember:
        return std::unexpected(QuestionSetError{.kind = K::RepeatedName, .where = e.path});
      case json::JsonError::Kind::NonFinite:
        return std::unexpected(rule_broken("number", "is finite"));
    }
    std::unreachable();
  }
  const json::Json& doc = *parsed;
  if (!doc.is_object()) return std::unexpected(QuestionSetError{.kind = K::SetNotObject});
  const json::Json* questions = doc.member("questions");
  if (questions == nullptr) return std::unexpected(QuestionSetError{.kind = K::NoQuestions});
  for (const auto& [key, value] : doc.as_object()) {
    if (key != "version" && key != "questions" && key != "threshold" && key != "profile" &&
        key != "batch") {
      return std::unexpected(QuestionSetError{.kind = K::SetStrayKey, .where = key});
    }
  }
  const json::Json* version = doc.member("version");
  if (version == nullptr || !version->is_number() ||
      version->as_number().kind() != json::Number::Kind::Unsigned ||
      version->as_number().as_unsigned() != 1) {
    return std::unexpected(rule_broken("version", "is the number 1"));
  }
  auto set_threshold = question_set::threshold(doc);
  if (!set_threshold) return std::unexpected(std::move(set_threshold.error()));
  auto set_profile = question_set::profile(doc);
  if (!set_profile) return std::unexpected(std::move(set_profile.error()));
  if (!questions->is_object()) return std::unexpected(rule_broken("questions", "is an object"));
  if (questions->as_object().empty()) {
    return std::unexpected(QuestionSetError{.kind = K::EmptyQuestions});
  }

  std::vector<NamedQuestion> named;
  named.reserve(questions->as_object().size());
  for (const auto& [name, member] : questions->as_object()) {
    if (auto ok = check_name(name); !ok) return std::unexpected(std::move(ok.error()));
    if (!member.is_object()) {
      return std::unexpected(rule_broken(member_path(name, {}), "is one question object"));
    }
    for (const auto& [key, value] : member.as_object()) {
      // The engine names the model, and the profile belongs to the set.
      if (key == "model" || key == "profile") {
        return std::unexpected(
            QuestionSetError{.kind = K::SetStrayKey, .where = member_path(name, key)});
      }
    }
    auto file = question_file::QuestionFile::parsed(member);
    if (!file) return std::unexpected(nested(name, std::move(file.error())));
    question_file::resolve::Overrides overrides;
    if (file->verb == question::Verb::Decide && !file->threshold && *set_threshold) {
      overrides.threshold = (*set_threshold)->to_text();
    }
    auto resolved = question_file::resolve::resolve(file->verb, std::nullopt, &*file, overrides);
    if (!resolved) return std::unexpected(nested(name, std::move(resolved.error())));
    if (auto ok = pointer_clash(name, resolved->pointers); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    std::vector<pointer::Pointer> pointers = std::move(resolved->pointers);
    if (pointers.empty()) pointers.push_back(*pointer::Pointer::make(std::string()));
    named.push_back(NamedQuestion{name, std::move(resolved->question), std::move(pointers),
                                  resolved->threshold});
  }
  std::optional<json::Json> batch;
  if (const json::Json* b = doc.member("batch")) batch = *b;
  return QuestionSet(std::move(named), std::move(*set_profile), std::move(batch));
}

std::expected<QuestionSet, QuestionSetError> QuestionSet::from_parts(std::vector<Part> parts) {
  if (parts.empty()) return std::unexpected(QuestionSetError{.kind = K::EmptyQuestions});
  std::vector<NamedQuestion> named;
  named.reserve(parts.size());
  for (Part& p : parts) {
    if (auto ok = check_name(p.name); !ok) return std::unexpected(std::move(ok.error()));
    for (const NamedQuestion& earlier : named) {
      if (earlier.name == p.name) {
        return std::unexpected(QuestionSetError{.kind = K::RepeatedName, .where = p.name});
      }
    }
    std::vector<pointer::Pointer> whole;
    whole.push_back(*pointer::Pointer::make(std::string()));
    named.push_back(
        NamedQuestion{std::move(p.name), std::move(p.question), std::move(whole), p.threshold});
  }
  return QuestionSet(std::move(named), std::nullopt, std::nullopt);
}

}  // namespace velquorin::core::question_set
