// A scriptable Arrow producer for the tests (GoogleTest and the probe
// module): text columns, frames and streams built in memory of its own, with
// failures on request and a log of every release callback it receives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "arrow/abi.h"

namespace velquorin::test::arrow {

using Texts = std::vector<std::optional<std::string>>;

// The release callbacks one producer received, in order: "array N" (the
// Nth array it made, from 0), "schema", "stream".
class ReleaseLog {
 public:
  void add(std::string call);
  std::vector<std::string> calls() const;
  std::size_t count() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;  // guarded by mutex_
};

// Producers that break the rules on purpose, to show that the reader
// refuses them without a fault.
enum class Hostile {
  None,
  UnmappedValues,     // the values pointer names a page no process maps
  OffsetsPastValues,  // the last offset reaches past the values, into an unmapped page
  FormatBeforeGuard,  // the format string ends right before a PROT_NONE page
};

// What a made structure holds besides its rows.
struct Made {
  std::shared_ptr<ReleaseLog> log;
  // How long each release callback sleeps before it returns.
  std::chrono::milliseconds release_sleep{0};
  // Called as each release callback begins, on the releasing thread.
  std::function<void()> on_release{};
  Hostile hostile = Hostile::None;
};

// A column schema of `format` ("u" unless told), or, when `column` is set,
// a frame schema "+s" with that one child column.
ArrowSchema make_schema(const Made& made, const std::string& format = "u",
                        std::optional<std::string> column = std::nullopt);

// A "u" array of `rows` (a validity bitmap when a row is null), or a struct
// array with it as its one child when `frame` holds. Its log label is
// "array <label>".
ArrowArray make_array(const Made& made, const Texts& rows, int label, bool frame = false);

struct StreamScript {
  std::vector<Texts> batches;
  std::optional<std::string> column;  // set: a frame stream of that column
  enum class Fail {
    None,
    Schema,              // get_schema returns an error
    SchemaLeftReleased,  // get_schema returns 0 without filling the schema
    NoGetSchema,         // the callback is null
    Next,                // get_next fails at call `fail_at` (from 0)
    NoGetNext,
  };
  Fail fail = Fail::None;
  int fail_at = 0;
  enum class Text { Given, Null, NotUtf8, NoCallback };
  Text text = Text::Given;
  std::string error = "the producer failed";
};

// A stream over the scripted batches; each batch is "array <index>".
ArrowArrayStream make_stream(const Made& made, StreamScript script);

}  // namespace velquorin::test::arrow
