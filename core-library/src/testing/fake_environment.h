// Points config::variable at a fixed map of environment variables for the
// life of one test, so tests never change the process environment (which
// other threads may be reading).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/config.h"

namespace velquorin::test {

// Variable names to raw values.
using Variables = std::map<std::string, std::string>;

class FakeEnvironment {
 public:
  explicit FakeEnvironment(Variables values = {})
      : values_(std::make_shared<std::map<std::string, std::string>>(std::move(values))) {
    previous_ = config::replace_environment(
        [values = values_](const std::string& name) -> std::optional<std::string> {
          const auto it = values->find(name);
          if (it == values->end()) return std::nullopt;
          return it->second;
        });
  }
  FakeEnvironment(const FakeEnvironment&) = delete;
  FakeEnvironment& operator=(const FakeEnvironment&) = delete;
  ~FakeEnvironment() { config::replace_environment(std::move(previous_)); }

 private:
  // Read by the installed source; fixed once built.
  std::shared_ptr<const std::map<std::string, std::string>> values_;
  config::EnvironmentSource previous_;
};

}  // namespace velquorin::test
