#include "vaxo_json/key_index.h"

#include <random>

namespace vaxo_json {

const SipKey& SipKey::process() {
  static const SipKey key;
  return key;
}

SipKey::SipKey() {
  std::random_device device;
  k0_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  k1_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

}  // namespace vaxo_json
