// The request side of the "vantoline" protocol, in two stages so that no
// body is serialised twice: `parts` writes a plan once into ready texts (the
// state, the model and one text per wire question), and `join` glues ready
// texts into a body by copying bytes. Because every piece is fixed before
// packing, a body's exact length is known before it exists (body_length).
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/adapters/vantoline.h"
#include "core/error_shape.h"
#include "core/json.h"
#include "core/plan.h"

namespace velquorin::core::adapters::vantoline::request {

// What yes and what no mean on the wire; never both absent.
struct NoulCriteria {
  std::optional<json::Json> yes;
  std::optional<json::Json> no;

  // A JSON null counts as nothing on either side; nothing when both sides
  // are nothing.
  static std::optional<NoulCriteria> described(std::optional<json::Json> yes,
                                               std::optional<json::Json> no);
  friend bool operator==(const NoulCriteria&, const NoulCriteria&) = default;
};

// The options of a choice, in option order, each with its description as
// sent (written as null when absent). Option names are unique.
struct Criteria {
  std::vector<std::pair<std::string, std::optional<json::Json>>> options;
  friend bool operator==(const Criteria&, const Criteria&) = default;
};

// One wire question. Written as an object with "type", "instructions" and
// "criteria" in that order.
struct NoulQuestion {
  json::Json instructions;
  // Left out of the text when absent.
  std::optional<NoulCriteria> criteria;
  friend bool operator==(const NoulQuestion&, const NoulQuestion&) = default;
};
struct ChoiceQuestion {
  json::Json instructions;
  Criteria criteria;
  friend bool operator==(const ChoiceQuestion&, const ChoiceQuestion&) = default;
};
struct ScoreQuestion {
  json::Json instructions;
  // One element per level, lowest first.
  std::vector<json::Json> criteria;
  friend bool operator==(const ScoreQuestion&, const ScoreQuestion&) = default;
};
using RequestQuestion = std::variant<NoulQuestion, ChoiceQuestion, ScoreQuestion>;

// The ready texts of one plan: the state (the evidence as compact JSON), the
// model (its name as a JSON string) and one text per wire question in wire
// order (a tag question gives one per label, in label order).
struct Parts {
  std::string state;
  std::string model;
  std::vector<std::string> questions;
};

// Why a plan, a value or a wire question could not be written. Its one kind
// is an internal fault: the compact writer never fails on a Json value or a
// string, so callers report it as a fault of the system, not of the caller.
class [[nodiscard]] RequestError {
 public:
  enum class Kind : std::uint8_t {
    // The JSON writer reported an error.
    WriterFailed,
  };

  explicit RequestError(Kind kind) noexcept : kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  // "a value could not be written as JSON".
  std::string message() const;

  friend bool operator==(const RequestError&, const RequestError&) = default;

 private:
  Kind kind_;
};
static_assert(error_shape::ModuleError<RequestError>);

// What goes on the wire for a meaning or description. With `text_mode` off
// the value is unchanged. With it on every value that is sent is a JSON
// string: null and {} are not sent; an object whose first "what" member is a
// non-blank string is sent as that string; any other object, list, boolean
// or number as the string of its compact text.
[[nodiscard]] std::expected<std::optional<json::Json>, RequestError> sent(
    bool text_mode, const std::optional<json::Json>& value);

// The compact text of a value or of a wire question; WriterFailed when the
// writer fails.
[[nodiscard]] std::expected<std::string, RequestError> written(const json::Json& value);
[[nodiscard]] std::expected<std::string, RequestError> written(const RequestQuestion& question);

// The wire questions of one question, in wire order, for `text_mode`.
[[nodiscard]] std::expected<std::vector<RequestQuestion>, RequestError> wire_questions(
    const question::Question& question, bool text_mode);

// Writes a plan once into its ready texts, or fails as a whole (no partial
// parts).
[[nodiscard]] std::expected<Parts, RequestError> parts(const plan::Plan& plan);

// The byte length of a body with no questions, for a state of
// `state_bytes` and a model of `model_bytes`: the fixed frame is
// {"state":,"model":,"questions":{}}, 34 bytes.
constexpr std::uint64_t empty_body_length(std::uint64_t state_bytes,
                                          std::uint64_t model_bytes) noexcept {
  return state_bytes + model_bytes + 34;
}

// The length of a body of `length` bytes after adding a question of
// `question_bytes` at zero-based position `n`: its name "q<n+1>" in quotes,
// a colon, the text, and a comma before every question but the first.
constexpr std::uint64_t grown_body_length(std::uint64_t length, std::uint64_t n,
                                          std::uint64_t question_bytes) noexcept {
  std::uint64_t digits = 1;
  for (std::uint64_t v = n + 1; v >= 10; v /= 10) ++digits;
  return length + digits + 4 + question_bytes + (n > 0 ? 1 : 0);
}

// The byte length of the body that join gives for a state of `state_bytes`,
// a model of `model_bytes` and questions of the given lengths.
std::uint64_t body_length(std::uint64_t state_bytes, std::uint64_t model_bytes,
                          std::ranges::input_range auto&& question_bytes) {
  std::uint64_t n = 0;
  std::uint64_t total = empty_body_length(state_bytes, model_bytes);
  for (std::uint64_t q : question_bytes) total = grown_body_length(total, n++, q);
  return total;
}

namespace detail {
// Appends `"q<n+1>":` for the zero-based position n.
void append_name(std::string& out, std::uint64_t n);
}  // namespace detail

// The body {"state":S,"model":M,"questions":{"q1":Q1,...}} built by copying
// the texts; nothing is parsed or re-serialised. `text_of` maps each element
// of `questions` to its wire question text (the identity for texts; the
// packer passes shared texts, the sender asks). Cannot fail.
template <std::ranges::input_range R, class Proj = std::identity>
std::string join(std::string_view state, std::string_view model, R&& questions,
                 Proj text_of = {}) {
  std::string out;
  if constexpr (std::ranges::forward_range<R>) {
    // The exact size, so the copy never reallocates.
    out.reserve(body_length(state.size(), model.size(),
                            questions | std::views::transform([&](auto&& q) {
                              return std::string_view(std::invoke(text_of, q)).size();
                            })));
  } else {
    out.reserve(state.size() + model.size() + 64);
  }
  out.append("{\"state\":");
  out.append(state);
  out.append(",\"model\":");
  out.append(model);
  out.append(",\"questions\":{");
  std::uint64_t n = 0;
  for (auto&& q : questions) {
    if (n > 0) out.push_back(',');
    detail::append_name(out, n);
    out.append(std::string_view(std::invoke(text_of, q)));
    ++n;
  }
  out.append("}}");
  return out;
}

}  // namespace velquorin::core::adapters::vantoline::request
