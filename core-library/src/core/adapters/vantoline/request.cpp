// Writing plans into ready request texts.
#include "core/adapters/vantoline/request.h"

#include <charconv>

#include "core/render.h"
#include "core/text.h"

namespace velquorin::core::adapters::vantoline::request {

namespace {

using json::Json;

std::expected<std::string, std::string> compact(const Json& v) {
  auto text = render::json_line(v);
  if (!text) return std::unexpected(std::string(kWriterError));
  return std::move(*text);
}

std::optional<Json> value_of(const std::optional<text::Description>& d) {
  if (!d) return std::nullopt;
  return d->value();
}

std::optional<Json> value_of(const std::optional<text::Meaning>& m) {
  if (!m) return std::nullopt;
  return m->value();
}

void write_optional(json::Writer& w, const std::optional<Json>& v) {
  if (v) {
    w.value(*v);
  } else {
    w.null();
  }
}

struct QuestionWriter {
  json::Writer& w;

  void operator()(const NoulQuestion& q) const {
    w.string("noul");
    w.key("instructions");
    w.value(q.instructions);
    if (!q.criteria) return;
    w.key("criteria");
    w.begin_object();
    if (q.criteria->yes) {
      w.key("true");
      w.value(*q.criteria->yes);
    }
    if (q.criteria->no) {
      w.key("false");
      w.value(*q.criteria->no);
    }
    w.end_object();
  }
  void operator()(const ChoiceQuestion& q) const {
    w.string("choice");
    w.key("instructions");
    w.value(q.instructions);
    w.key("criteria");
    w.begin_object();
    for (const auto& [name, description] : q.criteria.options) {
      w.key(name);
      write_optional(w, description);
    }
    w.end_object();
  }
  void operator()(const ScoreQuestion& q) const {
    w.string("score");
    w.key("instructions");
    w.value(q.instructions);
    w.key("criteria");
    w.begin_array();
    for (const Json& level : q.criteria) w.value(level);
    w.end_array();
  }
};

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

}  // namespace

std::optional<NoulCriteria> NoulCriteria::described(std::optional<Json> yes,
                                                    std::optional<Json> no) {
  if (yes && yes->is_null()) yes.reset();
  if (no && no->is_null()) no.reset();
  if (!yes && !no) return std::nullopt;
  return NoulCriteria{std::move(yes), std::move(no)};
}

std::expected<std::optional<Json>, std::string> sent(bool text_mode,
                                                     const std::optional<Json>& value) {
  if (!value || !text_mode) return value;
  const Json& v = *value;
  switch (v.kind()) {
    case Json::Kind::Null:
      return std::nullopt;
    case Json::Kind::String:
      return v;
    case Json::Kind::Object: {
      if (v.as_object().empty()) return std::nullopt;
      const Json* what = v.member("what");
      if (what && what->is_string() && !text::is_blank(what->as_string())) return *what;
      break;
    }
    case Json::Kind::Boolean:
    case Json::Kind::Number:
    case Json::Kind::Array:
      break;
  }
  auto text = compact(v);
  if (!text) return std::unexpected(std::move(text.error()));
  return Json(std::move(*text));
}

std::expected<std::string, std::string> written(const Json& value) { return compact(value); }

std::expected<std::string, std::string> written(const RequestQuestion& question) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("type");
  std::visit(QuestionWriter{w}, question);
  w.end_object();
  if (w.failed()) return std::unexpected(std::string(kWriterError));
  return out;
}

std::expected<std::vector<RequestQuestion>, std::string> wire_questions(
    const question::Question& question, bool text_mode) {
  using Out = std::vector<RequestQuestion>;
  const Json& text = question.text().value();
  return std::visit(
      [&](const auto& q) -> std::expected<Out, std::string> {
        using Q = std::decay_t<decltype(q)>;
        Out out;
        if constexpr (std::is_same_v<Q, question::Decide>) {
          auto yes = sent(text_mode, value_of(q.true_meaning));
          if (!yes) return std::unexpected(std::move(yes.error()));
          auto no = sent(text_mode, value_of(q.false_meaning));
          if (!no) return std::unexpected(std::move(no.error()));
          out.emplace_back(
              NoulQuestion{text, NoulCriteria::described(std::move(*yes), std::move(*no))});
        } else if constexpr (std::is_same_v<Q, question::Choose>) {
          Criteria criteria;
          criteria.options.reserve(q.options.size());
          for (const question::Label& option : q.options) {
            auto description = sent(text_mode, value_of(option.description));
            if (!description) return std::unexpected(std::move(description.error()));
            criteria.options.emplace_back(option.name, std::move(*description));
          }
          out.emplace_back(ChoiceQuestion{text, std::move(criteria)});
        } else if constexpr (std::is_same_v<Q, question::Score>) {
          std::vector<Json> levels;
          levels.reserve(q.levels.size());
          for (const question::Label& level : q.levels) {
            auto description = sent(text_mode, value_of(level.description));
            if (!description) return std::unexpected(std::move(description.error()));
            if (!*description) {
              levels.emplace_back(level.name);
            } else if (description->value().is_null()) {
              levels.emplace_back(json::Object{});
            } else {
              levels.push_back(std::move(**description));
            }
          }
          out.emplace_back(ScoreQuestion{text, std::move(levels)});
        } else {
          static_assert(std::is_same_v<Q, question::Tag>);
          std::vector<std::optional<Json>> descriptions;
          descriptions.reserve(q.labels.size());
          bool sentences = text.is_string();
          for (const question::Label& label : q.labels) {
            auto description = sent(text_mode, value_of(label.description));
            if (!description) return std::unexpected(std::move(description.error()));
            if (*description && !(*description)->is_string()) sentences = false;
            descriptions.push_back(std::move(*description));
          }
          out.reserve(q.labels.size());
          for (std::size_t i = 0; i < q.labels.size(); ++i) {
            const std::string& name = q.labels[i].name;
            Json instructions;
            if (sentences) {
              instructions = Json(label_sentence(text.as_string(), name));
            } else {
              json::Object about;
              about.emplace_back("label", Json(name));
              if (descriptions[i]) about.emplace_back("description", *descriptions[i]);
              instructions = Json(json::Array{text, Json(std::move(about))});
            }
            out.emplace_back(NoulQuestion{
                std::move(instructions),
                NoulCriteria::described(std::move(descriptions[i]), std::nullopt)});
          }
        }
        return out;
      },
      question.form());
}

std::expected<Parts, std::string> parts(const plan::Plan& plan) {
  Parts out;
  out.state.reserve(256);
  plan.evidence().value().serialize(out.state);
  json::write_string(out.model, plan.model().text());
  for (const question::Question& q : plan.questions()) {
    auto wire = wire_questions(q, plan.text_mode());
    if (!wire) return std::unexpected(std::move(wire.error()));
    for (const RequestQuestion& rq : *wire) {
      auto text = written(rq);
      if (!text) return std::unexpected(std::move(text.error()));
      out.questions.push_back(std::move(*text));
    }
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
