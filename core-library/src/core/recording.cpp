// The exchange digest.
#include "core/recording.h"

#include "core/digest.h"

namespace velquorin::core::recording {

std::string Exchange::digest() const {
  digest::Sha256 h;
  h.update("vantoline\n");
  h.update(url);
  h.update("\n");
  h.update(body);
  return digest::hex(h.finish());
}

}  // namespace velquorin::core::recording
