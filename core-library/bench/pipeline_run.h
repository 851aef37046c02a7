// Whole pipeline runs for the benchmarks: an asker whose records share one
// request state (quoted plans without a context), a host that makes its
// records as they are asked for and drops every row, and an engine that
// posts to the loopback responder's answering path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pack.h"
#include "core/question.h"
#include "engine/error.h"
#include "engine/facade.h"
#include "engine/pipeline.h"
#include "engine/pipeline/receipt.h"

namespace velquorin::bench {

// The short text of record `i`, made on demand.
std::string record_text(std::size_t i);

// Asks one decide question about each record, quoting the record inside the
// question so that every record shares one request state (requests then
// carry hundreds of questions); a row is the decoded receipt.
class QuotedAsker {
 public:
  using Input = std::size_t;
  using Row = engine::pipeline::receipt::Receipt;
  using Miss = engine::error::Error;

  explicit QuotedAsker(const core::backend::Backend& backend);

  std::expected<std::vector<core::pack::Ask>, Miss> asks(std::size_t record);
  std::expected<Row, Miss> row(std::size_t record, std::vector<engine::pipeline::Answered> answers);
  std::size_t record(std::size_t record) const noexcept { return record; }

 private:
  const core::backend::Backend& backend_;
  std::vector<core::question::Question> questions_;
};

// Records 0 .. count - 1, each made when the run asks for it; rows are
// counted and dropped.
class LazyHost {
 public:
  using Port = engine::pipeline::Port<std::size_t, engine::error::Error>;
  using Result = engine::pipeline::RowResult<QuotedAsker>;

  LazyHost(Port port, std::size_t count, std::size_t& rows, std::size_t& failed)
      : port_(std::move(port)), count_(count), rows_(rows), failed_(failed) {}

  bool ask(std::size_t room);
  bool row(std::size_t number, Result result);

 private:
  Port port_;
  std::size_t count_;
  std::size_t next_ = 0;
  std::size_t& rows_;
  std::size_t& failed_;
};

// An engine posting to the loopback responder's answering path at the
// default width, with its answers in `folder` (none: no store) read back
// when `cache`, else only written.
std::shared_ptr<const engine::facade::Engine> loopback_engine(
    const std::optional<std::filesystem::path>& folder, bool cache);

struct RunCount {
  std::size_t rows = 0;
  std::size_t failed = 0;
  std::optional<engine::error::Error> error;
};

// Asks `count` records through Engine::ask_all.
RunCount run_records(const engine::facade::Engine& engine, std::size_t count);

}  // namespace velquorin::bench
