// Splitting live replies into raw answer texts.
#include "core/pack/split.h"

namespace velquorin::core::pack::split {

namespace response = adapters::vantoline::response;

std::expected<Split, Refused> split(response::Questions questions, std::string_view body) {
  // The spans come from the same reading that checked the answers, so the
  // texts kept are exactly the values that decoded. The decoded answers are
  // not kept: they are decoded again from the raw texts when read back.
  auto checked = response::check(questions, body);
  if (!checked) {
    return std::expected<Split, Refused>(std::unexpect, std::move(checked.error().error),
                                         checked.error().usage);
  }
  Split out{checked->usage, std::move(checked->model), {}};
  out.answers.reserve(checked->answers.size());
  for (auto& a : checked->answers) {
    if (a) {
      out.answers.emplace_back(std::string(body.substr(a->offset, a->length)));
    } else {
      out.answers.emplace_back(std::unexpected(std::move(a.error())));
    }
  }
  return out;
}

}  // namespace velquorin::core::pack::split
