// Asks, states, keys and the reading of raw answers.
#include "core/pack.h"

#include <utility>

#include "core/adapters/vantoline/request.h"
#include "core/ascii.h"
#include "core/dcheck.h"
#include "core/digest.h"
#include "core/render.h"
#include "core/result.h"

namespace velquorin::core::pack {

namespace vantoline = adapters::vantoline;

namespace {

// Plain text counts its own bytes; JSON evidence the bytes of its compact
// text, which is the state text itself.
std::uint64_t evidence_bytes(const text::Evidence& evidence, const std::string& state) noexcept {
  // Plain text counts its raw bytes, while the state holds it as a quoted JSON string: hello
  // counts 5 bytes, not the 7 of "hello". JSON evidence counts its compact text, which is the
  // state.
  return evidence.is_text() ? evidence.text().size() : state.size();
}

// The question that decodes every wire question of `q`: `q` itself, or for
// a tag question a decide question with the tag's text and no meanings.
question::Question decoder_of(const question::Question& q) {
  // A tag question becomes a Decide with the tag's text and both optional parts empty; every other
  // form decodes its own answer.
  if (const auto* tag = std::get_if<question::Tag>(&q.form())) {
    return question::Decide{tag->text, std::nullopt, std::nullopt};
  }
  return q;
}

// The request writer's failure as this module's.
[[nodiscard]] PackError pack_error_of(const vantoline::request::RequestError& e) noexcept {
  // The switch covers the only request error kind, so control does not reach the unreachable call.
  switch (e.kind()) {
    case vantoline::request::RequestError::Kind::WriterFailed:
      return PackError(PackError::Kind::WriterFailed);
  }
  std::unreachable();
}

}  // namespace

QuestionKey QuestionKey::of(std::string_view url, std::string_view model_json,
                            std::string_view state, std::string_view question) {
  // The parts are passed as a list and hashed one after another without being joined; LF separates
  // them, so the same parts always give the same key.
  return QuestionKey(
      digest::sha256_of({"vantoline\n", url, "\n", model_json, "\n", state, "\n", question}));
}

// The sequence starts with the same parts as QuestionKey::of minus the question, so of(q) gives
// the same key as QuestionKey::of over the same address, model, state and q.
StateKeys::StateKeys(std::string_view url, std::string_view model_json, std::string_view state)
    : keys_({"vantoline\n", url, "\n", model_json, "\n", state, "\n"}) {}

QuestionKey StateKeys::of(std::string_view question) { return QuestionKey(keys_.next(question)); }

std::optional<QuestionKey> QuestionKey::parse(std::string_view text) noexcept {
  // 32 bytes take two hexadecimal characters each.
  if (text.size() != 64) return std::nullopt;
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Keys are written in lower case; any other spelling is not a key.
    const int hi = ascii::hex_value(text[2 * i], ascii::HexCase::LowerOnly);
    const int lo = ascii::hex_value(text[2 * i + 1], ascii::HexCase::LowerOnly);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "a3" gives hi 10 and lo 3, so the byte is 0xa3 (163).
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return QuestionKey(bytes);
}

std::string QuestionKey::hex() const { return digest::hex(bytes_); }

std::shared_ptr<const State> State::make(std::string text, std::uint64_t evidence_bytes) {
  // The digest is computed before text is moved into the State on the next line.
  const QuestionKey::Bytes d = digest::sha256_of({text});
  // Uses new because the constructor is private and make_shared cannot reach it.
  return std::shared_ptr<const State>(new State(std::move(text), d, evidence_bytes));
}

std::string PackError::message() const {
  switch (kind_) {
    case Kind::WriterFailed:
      return "a value could not be written as JSON";
  }
  std::unreachable();
}

std::expected<std::string, PackError> model_json(std::string_view name) {
  // Two extra bytes for the quotation marks; escapes may still grow the string.
  std::string out;
  out.reserve(name.size() + 2);
  json::write_string(out, name);
  return out;
}

std::expected<SharedState, PackError> state(const json::Json& value) {
  auto text = render::json_line(value);
  if (!text) return std::unexpected(PackError(PackError::Kind::WriterFailed));
  // A raw JSON state counts all of its compact text as evidence.
  const std::uint64_t bytes = text->size();
  return State::make(std::move(*text), bytes);
}

std::expected<SharedState, PackError> state(const text::Evidence& evidence) {
  auto text = render::json_line(evidence.value());
  if (!text) return std::unexpected(PackError(PackError::Kind::WriterFailed));
  const std::uint64_t bytes = evidence_bytes(evidence, *text);
  return State::make(std::move(*text), bytes);
}

std::vector<question::Question> decoders(const question::Question& q) {
  // One copy of the decoding question for each wire question; a tag question gets the same decide
  // question once per label.
  return std::vector<question::Question>(vantoline::response::wire_count(q), decoder_of(q));
}

std::expected<std::vector<Ask>, PackError> asks(std::string_view url, const plan::Plan& plan) {
  auto parts = vantoline::request::parts(plan);
  if (!parts) return std::unexpected(pack_error_of(parts.error()));

  // The evidence count is taken before parts->state is moved into the State.
  const std::uint64_t bytes = evidence_bytes(plan.evidence(), parts->state);
  const SharedState shared = State::make(std::move(parts->state), bytes);

  // One shared copy of the plan's questions (and one decide question per
  // tag) and one shared block of wire texts; each ask points into them.
  struct Held {
    std::vector<question::Question> questions;
    std::vector<std::string> texts;
  };
  // The asks point into this block through aliasing pointers, so it lives until the last ask is
  // gone.
  auto held = std::make_shared<Held>();
  held->questions.reserve(plan.questions().size());
  std::vector<std::size_t> decoder;
  decoder.reserve(parts->questions.size());
  for (const question::Question& q : plan.questions()) {
    // A tag's labels share one decoder.
    held->questions.push_back(decoder_of(q));
    // Maps each wire index to its decoding question. For example, a decide question followed by a
    // tag with three labels gives questions [decide, tag's decide] and decoder [0, 1, 1, 1].
    decoder.insert(decoder.end(), vantoline::response::wire_count(q), held->questions.size() - 1);
  }
  held->texts = std::move(parts->questions);

  // The request writer makes one wire text per wire question.
  VQ_DCHECK(decoder.size() == held->texts.size());
  // Keys in wire order on this thread, each next to the question before it.
  StateKeys keys(url, parts->model, shared->text());
  std::vector<Ask> out;
  // Taking the smaller length keeps both indexes in bounds even if the counts differ.
  const std::size_t n = std::min(decoder.size(), held->texts.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& text = held->texts[i];
    // Aliasing constructors share held's count. The questions vector was reserved for every plan
    // question and never grows, so the element addresses stay valid.
    out.push_back(Ask{std::shared_ptr<const question::Question>(held, &held->questions[decoder[i]]),
                      shared, SharedText(held, &text),
                      keys.of(text)});
  }
  return out;
}

std::expected<std::vector<reply::AnswerOutcome>, vantoline::DecodeError> read(
    vantoline::response::Questions questions, std::span<const RawSlot> slots,
    std::string_view model) {
  std::vector<reply::AnswerOutcome> out;
  out.reserve(questions.size());
  // The writer of a JSON string cannot fail.
  const std::string model_text = model_json(model).value_or("\"\"");
  std::size_t next = 0;
  for (const question::Question* q : questions) {
    const std::size_t k = vantoline::response::wire_count(*q);
    // next never passes slots.size(), so the subtraction is the number of slots left and cannot
    // wrap.
    if (slots.size() - next < k) {
      return std::unexpected(
          vantoline::DecodeError::at<vantoline::DecodeError::Kind::MissingAnswer>(slots.size()));
    }
    const std::span<const RawSlot> mine = slots.subspan(next, k);
    next += k;

    std::optional<reply::BackendFailureCause> cause;
    // The first failure cause among this question's slots becomes its outcome, and none of its
    // slots are decoded.
    for (const RawSlot& s : mine) {
      if (const auto* c = std::get_if<reply::BackendFailureCause>(&s)) {
        cause = *c;
        break;
      }
    }
    if (cause) {
      out.emplace_back(*cause);
      continue;
    }

    // This is only an estimate for reserve; if it falls short, the string just grows.
    std::size_t size = model_text.size() + 24;
    // std::get cannot throw here, because a slot holding a cause was handled above.
    for (const RawSlot& s : mine) size += std::get<std::string>(s).size() + 16;
    std::string body;
    body.reserve(size);
    body.append("{\"model\":");
    body.append(model_text);
    body.append(",\"answers\":{");
    for (std::size_t i = 0; i < mine.size(); ++i) {
      if (i > 0) body.push_back(',');
      body.push_back('"');
      // Wire names count from 0 within this question, not from the global slot index, because the
      // body is a one-question reply.
      body.append(vantoline::wire_name(i));
      body.append("\":");
      body.append(std::get<std::string>(mine[i]));
    }
    body.append("}}");
    const question::Question* one[] = {q};
    auto decoded = vantoline::response::decode_questions(one, body);
    if (!decoded) return std::unexpected(decoded.error());
    // With one question decoded, the reply holds exactly one outcome.
    out.push_back(std::move(decoded->outcomes.front()));
  }
  return out;
}

std::expected<std::vector<reply::AnswerOutcome>, vantoline::DecodeError> read(
    std::span<const question::Question> questions, std::span<const RawSlot> slots,
    std::string_view model) {
  // The pointers refer into the caller's span and are used only during this call.
  std::vector<const question::Question*> refs;
  refs.reserve(questions.size());
  for (const question::Question& q : questions) refs.push_back(&q);
  return read(vantoline::response::Questions(refs), slots, model);
}

std::vector<std::optional<Tokens>> shares(std::optional<Tokens> usage, std::size_t n) {
  std::vector<std::optional<Tokens>> out(n);
  // Without usage, or with n = 0, the list is returned as built: n empty entries.
  if (!usage || n == 0) return out;
  for (std::uint64_t i = 0; i < n; ++i) {
    // As the header documents, the shares add up to the total: for example, 10 tokens over 3
    // answers gives 4, 3 and 3.
    out[i] = Tokens{result::share(usage->input_tokens, n, i),
                    result::share(usage->output_tokens, n, i)};
  }
  return out;
}

}  // namespace velquorin::core::pack
