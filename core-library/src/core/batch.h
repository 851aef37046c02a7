// The batch setting that question files, question sets, settings and call
// options carry under `batch`, and quoted plans: questions that carry their
// record inside their own text so that many records can share one request
// state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "engine/error.h"

namespace velquorin::core::batch {

// "max", or a whole number of records from 1 up. A plain value.
class Setting {
 public:
  static Setting max() noexcept { return Setting(0); }
  // Nothing for 0.
  static std::optional<Setting> of_count(std::uint64_t count) noexcept;
  // The string "max" exactly, or a JSON integer of at least 1; nothing for
  // every other value (floats such as 2.0 or 1e3 included).
  static std::optional<Setting> of_json(const json::Json& value);

  bool is_max() const noexcept { return count_ == 0; }
  // The number of records; only when !is_max().
  std::uint64_t count() const noexcept { return count_; }
  friend bool operator==(const Setting&, const Setting&) = default;

 private:
  explicit Setting(std::uint64_t count) noexcept : count_(count) {}
  // 0 stands for max.
  std::uint64_t count_;
};

// The string "max" or the number.
void write_json(json::Writer& w, const Setting& s);

enum class BatchErrorKind : std::uint8_t {
  // A quoted record is larger than the backend profile lets one request carry.
  ProfileLimit,
  JsonBesideContext,
  // The shared context cannot fit one request by itself.
  ContextOverLimit,
  QuotingFailed,
};

struct BatchError {
  BatchErrorKind kind;
  // ProfileLimit: the profile's name.
  std::string profile = {};
  // ProfileLimit, ContextOverLimit: the limit, what was found, which limit.
  std::uint64_t limit = 0;
  std::uint64_t found = 0;
  engine::error::ProfileLimitKind which = engine::error::ProfileLimitKind::EvidenceBytes;

  std::string message() const;
  friend bool operator==(const BatchError&, const BatchError&) = default;
};

}  // namespace velquorin::core::batch
