/*
 * Flattens a row's failure into one engine error by visiting its four kinds, moving out the error
 * each carries.
 */
#include "engine/pipeline.h"

namespace velquorin::engine::pipeline {

error::Error failed_error(Failed<error::Error> failed) {
  using F = Failed<error::Error>;
  struct Visit {
    [[nodiscard]] error::Error operator()(F::Miss& m) const { return std::move(m.value); }
    // A Pack failure holds only the packer's refusal, so an engine error is built from it.
    [[nodiscard]] error::Error operator()(F::Pack& p) const { return error::packed(p.refusal); }
    [[nodiscard]] error::Error operator()(F::Request& r) const { return std::move(r.error); }
    [[nodiscard]] error::Error operator()(F::Run& r) const { return std::move(r.error); }
  };
  return std::visit(Visit{}, failed.value);
}

}  // namespace velquorin::engine::pipeline
