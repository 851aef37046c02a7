// Splitting live replies into raw answer texts.
#include "core/pack/split.h"

namespace velquorin::core::pack::split {

namespace response = adapters::vantoline::response;
using adapters::vantoline::DecodeError;

std::expected<Split, Refused> split(response::Questions questions, std::string_view body) {
  // The raw spans come from the same reading as the records, so the texts
  // kept are exactly the values that were decoded.
  std::vector<response::Span> spans;
  auto read = response::read(body, &spans);
  if (!read) {
    return std::unexpected(
        Refused{DecodeError::unreadable(read.error().line, read.error().column), std::nullopt});
  }
  std::vector<std::size_t> answer_of_wire;
  auto decoded = response::decode_each(questions, *read, &answer_of_wire);
  if (!decoded) return std::unexpected(Refused{std::move(decoded.error()), read->usage});

  Split out{read->usage, std::move(decoded->model), {}};
  out.answers.reserve(questions.size());
  std::size_t wire = 0;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    auto& result = decoded->results[i];
    if (result) {
      const response::Span& s = spans[answer_of_wire[wire]];
      out.answers.emplace_back(std::string(body.substr(s.offset, s.length)));
    } else {
      out.answers.emplace_back(std::unexpected(std::move(result.error())));
    }
    wire += response::wire_count(*questions[i]);
  }
  return out;
}

}  // namespace velquorin::core::pack::split
