// The update key of `palvorin_test_key`: linked into that copy of the
// program ahead of the base library, whose file with the built-in key is
// then left out.
#include "app/test_update_key.hpp"
#include "base/brand.hpp"

namespace palvorin::base {

std::string_view update_public_key() {
  return testing::kTestUpdatePublicKey;
}

}  // namespace palvorin::base
