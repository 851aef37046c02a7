/*
 * Reads and writes the batch setting, words BatchError, and builds quoted plans, which carry one
 * record inside every question's text. A Setting stores 0 for "max", so of_count refuses 0 and
 * write_json writes "max" back for it. quoted_plan_of first writes the record as one JSON line. It
 * then either leaves JSON-written questions untouched or prefixes each plain question with the
 * quoted record, checks the record's evidence bytes against an optional backend profile, and hands
 * the questions to plan::Plan::make with the shared context, or a fixed note, as evidence.
 */
#include "core/batch.h"

#include <utility>
#include <variant>

#include "core/render.h"

namespace velquorin::core::batch {

// 0 is the stored mark for max, so a count of 0 is refused rather than turned into max.
std::optional<Setting> Setting::of_count(std::uint64_t count) noexcept {
  if (count == 0) return std::nullopt;
  return Setting(count);
}

std::optional<Setting> Setting::of_json(const json::Json& value) {
  if (value.is_string()) {
    // An exact, case-sensitive match: "Max", "MAX" and " max" are all refused.
    if (value.as_string() == "max") return max();
    return std::nullopt;
  }
  // Only an integer literal is written back as digits alone: a float always
  // carries a point or an exponent, and a negative number its sign.
  if (value.is_number() && value.as_number().kind() == json::Number::Kind::Unsigned) {
    // The Unsigned kind includes 0, which of_count then refuses, so 1 to 2^64−1 are the values
    // accepted here.
    return of_count(value.as_number().as_unsigned());
  }
  return std::nullopt;
}

void write_json(json::Writer& w, const Setting& s) {
  if (s.is_max()) {
    w.string("max");
  } else {
    w.unsigned_integer(s.count());
  }
}

// Only ContextOverLimit puts numbers into its sentence. For example, limit 4096, kind RequestBytes
// and found 5000 give "...passes its limit of 4096 request bytes: 5000".
std::string BatchError::message() const {
  switch (kind()) {
    case Kind::ProfileLimit:
      return "a request passes a profile limit";
    case Kind::JsonBesideContext:
      return "a question written as JSON cannot quote a record beside a context";
    case Kind::ContextOverLimit: {
      const auto& over = std::get<ContextOverLimit>(value);
      return "the context's request passes its limit of " + std::to_string(over.limit) + " " +
             std::string(backend_profile::words(over.which)) + ": " + std::to_string(over.found);
    }
    case Kind::NoQuestion:
      return "no question was given to quote the record in";
    case Kind::NotWritable:
      return "a record could not be written as JSON";
  }
  // Every Kind returns above, and std::unreachable marks the end of the switch as never reached.
  std::unreachable();
}

namespace {

[[nodiscard]] BatchError no_question() { return BatchError{BatchError::NoQuestion{}}; }
[[nodiscard]] BatchError not_writable() { return BatchError{BatchError::NotWritable{}}; }

// How many evidence bytes a record weighs: a text's own bytes, a structured
// record's compact JSON text.
[[nodiscard]] std::expected<std::uint64_t, render::RenderError> evidence_bytes(
    const text::Evidence& e) {
  // Text evidence weighs its own byte size, and structured evidence its compact JSON line, so
  // {"k":"abcd"} weighs 12 bytes however it was spaced when parsed.
  if (e.is_text()) return e.text().size();
  const auto line = render::json_line(e.value());
  if (!line) return std::unexpected(line.error());
  return line->size();
}

}  // namespace

std::expected<plan::Plan, BatchError> quoted_plan_of(
    const text::ModelName& model, bool text_mode, const text::Evidence& record,
    const json::Json& record_json, const std::optional<text::Evidence>& context,
    std::vector<question::Question> questions, const backend_profile::BackendProfile* profile) {
  // The quoted form is written once and reused for every question, and failing to write it is
  // reported as NotWritable.
  const auto quoted = render::json_line(record_json);
  if (!quoted) return std::unexpected(not_writable());

  // A single JSON-written question sends the whole plan down the unquoted path.
  bool all_plain = true;
  for (const question::Question& q : questions) {
    if (!q.text().value().is_string()) all_plain = false;
  }
  if (!all_plain) {
    // Without quoting, the record itself must be the plan's evidence, which leaves no place for a
    // context.
    if (context) return std::unexpected(BatchError{BatchError::JsonBesideContext{}});
    auto p = plan::Plan::make(record, model, text_mode, std::move(questions));
    // Any failure of Plan::make is reported as NoQuestion.
    if (!p) return std::unexpected(no_question());
    return std::move(*p);
  }

  std::vector<question::Question> rewritten;
  rewritten.reserve(questions.size());
  for (question::Question& q : questions) {
    // Example: the text record say "hi" quotes as "say \"hi\"", so "Is it kind?" becomes The text
    // is "say \"hi\"". Is it kind?
    auto text = text::QuestionText::make("The text is " + *quoted + ". " +
                                         q.text().value().as_string());
    // Never blank: it holds the record's quoted form.
    if (!text) return std::unexpected(not_writable());
    // The questions are ours: each form moves into its rewritten question
    // rather than copying its labels.
    rewritten.push_back(std::visit(
        [&](auto&& form) {
          // Only the text is replaced; the form keeps its meanings or options and their
          // descriptions.
          form.text = std::move(*text);
          return question::Question(std::move(form));
        },
        std::move(q).form()));
  }

  // A null profile skips the check. Only max_evidence_bytes is consulted, and it is measured
  // against the record's own evidence bytes, not the quoted question text. With a limit of 10, a
  // 10-byte record passes and an 11-byte one is refused with found 11.
  if (profile != nullptr) {
    const auto bytes = evidence_bytes(record);
    if (!bytes) return std::unexpected(not_writable());
    if (profile->max_evidence_bytes && *profile->max_evidence_bytes < *bytes) {
      return std::unexpected(BatchError{BatchError::ProfileLimit{
          profile->name.text(), *profile->max_evidence_bytes, *bytes,
          backend_profile::ProfileLimitKind::EvidenceBytes}});
    }
  }

  // With no context, the questions carry the record themselves, so the evidence is a fixed note.
  text::Evidence evidence =
      context ? *context : *text::Evidence::make("Each question quotes the text it asks about.");
  auto p = plan::Plan::make(std::move(evidence), model, text_mode, std::move(rewritten));
  // An empty question list gets here with nothing rewritten, unless the profile check refused
  // first, and is reported as NoQuestion.
  if (!p) return std::unexpected(no_question());
  return std::move(*p);
}

}  // namespace velquorin::core::batch
