/*
 * Asks a question set of each record in an annotate call and turns the replies into that record's
 * row. Annotating::make groups the set's members by equal pointer lists. asks builds one plan per
 * group from the evidence that group's pointers select, and appends the groups' wire questions in
 * group order. row walks the same groups in the same order and slices the answers by each member's
 * wire count. rendered, failure and annotated_row turn a row into named answers and one JSON line,
 * observing members before the row, and the anonymous annotate template starts the pull stream
 * whose builder calls row_of.
 */
#include "public/bulk/annotation.h"

#include <algorithm>
#include <span>
#include <variant>

#include "core/batch.h"
#include "core/json.h"
#include "core/plan.h"
#include "core/records.h"
#include "engine/error.h"
#include "engine/pipeline/receipt.h"
#include "public/bulk.h"
#include "public/pull.h"

namespace velquorin::public_::bulk::annotation {

namespace {

namespace ee = velquorin::engine::error;
namespace pipeline = velquorin::engine::pipeline;
namespace annotate = velquorin::engine::facade::annotate;
using core::question_set::NamedQuestion;

bool reads_whole(const NamedQuestion& member) {
  // True only for a single empty pointer; a list that holds the empty pointer beside others counts
  // as reading parts, so the record is then parsed.
  return member.pointers.size() == 1 && member.pointers.front().text().empty();
}

// How many wire questions ask `question`: one per label of a tag question.
std::size_t wire_count(const core::question::Question& question) {
  // A tag question takes one answer per label, so a tag with three labels takes three answers; row
  // slices answers by this same count, so both sides must agree.
  if (question.verb() == core::question::Verb::Tag) return question.labels()->size();
  return 1;
}

}  // namespace

Annotating Annotating::make(const engine::Engine& engine, core::question_set::QuestionSet set) {
  return make(engine.facade()->settings().backend, engine.profile(), std::move(set));
}

Annotating Annotating::make(const core::backend::Backend& backend,
                            std::optional<core::backend_profile::BackendProfile> profile,
                            core::question_set::QuestionSet set) {
  // Each member joins the first group whose first member has an equal pointer list, or starts a
  // new group. Example: members 0 (/a), 1 (/b), 2 (/a) give groups {0,2} and {1}, and the members
  // inside a group stay in set order.
  std::vector<std::vector<std::size_t>> groups;
  const std::vector<NamedQuestion>& members = set.questions();
  for (std::size_t m = 0; m < members.size(); ++m) {
    auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return members[g.front()].pointers == members[m].pointers;
    });
    if (same != groups.end()) {
      same->push_back(m);
    } else {
      groups.push_back({m});
    }
  }
  return Annotating(std::move(profile), std::move(set), std::move(groups), backend);
}

std::expected<std::vector<core::pack::Ask>, error::Error> Annotating::asks(
    const asking::Text& record) {
  using core::records::Reading;
  using core::records::RecordError;
  // Blank text fails here, before any parsing, whatever the set's members read.
  auto text = engine::evidence(record.text, "a record");
  if (!text) return std::unexpected(std::move(text.error()));
  const std::vector<NamedQuestion>& members = set_.questions();

  // The record is parsed only when some member reads a part of it; text
  // that is not JSON stays a text record.
  std::optional<core::json::Json> document;
  // Parsing is skipped when every member reads the whole record, so such a set sends any non-blank
  // text as it is.
  if (!std::all_of(members.begin(), members.end(), reads_whole)) {
    auto reading = Reading::make(core::records::Mode::WholeInput, {});
    if (!reading) return std::unexpected(error::Error::defect("a document reading takes no pointer"));
    // The text is first checked as a whole-input record, so that record's own errors come before
    // any JSON parse.
    if (auto checked = reading->record(record.text); !checked) {
      return std::unexpected(error::Error::from(checked.error()));
    }
    auto parsed = core::json::Json::parse(record.text);
    if (parsed) {
      document = std::move(*parsed);
    } else if (parsed.error().kind() != core::json::JsonError::Kind::NotJson) {
      return std::unexpected(error::Error::from(
          RecordError{RecordError::Json{parsed.error()}}));
    }
  }

  std::vector<core::pack::Ask> all;
  for (const std::vector<std::size_t>& group : groups_) {
    if (group.front() >= members.size()) {
      return std::unexpected(error::Error::defect("a group points outside its set"));
    }
    const NamedQuestion& first = members[group.front()];

    // Only what the group's pointers select is sent: a field that no member
    // of the group reads never leaves the record.
    std::optional<core::text::Evidence> evidence;
    // A whole-record group sends the parsed document's evidence when there is one, else the
    // checked text unchanged.
    if (reads_whole(first)) {
      if (document) {
        auto whole = core::records::Selected::whole(*document).evidence();
        if (!whole) return std::unexpected(error::Error::from(whole.error()));
        evidence = std::move(*whole);
      } else {
        evidence = *text;
      }
    } else {
      auto reading = Reading::make(core::records::Mode::WholeInput, first.pointers);
      if (!reading) {
        return std::unexpected(
            error::Error::defect("a checked question set could not read its parts"));
      }
      // Text that is not JSON is wrapped in a JSON value so the group's pointers still run against
      // it; a pointer that finds nothing misses the whole record.
      auto chosen = document ? reading->chosen(*document)
                             : reading->chosen(core::json::Json(record.text));
      if (!chosen) return std::unexpected(error::Error::from(chosen.error()));
      auto selected = std::move(*chosen).evidence();
      if (!selected) return std::unexpected(error::Error::from(selected.error()));
      evidence = std::move(*selected);
    }

    std::vector<core::question::Question> questions;
    questions.reserve(group.size());
    for (std::size_t m : group) {
      if (m >= members.size()) {
        return std::unexpected(error::Error::defect("a group points outside its set"));
      }
      questions.push_back(members[m].question);
    }
    // All of the group's questions share this one evidence, so the group becomes one request state
    // separate from the other groups.
    auto plan = core::plan::Plan::make(std::move(*evidence), backend_.model, backend_.text_mode,
                                       std::move(questions));
    if (!plan) return std::unexpected(error::Error::defect("an annotate group asks nothing"));
    auto wire = core::pack::asks(backend_.url.text(), *plan);
    if (!wire) {
      return std::unexpected(error::Error::defect("a request could not be written as JSON"));
    }
    // The state's evidence bytes are those the profile's limit measures.
    if (profile_ && profile_->max_evidence_bytes && !wire->empty() &&
        wire->front().state->evidence_bytes() > *profile_->max_evidence_bytes) {
      return std::unexpected(error::Error::from(
          core::batch::BatchError{core::batch::BatchError::ProfileLimit{
              profile_->name.text(), *profile_->max_evidence_bytes,
              wire->front().state->evidence_bytes(),
              core::backend_profile::ProfileLimitKind::EvidenceBytes}}));
    }
    // Asks append group by group and, within a group, in plan order; row reads the answers back in
    // exactly this order.
    for (core::pack::Ask& ask : *wire) all.push_back(std::move(ask));
  }
  return all;
}

std::expected<Annotation, error::Error> Annotating::row(const asking::Text&,
                                                        std::vector<pipeline::Answered> answers) {
  const std::vector<NamedQuestion>& members = set_.questions();
  std::vector<annotate::GroupAnswer> groups;
  groups.reserve(groups_.size());
  // next is the cursor into answers. Example: with groups {0,2},{1} where member 2 is a tag with
  // two labels, member 0 takes answers[0], member 2 takes answers[1..2] and member 1 takes
  // answers[3].
  std::size_t next = 0;
  for (const std::vector<std::size_t>& group : groups_) {
    annotate::GroupAnswer chunks;
    for (std::size_t m : group) {
      if (m >= members.size()) {
        return std::unexpected(error::Error::defect("a group points outside its set"));
      }
      const core::question::Question& question = members[m].question;
      const std::size_t count = wire_count(question);
      // Compared against what is left rather than next + count. next never passes answers.size(),
      // since every step checks this before advancing.
      if (answers.size() - next < count) {
        return std::unexpected(error::Error::defect("an annotate question lost its answers"));
      }
      const std::span<const pipeline::Answered> mine(answers.data() + next, count);
      next += count;
      // Each member's answers are read against its own question alone and then made into one
      // receipt; a reply that cannot be read becomes a refused-reply engine error and misses the
      // whole record.
      auto outcomes = pipeline::receipt::read(std::span(&question, 1), mine);
      if (!outcomes) {
        return std::unexpected(error::Error::from(ee::RefusedReply{std::move(outcomes.error())}));
      }
      auto receipt = pipeline::receipt::receipt(mine, std::move(*outcomes));
      if (!receipt) return std::unexpected(error::Error::from(std::move(receipt.error())));
      std::vector<std::string> requests;
      requests.reserve(mine.size());
      // The member's request keys, one per wire question, go into its answer as hex text.
      for (const pipeline::Answered& a : mine) requests.push_back(a.key.hex());
      chunks.push_back(annotate::ChunkAnswer::of(
          annotate::QuestionAnswer{std::move(receipt->reply), std::move(requests), m,
                                   receipt->requests, receipt->cached}));
    }
    groups.push_back(std::move(chunks));
  }
  // assemble joins the group answers with the set under the backend's model name; per the header,
  // replies from two model versions fail here.
  auto annotation = annotate::assemble(set_, std::move(groups), backend_.model.text());
  if (!annotation) return std::unexpected(error::Error::from(std::move(annotation.error())));
  return std::move(*annotation);
}

std::expected<Rendered, error::Error> rendered(const core::question_set::QuestionSet& set,
                                               const engine::Engine& engine,
                                               Annotation annotation, bool observes) {
  Rendered out;
  if (observes) {
    const core::backend::Backend& backend = engine.facade()->settings().backend;
    std::optional<std::string_view> profile;
    if (set.profile()) profile = set.profile()->text();
    // The record's own model wins over the engine's in the observation.
    const std::string_view model =
        annotation.model ? std::string_view(*annotation.model) : backend.model.text();
    // Entries and facts are paired by position, only as far as the shorter of the two.
    const std::size_t n = std::min(annotation.entries.size(), annotation.facts.size());
    out.observed.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const annotate::MemberFacts& f = annotation.facts[i];
      auto o = results::observation::ObservedQuestion::from_annotated(
          annotation.entries[i].second, profile, backend.url.text(), model, f.usage,
          f.requests_sent, f.cached);
      if (!o) return std::unexpected(std::move(o.error()));
      out.observed.emplace_back(annotation.entries[i].first, std::move(*o));
    }
  }
  // The JSON line is written whether or not the call observes. values move into out only after the
  // loop that reads them, and a writer failure becomes results::written().
  core::json::Writer w(out.text);
  w.begin_object();
  for (const auto& [name, value] : annotation.values) {
    w.key(name);
    core::result::write_json(w, value);
  }
  w.end_object();
  if (w.failed()) return std::unexpected(results::written());
  out.values = std::move(annotation.values);
  return out;
}

error::Error failure(Failed failed) {
  struct Visit {
    [[nodiscard]] error::Error operator()(Failed::Miss& m) const { return std::move(m.value); }
    [[nodiscard]] error::Error operator()(Failed::Pack& p) const {
      return asking::packed(p.refusal);
    }
    [[nodiscard]] error::Error operator()(Failed::Request& r) const {
      return error::Error::from(std::move(r.error));
    }
    [[nodiscard]] error::Error operator()(Failed::Run& r) const {
      return error::Error::from(std::move(r.error));
    }
  };
  // Each failure kind maps to one public error: a miss is returned as it is, a pack refusal goes
  // through asking::packed, and request and run errors go through Error::from.
  return std::visit(Visit{}, failed.value);
}

std::expected<std::pair<std::vector<annotated::NamedAnnotation>, results::Written>, error::Error>
annotated_row(const core::question_set::QuestionSet& set, const engine::Engine& engine,
              options::Stop& stop, std::uint64_t index, RowResult row, bool keep_failed) {
  if (!row) return std::unexpected(failure(std::move(row.error())));
  // Computed before rendering consumes the row: a record counts as answered when at least one
  // member's value did not fail.
  const bool answered = std::any_of(row->values.begin(), row->values.end(),
                                    [](const auto& v) { return !v.second.is_failed(); });
  auto shown = rendered(set, engine, std::move(*row), stop.has_observer());
  if (!shown) return std::unexpected(std::move(shown.error()));

  auto panicked = [] { return error::Error::defect("the annotation observer panicked"); };
  // observed is empty without an observer, so these events go out only when observing; an
  // all-failed record is still observed before its error is returned.
  for (std::size_t position = 0; position < shown->observed.size(); ++position) {
    const auto& [name, observed] = shown->observed[position];
    stop.observe(results::observation::RecordObservation{
        .question = &observed, .index = index, .member = name, .position = position});
    if (stop.observer_panicked()) return std::unexpected(panicked());
  }
  // With keep_failed, an all-failed record still gets its row event and its named answers.
  if (!answered && !keep_failed) return std::unexpected(asking::backend_failed());
  if (stop.has_observer()) {
    stop.observe(results::observation::RecordObservation{
        .value_event = results::observation::ValueEvent::Annotated,
        .index = index,
        .annotations = &shown->values});
    if (stop.observer_panicked()) return std::unexpected(panicked());
  }

  // Names move out of values only here, after the row event has read them and the JSON line was
  // written.
  std::vector<annotated::NamedAnnotation> named;
  named.reserve(shown->values.size());
  for (auto& [name, value] : shown->values) {
    named.push_back(annotated::NamedAnnotation::of(std::move(name), value));
  }
  return std::pair(std::move(named), results::Written(std::move(shown->text)));
}

}  // namespace velquorin::public_::bulk::annotation

namespace velquorin::public_::engine {

namespace {

template <class K>
std::unique_ptr<batch::Source<annotated::AnnotatedRecord<K>>> annotate(
    const Engine& handle, const set::QuestionSet& set, batch::Records<K> records,
    options::CallOptions options) {
  using T = annotated::AnnotatedRecord<K>;
  using bulk::annotation::Annotating;
  // Every failure before the stream starts returns a FailedStart, so the caller sees the error on
  // its first pull, with no facts.
  auto failed = [](error::Error e) -> std::unique_ptr<batch::Source<T>> {
    return std::make_unique<batch::FailedStart<T>>(std::move(e));
  };
  if (auto alone = options.without_context("annotate"); !alone) return failed(std::move(alone.error()));
  auto batch = bulk::selected_set_batch(set.core(), options, handle.batch());
  if (!batch) return failed(std::move(batch.error()));
  const bool keep_failed = options.keep_failed_records;
  // Stop::begin consumes options, which is why keep_failed is read just before.
  auto stop = options::Stop::begin(std::move(options));
  if (!stop) return failed(std::move(stop.error()));
  stop->set_prices(handle.prices());

  velquorin::engine::facade::CallSettings run;
  // A batch of 0, whether none was set or "max", leaves run.batch unset so the packing limits keep
  // their default.
  if (*batch != 0) run.batch = static_cast<std::size_t>(*batch);
  run.apply_request_bytes = true;
  run.shared_context = false;
  Annotating asker = Annotating::make(handle, set.core());
  // The builder owns what it reads for the stream's whole life: a copy of
  // the set and a handle sharing the engine's facade.
  pull::RowBuilder<Annotating, K, T> builder =
      [set = set.core(), handle, keep_failed](
          options::Stop& s, std::size_t index, std::optional<K> item,
          velquorin::engine::pipeline::RowResult<Annotating> row) -> pull::Built<T> {
    auto built = bulk::annotation::row_of<K>(set, handle, s, index, std::move(item),
                                             std::move(row), keep_failed);
    if (!built) return std::unexpected(std::move(built.error()));
    return std::optional<T>(std::move(*built));
  };
  // The asker, the records and the builder move into the stream; the builder turns each row on the
  // thread that pulls.
  return pull::start<T>(pull::Call{.stop = std::move(*stop),
                                   .run = run,
                                   .record_limit = handle.record_limit(),
                                   .engine = handle.facade()},
                        std::move(asker), std::move(records), std::move(builder));
}

}  // namespace

// Both overloads call the same template and differ only in the record's type.
std::unique_ptr<batch::Source<annotated::AnnotatedRecord<std::string>>> Engine::annotate_with(
    const set::QuestionSet& set, batch::Records<std::string> records,
    options::CallOptions options) const {
  return annotate<std::string>(*this, set, std::move(records), std::move(options));
}

std::unique_ptr<batch::Source<annotated::AnnotatedRecord<std::string_view>>>
Engine::annotate_with(const set::QuestionSet& set, batch::Records<std::string_view> records,
                      options::CallOptions options) const {
  return annotate<std::string_view>(*this, set, std::move(records), std::move(options));
}

}  // namespace velquorin::public_::engine
