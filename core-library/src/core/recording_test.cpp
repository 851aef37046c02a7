/*
 * Checks that Exchange::digest matches fixed SHA-256 hex strings. Two addresses with the same body
 * must give different digests, and an empty address with an empty body still hashes the fixed
 * prefix.
 */
#include "core/recording.h"

#include <gtest/gtest.h>

#include <string_view>

namespace velquorin::core::recording {
namespace {

// Expected digests computed with Python's hashlib over "vantoline\n" + url +
// "\n" + body.
TEST(Recording, ExchangeDigestNamesAddressAndBody) {
  struct Case {
    std::string_view url, body, sha256;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/vantoline", R"({"model":"m"})",
       "bda3c3fe51f1d38afec5adf1c2d434c6ee00840f9c8f952281cf6ad7ac9cb154"},
      {"http://127.0.0.1:8080/vantoline", R"({"model":"m"})",
       "dd8749f0bceca019e8100b4fb5d7b8ecdc94dd7047c7d310f623d02de7814396"},
      {"", "", "910d016bd8458c1fdcd13a958730de037d7a46b226030d7fb4f54bb8b2e1d4c5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The digest must match in full: 64 lowercase hex characters.
    EXPECT_EQ((Exchange{c.url, c.body}.digest()), c.sha256);
  }
}

}  // namespace
}  // namespace velquorin::core::recording
