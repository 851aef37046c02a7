/*
 * Assembles one record's Annotation from its groups' chunk answers. Within a chunk, reply outcome
 * k belongs to set member members[k]. Each member gets a value, a detailed entry and its share of
 * the chunk's request count and tokens, while the record's digests, sent count, token sum, cached
 * flag and failure count accumulate. ChunkAnswer::of turns one member's answer into a one-member
 * chunk. Live replies must agree on the model through check_model. Every set member must end up
 * filled by some chunk, or the result is a Defect.
 */
#include "engine/facade/annotate.h"

#include <limits>

#include "engine/pipeline/receipt.h"

namespace velquorin::engine::facade::annotate {

ChunkAnswer ChunkAnswer::of(QuestionAnswer answer) {
  // The chunk's member list is just the answer's own member index.
  return ChunkAnswer{std::move(answer.reply), std::move(answer.requests), {answer.member},
                     answer.requests_sent, answer.cached};
}

std::expected<Annotation, error::Error> assemble(const core::question_set::QuestionSet& set,
                                                 std::vector<GroupAnswer> groups,
                                                 std::string_view engine_model) {
  const std::vector<core::question_set::NamedQuestion>& members = set.questions();
  std::vector<std::optional<core::result::AnnotatedValue>> values(members.size());
  std::vector<std::optional<core::result::AnnotatedEntry>> entries(members.size());
  std::vector<std::optional<MemberFacts>> facts(members.size());

  Annotation a;
  // This flag starts true and is ANDed with each chunk's flag, so it stays true only if every
  // chunk was cached, including when there are no chunks at all.
  a.cached = true;
  std::optional<std::string> live;
  std::optional<std::string> stored;
  pipeline::receipt::RowUsage tokens;
  for (GroupAnswer& group : groups) {
    for (ChunkAnswer& chunk : group) {
      // Only live replies are held to one model. Among cached chunks, only the first model is
      // kept, as a fallback, and cached models are not compared with each other.
      if (!chunk.cached) {
        if (auto same = check_model(live, chunk.reply.model, engine_model); !same) {
          return std::unexpected(std::move(same.error()));
        }
      } else if (!stored) {
        stored = chunk.reply.model;
      }
      for (std::string& r : chunk.requests) a.requests.push_back(r);
      tokens.add(chunk.reply.usage);
      a.cached = a.cached && chunk.cached;
      // The bound is checked before adding, since the sum would otherwise wrap silently.
      if (a.requests_sent > std::numeric_limits<std::uint64_t>::max() - chunk.requests_sent) {
        return std::unexpected(error::Defect{"a request count overflowed"});
      }
      a.requests_sent += chunk.requests_sent;
      // Outcomes pair with members by position, so the two counts must match.
      if (chunk.reply.outcomes.size() != chunk.members.size()) {
        return std::unexpected(error::Defect{"the adapter answered the wrong number of questions"});
      }

      const std::uint64_t parts = chunk.members.size();
      // Every entry of this chunk records the first request digest, or an empty string when the
      // chunk has none.
      const std::string request = chunk.requests.empty() ? std::string() : chunk.requests.front();
      for (std::size_t k = 0; k < chunk.members.size(); ++k) {
        const std::size_t m = chunk.members[k];
        if (m >= members.size()) return std::unexpected(error::Defect{"a group points outside its set"});
        const core::question_set::NamedQuestion& member = members[m];

        // Each member's counts come from core::result::share of the chunk totals, taken by the
        // member's position k among `parts`.
        MemberFacts f{.usage = std::nullopt,
                      .requests_sent = core::result::share(chunk.requests_sent, parts, k),
                      .cached = chunk.cached};
        if (chunk.reply.usage) {
          f.usage = core::result::Usage{
              core::result::share(chunk.reply.usage->input_tokens, parts, k),
              core::result::share(chunk.reply.usage->output_tokens, parts, k)};
        }
        // A member answered by two chunks keeps the later chunk's facts, value and entry.
        facts[m] = f;

        const core::reply::AnswerOutcome& outcome = chunk.reply.outcomes[k];
        if (const core::answer::Answer* answer = outcome.answer()) {
          // The value is read under the member's own threshold. That same value goes into both the
          // value and the entry.
          core::answer::Value value = answer->read(member.threshold).value;
          values[m] = core::result::AnnotatedValue::of(value);
          entries[m] = core::result::AnnotatedEntry{core::result::AnnotatedEntry::Answered{
              member.threshold, *answer, request, std::move(value), member.question}};
        } else {
          // A failed outcome still fills the member, so the later completeness checks pass, and
          // its cause is recorded in both places.
          ++a.failed_questions;
          values[m] = core::result::AnnotatedValue::failure(outcome.cause());
          entries[m] = core::result::AnnotatedEntry{
              core::result::AnnotatedEntry::Failed{request, member.question, outcome.cause()}};
        }
      }
    }
  }

  auto total = tokens.total();
  // Summing the tokens can fail. An empty total leaves the record's usage unset.
  if (!total) return std::unexpected(std::move(total.error()));
  if (*total) a.usage = **total;
  // Output follows set order, whatever order the groups and chunks arrived in.
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (!values[m]) return std::unexpected(error::Defect{"a question has no value"});
    if (!entries[m]) return std::unexpected(error::Defect{"a question has no detailed answer"});
    if (!facts[m]) return std::unexpected(error::Defect{"a question has no request receipt"});
    a.values.emplace_back(members[m].name, std::move(*values[m]));
    a.entries.emplace_back(members[m].name, std::move(*entries[m]));
    a.facts.push_back(*facts[m]);
  }
  // The live model takes precedence over the first stored model.
  a.model = live ? std::move(live) : std::move(stored);
  return a;
}

}  // namespace velquorin::engine::facade::annotate
