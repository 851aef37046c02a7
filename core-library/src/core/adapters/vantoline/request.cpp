// Writing plans into ready request texts.
//
// The choice of what each wire question says (which values are sent, the
// sentence or structured form of tag labels, score elements) is made once,
// in emit(), over borrowed values. Two sinks consume it: one writes the
// compact texts straight away (the per-record path), the other builds owned
// RequestQuestion values. Both write through the same functions, so the
// texts cannot differ.
#include "core/adapters/vantoline/request.h"

#include <charconv>
#include <utility>

#include "core/render.h"
#include "core/text.h"

namespace velquorin::core::adapters::vantoline::request {

std::string RequestError::message() const {
  switch (kind_) {
    case Kind::WriterFailed:
      return "a value could not be written as JSON";
  }
  std::unreachable();
}

namespace {

using json::Json;

[[nodiscard]] std::expected<std::string, RequestError> compact(const Json& v) {
  auto text = render::json_line(v);
  if (!text) return std::unexpected(RequestError(RequestError::Kind::WriterFailed));
  return std::move(*text);
}

// A value as it goes on the wire: nothing, a value borrowed from the
// question, or one made for the wire.
class Sent {
 public:
  static Sent none() { return Sent(); }
  static Sent of(const Json& v) {
    Sent s;
    s.ref_ = &v;
    return s;
  }
  static Sent made(Json v) {
    Sent s;
    s.owned_ = std::move(v);
    return s;
  }
  // Null when nothing is sent. Valid while this Sent lives and is not moved.
  const Json* get() const noexcept { return ref_ ? ref_ : owned_ ? &*owned_ : nullptr; }
  // Nothing also for a JSON null: what the criteria of yes/no questions use.
  const Json* described() const noexcept {
    const Json* v = get();
    return v && !v->is_null() ? v : nullptr;
  }

 private:
  const Json* ref_ = nullptr;
  std::optional<Json> owned_;
};

[[nodiscard]] std::expected<Sent, RequestError> sent_of(bool text_mode, const Json* value) {
  if (!value) return Sent::none();
  if (!text_mode) return Sent::of(*value);
  switch (value->kind()) {
    case Json::Kind::Null:
      return Sent::none();
    case Json::Kind::String:
      return Sent::of(*value);
    case Json::Kind::Object: {
      if (value->as_object().empty()) return Sent::none();
      const Json* what = value->member("what");
      if (what && what->is_string() && !text::is_blank(what->as_string())) return Sent::of(*what);
      break;
    }
    case Json::Kind::Boolean:
    case Json::Kind::Number:
    case Json::Kind::Array:
      break;
  }
  auto text = compact(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  return Sent::made(Json(std::move(*text)));
}

template <class T>
const Json* value_of(const std::optional<T>& v) noexcept {
  return v ? &v->value() : nullptr;
}

// One score element: the level's name, the empty object, or a value.
struct ScoreElement {
  const std::string* name = nullptr;
  const Json* value = nullptr;
};

// ---- writing ------------------------------------------------------------------

// The frame of each wire question is fixed text; values are written by the
// compact writer of Json, which cannot fail.

// `instructions(out)` writes the instructions.
template <class Instructions>
void write_noul_with(std::string& out, Instructions&& instructions, const Json* yes,
                     const Json* no) {
  out.append(R"({"type":"noul","instructions":)");
  instructions(out);
  if (yes || no) {
    out.append(R"(,"criteria":{)");
    if (yes) {
      out.append(R"("true":)");
      yes->serialize(out);
    }
    if (no) {
      out.append(yes ? R"(,"false":)" : R"("false":)");
      no->serialize(out);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void write_noul(std::string& out, const Json& instructions, const Json* yes, const Json* no) {
  write_noul_with(out, [&](std::string& o) { instructions.serialize(o); }, yes, no);
}

template <class Options>
void write_choice(std::string& out, const Json& instructions, const Options& options) {
  out.append(R"({"type":"choice","instructions":)");
  instructions.serialize(out);
  out.append(R"(,"criteria":{)");
  bool first = true;
  for (const auto& [name, description] : options) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, *name);
    out.push_back(':');
    if (description) {
      description->serialize(out);
    } else {
      out.append("null");
    }
  }
  out.append("}}");
}

void write_score(std::string& out, const Json& instructions,
                 const std::vector<ScoreElement>& levels) {
  out.append(R"({"type":"score","instructions":)");
  instructions.serialize(out);
  out.append(R"(,"criteria":[)");
  bool first = true;
  for (const ScoreElement& e : levels) {
    if (!first) out.push_back(',');
    first = false;
    if (e.name) {
      json::write_string(out, *e.name);
    } else if (e.value) {
      e.value->serialize(out);
    } else {
      out.append("{}");
    }
  }
  out.append("]}");
}

// ---- what each wire question says ---------------------------------------------

// The sentence that asks about one label of a tag question whose text is a
// string.
std::string label_sentence(const std::string& question, const std::string& label) {
  std::string out;
  out.reserve(question.size() + label.size() + 64);
  out.append(question);
  out.append("\n\nDetermine whether the label ");
  json::write_string(out, label);
  out.append(" applies to this item.");
  return out;
}

// The same sentence written straight as a JSON string. Escaping works byte
// by byte, so the escaped sentence is the escaped parts joined.
void write_label_sentence(std::string& out, const std::string& question,
                          const std::string& label) {
  json::write_string(out, question);
  out.pop_back();
  out.append("\\n\\nDetermine whether the label ");
  std::string quoted;
  json::write_string(quoted, label);
  std::string twice;
  json::write_string(twice, quoted);
  out.append(twice, 1, twice.size() - 2);
  out.append(" applies to this item.\"");
}

using ChoiceOptions = std::vector<std::pair<const std::string*, const Json*>>;

// Calls the sink once per wire question of `question`, in wire order:
// noul(instructions, yes, no), labelled(question, label, yes) for a tag
// label asked in a sentence, choice(instructions, options) or
// score(instructions, elements), every value borrowed for the call only.
template <class Sink>
[[nodiscard]] std::expected<void, RequestError> emit(const question::Question& question,
                                                     bool text_mode, Sink& sink) {
  const Json& text = question.text().value();
  return std::visit(
      [&](const auto& q) -> std::expected<void, RequestError> {
        using Q = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<Q, question::Decide>) {
          auto yes = sent_of(text_mode, value_of(q.true_meaning));
          if (!yes) return std::unexpected(std::move(yes.error()));
          auto no = sent_of(text_mode, value_of(q.false_meaning));
          if (!no) return std::unexpected(std::move(no.error()));
          sink.noul(text, yes->described(), no->described());
        } else if constexpr (std::is_same_v<Q, question::Choose>) {
          std::vector<Sent> sent;
          sent.reserve(q.options.size());
          for (const question::Label& option : q.options) {
            auto s = sent_of(text_mode, value_of(option.description));
            if (!s) return std::unexpected(std::move(s.error()));
            sent.push_back(std::move(*s));
          }
          ChoiceOptions options;
          options.reserve(sent.size());
          for (std::size_t i = 0; i < sent.size(); ++i) {
            options.emplace_back(&q.options[i].name, sent[i].get());
          }
          sink.choice(text, options);
        } else if constexpr (std::is_same_v<Q, question::Score>) {
          std::vector<Sent> sent;
          sent.reserve(q.levels.size());
          for (const question::Label& level : q.levels) {
            auto s = sent_of(text_mode, value_of(level.description));
            if (!s) return std::unexpected(std::move(s.error()));
            sent.push_back(std::move(*s));
          }
          std::vector<ScoreElement> levels(sent.size());
          for (std::size_t i = 0; i < sent.size(); ++i) {
            const Json* v = sent[i].get();
            if (!v) {
              levels[i].name = &q.levels[i].name;
            } else if (!v->is_null()) {
              levels[i].value = v;
            }
          }
          sink.score(text, levels);
        } else {
          static_assert(std::is_same_v<Q, question::Tag>);
          std::vector<Sent> sent;
          sent.reserve(q.labels.size());
          // One form for all labels: sentences only when the text and every
          // description sent are strings.
          bool sentences = text.is_string();
          for (const question::Label& label : q.labels) {
            auto s = sent_of(text_mode, value_of(label.description));
            if (!s) return std::unexpected(std::move(s.error()));
            if (s->get() && !s->get()->is_string()) sentences = false;
            sent.push_back(std::move(*s));
          }
          for (std::size_t i = 0; i < q.labels.size(); ++i) {
            const std::string& name = q.labels[i].name;
            if (sentences) {
              sink.labelled(text.as_string(), name, sent[i].described());
              continue;
            }
            Json instructions;
            {
              json::Object about;
              about.emplace_back("label", Json(name));
              if (sent[i].get()) about.emplace_back("description", *sent[i].get());
              instructions = Json(json::Array{text, Json(std::move(about))});
            }
            sink.noul(instructions, sent[i].described(), nullptr);
          }
        }
        return {};
      },
      question.form());
}

// Writes each wire question's compact text. Each is written into one
// scratch buffer first and then copied at its exact size.
struct TextSink {
  std::vector<std::string>& out;
  std::string scratch;

  template <class F>
  void write(F&& f) {
    scratch.clear();
    f(scratch);
    out.emplace_back(scratch);
  }
  void noul(const Json& instructions, const Json* yes, const Json* no) {
    write([&](std::string& t) { write_noul(t, instructions, yes, no); });
  }
  // A yes/no question about one label, asked in a sentence.
  void labelled(const std::string& question, const std::string& label, const Json* yes) {
    write([&](std::string& t) {
      write_noul_with(
          t, [&](std::string& o) { write_label_sentence(o, question, label); }, yes, nullptr);
    });
  }
  void choice(const Json& instructions, const ChoiceOptions& options) {
    write([&](std::string& t) { write_choice(t, instructions, options); });
  }
  void score(const Json& instructions, const std::vector<ScoreElement>& levels) {
    write([&](std::string& t) { write_score(t, instructions, levels); });
  }
};

std::optional<Json> copy(const Json* v) { return v ? std::optional<Json>(*v) : std::nullopt; }

// Builds owned wire questions.
struct OwnedSink {
  std::vector<RequestQuestion>& out;

  void noul(const Json& instructions, const Json* yes, const Json* no) {
    out.emplace_back(NoulQuestion{instructions, NoulCriteria::described(copy(yes), copy(no))});
  }
  void labelled(const std::string& question, const std::string& label, const Json* yes) {
    noul(Json(label_sentence(question, label)), yes, nullptr);
  }
  void choice(const Json& instructions, const ChoiceOptions& options) {
    Criteria criteria;
    criteria.options.reserve(options.size());
    for (const auto& [name, description] : options) {
      criteria.options.emplace_back(*name, copy(description));
    }
    out.emplace_back(ChoiceQuestion{instructions, std::move(criteria)});
  }
  void score(const Json& instructions, const std::vector<ScoreElement>& levels) {
    std::vector<Json> elements;
    elements.reserve(levels.size());
    for (const ScoreElement& e : levels) {
      if (e.name) {
        elements.emplace_back(*e.name);
      } else if (e.value) {
        elements.push_back(*e.value);
      } else {
        elements.emplace_back(json::Object{});
      }
    }
    out.emplace_back(ScoreQuestion{instructions, std::move(elements)});
  }
};

// Writes an owned wire question through the same writers as TextSink.
struct OwnedWriter {
  std::string& w;

  void operator()(const NoulQuestion& q) const {
    const Json* yes = q.criteria && q.criteria->yes ? &*q.criteria->yes : nullptr;
    const Json* no = q.criteria && q.criteria->no ? &*q.criteria->no : nullptr;
    write_noul(w, q.instructions, yes, no);
  }
  void operator()(const ChoiceQuestion& q) const {
    ChoiceOptions options;
    options.reserve(q.criteria.options.size());
    for (const auto& [name, description] : q.criteria.options) {
      options.emplace_back(&name, description ? &*description : nullptr);
    }
    write_choice(w, q.instructions, options);
  }
  void operator()(const ScoreQuestion& q) const {
    std::vector<ScoreElement> levels(q.criteria.size());
    for (std::size_t i = 0; i < q.criteria.size(); ++i) levels[i].value = &q.criteria[i];
    write_score(w, q.instructions, levels);
  }
};

}  // namespace

std::optional<NoulCriteria> NoulCriteria::described(std::optional<Json> yes,
                                                    std::optional<Json> no) {
  if (yes && yes->is_null()) yes.reset();
  if (no && no->is_null()) no.reset();
  if (!yes && !no) return std::nullopt;
  return NoulCriteria{std::move(yes), std::move(no)};
}

std::expected<std::optional<Json>, RequestError> sent(bool text_mode,
                                                      const std::optional<Json>& value) {
  auto s = sent_of(text_mode, value ? &*value : nullptr);
  if (!s) return std::unexpected(std::move(s.error()));
  return copy(s->get());
}

std::expected<std::string, RequestError> written(const Json& value) { return compact(value); }

std::expected<std::string, RequestError> written(const RequestQuestion& question) {
  std::string out;
  out.reserve(128);
  std::visit(OwnedWriter{out}, question);
  return out;
}

std::expected<std::vector<RequestQuestion>, RequestError> wire_questions(
    const question::Question& question, bool text_mode) {
  std::vector<RequestQuestion> out;
  OwnedSink sink{out};
  auto r = emit(question, text_mode, sink);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<Parts, RequestError> parts(const plan::Plan& plan) {
  Parts out;
  const text::Evidence& evidence = plan.evidence();
  out.state.reserve(evidence.is_text() ? evidence.text().size() + 16 : 256);
  evidence.value().serialize(out.state);
  json::write_string(out.model, plan.model().text());
  out.questions.reserve(plan.questions().size() + 4);
  TextSink sink{out.questions, {}};
  sink.scratch.reserve(512);
  for (const question::Question& q : plan.questions()) {
    auto r = emit(q, plan.text_mode(), sink);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return out;
}

namespace detail {

void append_name(std::string& out, std::uint64_t n) {
  char buf[24];
  buf[0] = '"';
  buf[1] = 'q';
  auto r = std::to_chars(buf + 2, buf + sizeof buf - 2, n + 1);
  *r.ptr++ = '"';
  *r.ptr++ = ':';
  out.append(buf, r.ptr);
}

}  // namespace detail

}  // namespace velquorin::core::adapters::vantoline::request
