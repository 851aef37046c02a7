/*
 * Parses a JSON settings argument into Settings, checks it against a question verb, and renders it
 * as a question-file JSON object. parse sorts each member: none, batch, context and deadline_ms
 * become typed fields. true, false, model, threshold and at most one label key are kept in order
 * as question members. Any other key fails. check refuses keys that do not fit the verb and has
 * question_file parse the object built from the members. question_json runs check before it writes
 * that object with the real question text. SettingsError::message gives one sentence for each
 * failure kind.
 */
#include "core/settings.h"

#include <limits>
#include <utility>
#include <variant>

#include "core/question_file.h"
#include "core/render.h"
#include "core/text.h"

namespace velquorin::core::settings {
namespace {

using E = SettingsError;

// The three label keys. parse allows at most one of them, and check passes only the verb's own.
bool is_label_key(std::string_view key) noexcept {
  return key == "options" || key == "labels" || key == "levels";
}

// The question file object: the verb member holding `text`, then the
// question members in their order.
json::Json question_object(const Settings& s, question::Verb verb, std::string_view text) {
  // Room for the verb member plus each question member. The verb member goes first so the object
  // reads as a question file.
  json::Object members;
  members.reserve(s.question_members.size() + 1);
  members.emplace_back(std::string(question::verb_name(verb)), json::Json(text));
  // The Settings is const here, so each member is copied and the same Settings can build any
  // number of objects.
  for (const auto& [key, value] : s.question_members) members.emplace_back(key, value);
  return json::Json(std::move(members));
}

}  // namespace

std::string SettingsError::message() const {
  switch (kind()) {
    case Kind::ReadFailure:
      return std::get<ReadFailure>(value).sentence;
    case Kind::NotAnObject:
      return "the settings argument is one JSON object";
    case Kind::NoSuchKey:
      // The key goes through question_file::safe_key before it is quoted in the message.
      return "the settings key `" + question_file::safe_key(std::get<NoSuchKey>(value).key) +
             "` does not exist";
    case Kind::KeyNotForVerb:
      return "the settings key `" + question_file::safe_key(std::get<KeyNotForVerb>(value).key) +
             "` does not belong to this verb";
    case Kind::TwoLabelKeys: {
      const auto& two = std::get<TwoLabelKeys>(value);
      return "the settings hold both `" + two.first + "` and `" + two.second + "`";
    }
    case Kind::BadContext:
      return "`context` is text that is not blank";
    case Kind::BadBatch:
      return "`batch` is `max` or a whole number of at least 1";
    case Kind::DeadlineNotWhole:
      return "`deadline_ms` is a whole number of milliseconds";
    case Kind::DeadlineOutOfRange:
      return "`deadline_ms` is -1, 0, or at most 4294967295000 milliseconds";
    case Kind::BadNone:
      return "`none` is true or false";
    case Kind::QuestionRefused:
      return std::get<QuestionRefused>(value).sentence;
    case Kind::WriterFailed:
      return "the settings could not be written as JSON";
  }
  std::unreachable();
}

std::expected<Settings, SettingsError> Settings::parse(std::string_view text) {
  auto value = json::Json::parse(text);
  if (!value) {
    // The JSON reader's own message becomes the ReadFailure sentence.
    return std::unexpected(E{E::ReadFailure{std::string(value.error().message())}});
  }
  if (!value->is_object()) return std::unexpected(E{E::NotAnObject{}});
  Settings s;
  // Members are handled in object order, and the first bad member ends the parse, so later members
  // are not checked.
  for (auto& [key, member] : value->as_object()) {
    if (key == "none") {
      if (!member.is_bool()) return std::unexpected(E{E::BadNone{}});
      s.none = member.as_bool();
    } else if (key == "batch") {
      s.batch = batch::Setting::of_json(member);
      // A batch value that batch::Setting::of_json does not accept leaves the optional empty and
      // is refused as BadBatch.
      if (!s.batch) return std::unexpected(E{E::BadBatch{}});
    } else if (key == "context") {
      // Anything other than a string is refused as BadContext, and so is a string that
      // text::is_blank reports as blank.
      if (!member.is_string() || text::is_blank(member.as_string())) {
        return std::unexpected(E{E::BadContext{}});
      }
      s.context = member.as_string();
    } else if (key == "deadline_ms") {
      // ms stays empty for a fraction and for an unsigned value above the int64 maximum. Both are
      // reported as DeadlineNotWhole, not as out of range.
      std::optional<std::int64_t> ms;
      if (member.is_number()) {
        const json::Number& n = member.as_number();
        switch (n.kind()) {
          case json::Number::Kind::Unsigned:
            // Example: 2^63 is one above the int64 maximum, so it leaves ms empty.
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
      if (!ms) return std::unexpected(E{E::DeadlineNotWhole{}});
      // -1 and 0 pass, as does any value from 1 up to kMaxDeadlineMs. Any other negative, such as
      // -2, and anything above the bound are DeadlineOutOfRange.
      if (*ms != -1 && (*ms < 0 || *ms > kMaxDeadlineMs)) {
        return std::unexpected(E{E::DeadlineOutOfRange{}});
      }
      s.deadline_ms = *ms;
    } else if (key == "true" || key == "false" || key == "model" || key == "threshold") {
      // The value is moved out of the parsed document without checks. question_file judges it
      // later, when check builds the object.
      s.question_members.emplace_back(key, std::move(member));
    } else if (is_label_key(key)) {
      // A second label key, such as "labels" after "options", fails and names both keys in the
      // order they were seen.
      if (s.label_key) {
        return std::unexpected(E{E::TwoLabelKeys{*s.label_key, key}});
      }
      s.label_key = key;
      s.question_members.emplace_back(key, std::move(member));
    } else {
      return std::unexpected(E{E::NoSuchKey{key}});
    }
  }
  return s;
}

std::expected<void, SettingsError> Settings::check(question::Verb verb) const {
  // When `none` tests true, check fails for every verb before any member is looked at.
  if (none) return std::unexpected(E{E::KeyNotForVerb{"none"}});
  const std::string_view own = question::label_key(verb);
  for (const auto& [key, value] : question_members) {
    // A label key that is not the verb's own is refused here, before question_file sees the
    // object.
    if (is_label_key(key) && key != own) {
      return std::unexpected(E{E::KeyNotForVerb{key}});
    }
  }
  // question_file parses the object with a fixed question text, so a refusal reflects only the
  // settings' members. Its message becomes the QuestionRefused sentence.
  auto file = question_file::QuestionFile::parsed(
      question_object(*this, verb, "settings validation"));
  if (!file) {
    return std::unexpected(E{E::QuestionRefused{file.error().message()}});
  }
  return {};
}

std::expected<std::string, SettingsError> Settings::question_json(
    question::Verb verb, std::string_view question_text) const {
  // check runs first, so a settings error returns before anything is written. The caller's
  // question text goes only into the written object.
  if (auto ok = check(verb); !ok) return std::unexpected(std::move(ok.error()));
  auto text = render::json_line(question_object(*this, verb, question_text));
  // A writer failure is reported as the settings' own WriterFailed kind, not as render's error.
  if (!text) return std::unexpected(E{E::WriterFailed{}});
  return std::move(*text);
}

}  // namespace velquorin::core::settings
