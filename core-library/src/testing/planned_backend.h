// A test suite base for engine runs against one fake backend per suite:
// engines that post to an address path of the test's own (gates are keyed
// by address and never removed), and what the fake received. Header-only;
// it names the engine layer, so it compiles only in engine tests and above.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/backend.h"
#include "core/backend_profile.h"
#include "core/json.h"
#include "engine/facade.h"
#include "engine/process.h"
#include "testing/fake_backend.h"

namespace velquorin::test {

class PlannedBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = FakeBackend::start();
    if (started) fake_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fake_, nullptr) << "the fake backend did not start";
    ASSERT_TRUE(fake_->reset().has_value());
  }

  // Settings that post to `path` at the fake, without retries, with the key
  // "sk-test" unless `key` reads another.
  static engine::facade::Settings settings(
      std::string_view path, engine::facade::Storage storage = {},
      std::shared_ptr<const engine::facade::KeySource> key = nullptr,
      std::optional<core::backend_profile::BackendProfile> profile = std::nullopt) {
    if (!key) {
      key = std::make_shared<const engine::facade::KeySource>(
          []() -> std::expected<std::string, engine::error::Error> {
            return std::string("sk-test");
          });
    }
    return engine::facade::Settings{
        .profile = std::move(profile),
        .send_budget = {},
        .backend = core::backend::Backend::resolve(fake_->origin() + std::string(path),
                                                   std::nullopt, "zil-1.13.0")
                       .value(),
        .storage = std::move(storage),
        .count_cache_answers = true,
        .usage_folder = {},
        .timeout = std::chrono::seconds(10),
        .backoff_base = std::chrono::milliseconds(1),
        .key_source = std::move(key),
        .max_retries = 0,
        .rate = 0,
        .throttle = std::nullopt};
  }

  static std::shared_ptr<const engine::facade::Engine> engine(engine::facade::Settings s) {
    return engine::facade::Engine::built_with_roots(std::move(s), engine::process::current(),
                                                    std::nullopt)
        .value();
  }

  static std::shared_ptr<const engine::facade::Engine> engine(
      std::string_view path, engine::facade::Storage storage = {},
      std::optional<core::backend_profile::BackendProfile> profile = std::nullopt) {
    return engine(settings(path, std::move(storage), nullptr, std::move(profile)));
  }

  static core::backend_profile::BackendProfile profile(
      std::optional<std::uint64_t> max_questions, std::optional<std::uint64_t> max_options) {
    return core::backend_profile::BackendProfile{
        core::backend_profile::ProfileName::make("tight").value(), std::nullopt, std::nullopt,
        max_questions, max_options};
  }

  // Every request the fake received since the test began.
  static core::json::Array requests() {
    auto log = fake_->log();
    if (!log) return {};
    return log->member("requests")->as_array();
  }

  // The wire questions of each request received, in arrival order.
  static std::vector<std::size_t> questions_per_request() {
    std::vector<std::size_t> out;
    for (const core::json::Json& r : requests()) {
      auto body = core::json::Json::parse(r.member("body")->as_string()).value();
      out.push_back(body.member("questions")->as_object().size());
    }
    return out;
  }

  static inline FakeBackend* fake_ = nullptr;
};

}  // namespace velquorin::test
