// The exchange digest.
#include "core/recording.h"

#include "core/digest.h"

namespace velquorin::core::recording {

std::string Exchange::digest() const {
  return digest::hex(digest::sha256_of({"vantoline\n", url, "\n", body}));
}

}  // namespace velquorin::core::recording
