#include "core/settings.h"

#include <limits>

#include "core/question_file.h"
#include "core/render.h"
#include "core/text.h"

namespace velquorin::core::settings {
namespace {

using K = SettingsErrorKind;

bool is_label_key(std::string_view key) noexcept {
  return key == "options" || key == "labels" || key == "levels";
}

// The question file object: the verb member holding `text`, then the
// question members in their order.
json::Json question_object(const Settings& s, question::Verb verb, std::string_view text) {
  json::Object members;
  members.reserve(s.question_members.size() + 1);
  members.emplace_back(std::string(question::verb_name(verb)), json::Json(text));
  for (const auto& [key, value] : s.question_members) members.emplace_back(key, value);
  return json::Json(std::move(members));
}

}  // namespace

std::string SettingsError::message() const {
  switch (kind) {
    case K::ReadFailure:
      return text;
    case K::NotAnObject:
      return "the settings argument is one JSON object";
    case K::NoSuchKey:
      return "the settings key `" + question_file::safe_key(text) + "` does not exist";
    case K::KeyNotForVerb:
      return "the settings key `" + question_file::safe_key(text) +
             "` does not belong to this verb";
    case K::TwoLabelKeys:
      return "the settings hold both `" + text + "` and `" + second + "`";
    case K::BadContext:
      return "`context` is text that is not blank";
    case K::BadBatch:
      return "`batch` is `max` or a whole number of at least 1";
    case K::DeadlineNotWhole:
      return "`deadline_ms` is a whole number of milliseconds";
    case K::DeadlineOutOfRange:
      return "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds";
    case K::BadNone:
      return "`none` is true or false";
    case K::QuestionRefused:
      return text;
  }
  return text;
}

std::expected<Settings, SettingsError> Settings::parse(std::string_view text) {
  auto value = json::Json::parse(text);
  if (!value) {
    return std::unexpected(
        SettingsError{.kind = K::ReadFailure, .text = std::string(value.error().message())});
  }
  if (!value->is_object()) return std::unexpected(SettingsError{.kind = K::NotAnObject});
  Settings s;
  for (auto& [key, member] : value->as_object()) {
    if (key == "none") {
      if (!member.is_bool()) return std::unexpected(SettingsError{.kind = K::BadNone});
      s.none = member.as_bool();
    } else if (key == "batch") {
      s.batch = batch::Setting::of_json(member);
      if (!s.batch) return std::unexpected(SettingsError{.kind = K::BadBatch});
    } else if (key == "context") {
      if (!member.is_string() || text::is_blank(member.as_string())) {
        return std::unexpected(SettingsError{.kind = K::BadContext});
      }
      s.context = member.as_string();
    } else if (key == "deadline_ms") {
      std::optional<std::int64_t> ms;
      if (member.is_number()) {
        const json::Number& n = member.as_number();
        switch (n.kind()) {
          case json::Number::Kind::Unsigned:
            if (n.as_unsigned() <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              ms = static_cast<std::int64_t>(n.as_unsigned());
            }
            break;
          case json::Number::Kind::Negative:
            ms = n.as_negative();
            break;
          case json::Number::Kind::Float:
            break;
        }
      }
      if (!ms) return std::unexpected(SettingsError{.kind = K::DeadlineNotWhole});
      if (*ms != -1 && (*ms < 0 || *ms > kMaxDeadlineMs)) {
        return std::unexpected(SettingsError{.kind = K::DeadlineOutOfRange});
      }
      s.deadline_ms = *ms;
    } else if (key == "true" || key == "false" || key == "model" || key == "threshold") {
      s.question_members.emplace_back(key, std::move(member));
    } else if (is_label_key(key)) {
      if (s.label_key) {
        return std::unexpected(
            SettingsError{.kind = K::TwoLabelKeys, .text = *s.label_key, .second = key});
      }
      s.label_key = key;
      s.question_members.emplace_back(key, std::move(member));
    } else {
      return std::unexpected(SettingsError{.kind = K::NoSuchKey, .text = key});
    }
  }
  return s;
}

std::expected<void, SettingsError> Settings::check(question::Verb verb) const {
  if (none) return std::unexpected(SettingsError{.kind = K::KeyNotForVerb, .text = "none"});
  const std::string_view own = question::label_key(verb);
  for (const auto& [key, value] : question_members) {
    if (is_label_key(key) && key != own) {
      return std::unexpected(SettingsError{.kind = K::KeyNotForVerb, .text = key});
    }
  }
  auto file = question_file::QuestionFile::parsed(
      question_object(*this, verb, "settings validation"));
  if (!file) {
    return std::unexpected(
        SettingsError{.kind = K::QuestionRefused, .text = file.error().message()});
  }
  return {};
}

std::expected<std::string, SettingsError> Settings::question_json(
    question::Verb verb, std::string_view question_text) const {
  if (auto ok = check(verb); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> text = render::json_line(question_object(*this, verb, question_text));
  if (!text) {
    return std::unexpected(SettingsError{.kind = K::QuestionRefused,
                                         .text = "the settings could not be written as JSON"});
  }
  return std::move(*text);
}

}  // namespace velquorin::core::settings
