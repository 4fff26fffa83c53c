// Only the update key lives in this file: a test copy of the program links
// a key of its own in its place.
#include "base/brand.hpp"

#ifndef PALVORIN_UPDATE_PUBKEY
#error "PALVORIN_UPDATE_PUBKEY must hold the update signatures' public key"
#endif

namespace palvorin::base {

std::string_view update_public_key() {
  return PALVORIN_UPDATE_PUBKEY;
}

}  // namespace palvorin::base
