// Recorded exchanges: one request body as sent to one backend address, and
// the digest that names it in attempt observations.
#pragma once

#include <string>
#include <string_view>

namespace velquorin::core::recording {

// Holds both parts by reference; they must outlive the exchange.
struct Exchange {
  // The backend's canonical address.
  std::string_view url;
  // The request body exactly as sent.
  std::string_view body;

  // SHA-256 over "vantoline", LF, the address, LF, then the body (no LF after
  // it), streamed without joining the parts; 64 lowercase hexadecimal
  // characters. The first two lines are those of the question key, so both
  // change together with the address.
  std::string digest() const;
};

}  // namespace velquorin::core::recording
