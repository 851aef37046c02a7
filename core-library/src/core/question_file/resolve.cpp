/*
 * Combines a parsed question file (which may be absent), the caller's overrides and built-in
 * defaults into one Resolved value: a caller's value replaces the file's, and the file's replaces
 * the default. resolve runs fixed steps (text, meanings, threshold, model, pointers, typed
 * question, profile) and returns the first refusal it meets, so that order decides which fault is
 * reported. threshold_of and checked_threshold apply the verb and command rules to whichever
 * threshold wins. labels_of and resolved_question build the typed question from the labels.
 * Nothing here reads or writes outside its arguments.
 */
#include "core/question_file/resolve.h"

#include <utility>

namespace velquorin::core::question_file::resolve {
namespace {

using E = QuestionFileError;

// Builds one of the five Rule kinds, tagged with where the threshold came from.
template <E::Kind K>
E rule_error(Origin origin) {
  return E{E::Rule<K>{origin}};
}

// The verb and command rules on a threshold that came from `origin`.
[[nodiscard]] std::expected<threshold::Threshold, QuestionFileError> checked_threshold(
    Verb verb, Command command, threshold::Threshold t, Origin origin) {
  // Verb rules run before command rules, so a band on a choose question under Filter reports
  // ChooseBand, not FilterBand. Score refuses any threshold, band or not.
  switch (verb) {
    case Verb::Choose:
      if (t.is_band()) return std::unexpected(rule_error<E::Kind::ChooseBand>(origin));
      break;
    case Verb::Tag:
      if (t.is_band()) return std::unexpected(rule_error<E::Kind::TagBand>(origin));
      break;
    case Verb::Score:
      return std::unexpected(rule_error<E::Kind::ScoreRule>(origin));
    case Verb::Decide:
      break;
  }
  switch (command) {
    case Command::Plain:
      break;
    case Command::Rank:
      return std::unexpected(rule_error<E::Kind::RankRule>(origin));
    case Command::Filter:
      if (t.is_band()) return std::unexpected(rule_error<E::Kind::FilterBand>(origin));
      break;
  }
  return t;
}

[[nodiscard]] std::expected<std::optional<threshold::Threshold>, QuestionFileError> threshold_of(
    Verb verb, const Overrides& overrides, const QuestionFile* file) {
  using Result = std::optional<threshold::Threshold>;
  // Score and Rank are refused before the flag text is parsed, so an unreadable --threshold on a
  // score question reports ScoreRule rather than BadThreshold.
  if (overrides.threshold) {
    if (verb == Verb::Score) return std::unexpected(rule_error<E::Kind::ScoreRule>(Origin::Flag));
    if (overrides.command == Command::Rank) {
      return std::unexpected(rule_error<E::Kind::RankRule>(Origin::Flag));
    }
    auto parsed = threshold::Threshold::from_str(*overrides.threshold);
    if (!parsed) {
      return std::unexpected(E{E::BadThreshold{Origin::Flag, parsed.error()}});
    }
    auto t = checked_threshold(verb, overrides.command, *parsed, Origin::Flag);
    if (!t) return std::unexpected(std::move(t.error()));
    return Result(*t);
  }
  // The file's threshold counts only when no flag was given, and it faces the same rules, tagged
  // File.
  if (file != nullptr && file->threshold) {
    auto t = checked_threshold(verb, overrides.command, *file->threshold, Origin::File);
    if (!t) return std::unexpected(std::move(t.error()));
    return Result(*t);
  }
  // With no threshold given, choose, score and rank get none. Every other case gets the default
  // cut, still passed through the rules and tagged Default.
  if (verb == Verb::Choose || verb == Verb::Score || overrides.command == Command::Rank) {
    return Result();
  }
  auto t = checked_threshold(verb, overrides.command,
                             *threshold::Threshold::cut(threshold::kDefaultCut), Origin::Default);
  if (!t) return std::unexpected(std::move(t.error()));
  return Result(*t);
}

// Only string descriptions can be blank; null, objects and lists never are.
bool is_blank_text(const text::Description& d) {
  return d.value().is_string() && text::is_blank(d.value().as_string());
}

}  // namespace

// A caller's meaning wins and is checked here. The file's meaning is returned as it stands,
// including when it is absent.
std::expected<std::optional<text::Meaning>, QuestionFileError> meaning_of(
    std::string_view key, const std::optional<std::string>& caller,
    const std::optional<text::Meaning>& from_file) {
  if (caller) {
    auto m = text::Meaning::make(*caller);
    if (!m) {
      return std::unexpected(E{E::BadText{std::string(key), Origin::Flag, m.error()}});
    }
    return std::optional<text::Meaning>(std::move(*m));
  }
  return from_file;
}

std::expected<question::Labels, QuestionFileError> labels_of(Verb verb, const Overrides& overrides,
                                                             const QuestionFile* file) {
  std::vector<question::Label> entries;
  Origin origin = Origin::Default;
  // A caller's labels replace the file's whole. With neither, the list stays empty, tagged
  // Default, and the verb's Labels constructor decides whether an empty list is refused.
  if (overrides.labels) {
    entries = *overrides.labels;
    origin = Origin::Flag;
  } else if (file != nullptr && file->labels) {
    entries = *file->labels;
    origin = Origin::File;
  }
  // Choose and tag drop blank text descriptions before checking. Score keeps them, so levels can
  // refuse them.
  if (verb != Verb::Score) {
    for (question::Label& l : entries) {
      if (l.description && is_blank_text(*l.description)) l.description.reset();
    }
  }
  std::expected<question::Labels, question::LabelsError> checked =
      std::unexpected(question::LabelsError{question::LabelsError::Kind::ChooseCount});
  switch (verb) {
    case Verb::Choose:
      checked = question::Labels::options(std::move(entries));
      break;
    case Verb::Tag:
      checked = question::Labels::tag_labels(std::move(entries));
      break;
    case Verb::Score:
      checked = question::Labels::levels(std::move(entries));
      break;
    case Verb::Decide:
      // Decide questions have no labels; callers never ask for them.
      break;
  }
  if (!checked) {
    return std::unexpected(
        E{E::BadLabels{std::string(question::label_key(verb)), origin, checked.error()}});
  }
  return std::move(*checked);
}

std::expected<Typed, QuestionFileError> resolved_question(
    Verb verb, text::QuestionText text, std::optional<text::Meaning> true_meaning,
    std::optional<text::Meaning> false_meaning, const Overrides& overrides,
    const QuestionFile* file) {
  // Only decide keeps the meanings, and it never reads labels, so a decide question can't fail
  // here.
  if (verb == Verb::Decide) {
    return Typed(question::Decide{std::move(text), std::move(true_meaning),
                                  std::move(false_meaning)});
  }
  auto labels = labels_of(verb, overrides, file);
  if (!labels) return std::unexpected(std::move(labels.error()));
  switch (verb) {
    case Verb::Choose:
      return Typed(question::Choose{std::move(text), std::move(*labels)});
    case Verb::Tag:
      return Typed(question::Tag{std::move(text), std::move(*labels)});
    case Verb::Score:
      return Typed(question::Score{std::move(text), std::move(*labels)});
    case Verb::Decide:
      // Answered above, with its meanings.
      break;
  }
  std::unreachable();
}

std::expected<Resolved, QuestionFileError> resolve(Verb verb,
                                                   std::optional<std::string_view> question_text,
                                                   const QuestionFile* file,
                                                   const Overrides& overrides) {
  // 1. The question text.
  std::optional<text::QuestionText> text;
  // With a file, the command's verb must equal the file's, and the file's text is used while the
  // question_text argument is ignored. Without a file, an absent argument reaches
  // QuestionText::make as an empty view, and a refusal is reported under the verb's key.
  if (file != nullptr) {
    if (file->verb != verb) {
      return std::unexpected(E{E::CommandMismatch{verb, file->verb}});
    }
    text = file->text;
  } else {
    auto t = text::QuestionText::make(question_text.value_or(std::string_view()));
    if (!t) {
      return std::unexpected(
          E{E::BadText{std::string(question::verb_name(verb)), Origin::Flag, t.error()}});
    }
    text = std::move(*t);
  }
  // 2. The meanings, checked for every verb and kept only by decide.
  static const std::optional<text::Meaning> kNoMeaning;
  // kNoMeaning gives a reference when there is no file. Meanings are checked for every verb, so a
  // bad --true is refused even on a tag question, though only decide keeps it.
  auto yes = meaning_of("true", overrides.true_meaning,
                        file != nullptr ? file->true_meaning : kNoMeaning);
  if (!yes) return std::unexpected(std::move(yes.error()));
  auto no = meaning_of("false", overrides.false_meaning,
                       file != nullptr ? file->false_meaning : kNoMeaning);
  if (!no) return std::unexpected(std::move(no.error()));
  // 3. The threshold.
  auto threshold = threshold_of(verb, overrides, file);
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  // 4. The model.
  std::optional<text::ModelName> model;
  // The model comes from the flag, then the file, then backend::kDefaultModel.
  if (overrides.model) {
    auto m = text::ModelName::make(*overrides.model);
    if (!m) {
      return std::unexpected(E{E::BadText{"model", Origin::Flag, m.error()}});
    }
    model = std::move(*m);
  } else if (file != nullptr && file->model) {
    model = *file->model;
  } else {
    model = *text::ModelName::make(backend::kDefaultModel);
  }
  // 5. The pointers.
  std::vector<pointer::Pointer> pointers;
  // Caller fields replace the file's pointers whole. They are checked in order, and the first bad
  // one is reported with key "field" and its own text.
  if (overrides.fields) {
    pointers.reserve(overrides.fields->size());
    for (const std::string& f : *overrides.fields) {
      auto p = pointer::Pointer::make(f);
      if (!p) {
        return std::unexpected(E{E::BadPointer{"field", f, Origin::Flag, p.error()}});
      }
      pointers.push_back(std::move(*p));
    }
  } else if (file != nullptr && file->pointers) {
    pointers = *file->pointers;
  }
  // 6. The question.
  auto question = resolved_question(verb, std::move(*text), std::move(*yes), std::move(*no),
                                    overrides, file);
  // The labels are checked only after the meanings, threshold, model and pointers, so any fault
  // among those is reported before a label fault.
  if (!question) return std::unexpected(std::move(question.error()));
  // 7. The profile.
  std::optional<backend_profile::ProfileName> profile;
  // The profile has no override and comes only from the file; without a file it stays empty.
  if (file != nullptr) profile = file->profile;
  return Resolved{std::move(*question), *threshold, std::move(*model), std::move(pointers),
                  std::move(profile)};
}

}  // namespace velquorin::core::question_file::resolve
