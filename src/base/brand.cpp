#include "base/brand.hpp"

#ifndef PALVORIN_UPDATE_PUBKEY
#error "PALVORIN_UPDATE_PUBKEY must hold the update signatures' public key"
#endif

namespace palvorin::base {

std::string_view update_public_key() {
  return PALVORIN_UPDATE_PUBKEY;
}

}  // namespace palvorin::base
