#include "public/results.h"

namespace velquorin::public_::results {

void write_json(core::json::Writer& w, const Usage& u) {
  w.begin_object();
  w.key("input_tokens");
  w.unsigned_integer(u.input_tokens);
  w.key("output_tokens");
  w.unsigned_integer(u.output_tokens);
  w.end_object();
}

}  // namespace velquorin::public_::results
