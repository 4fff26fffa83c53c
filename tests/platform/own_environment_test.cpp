#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.hpp"

namespace palvorin::platform {
namespace {

// Each variable is set only where the user's environment leaves it unset, and
// only the ones set here are named, so that programs started later get the
// user's environment back.
TEST(OwnEnvironment, SetsWhatTheUserLeftUnsetAndNamesOnlyThat) {
  ::unsetenv("MESA_SHADER_CACHE_DISABLE");
  ::setenv("GTK_OVERLAY_SCROLLING", "1", 1);
  EXPECT_EQ(set_own_environment(), std::vector<std::string>{"MESA_SHADER_CACHE_DISABLE"});
  EXPECT_STREQ(std::getenv("MESA_SHADER_CACHE_DISABLE"), "true");
  EXPECT_STREQ(std::getenv("GTK_OVERLAY_SCROLLING"), "1");

  ::unsetenv("GTK_OVERLAY_SCROLLING");
  EXPECT_EQ(set_own_environment(), std::vector<std::string>{"GTK_OVERLAY_SCROLLING"});
  EXPECT_STREQ(std::getenv("GTK_OVERLAY_SCROLLING"), "0");

  ::unsetenv("MESA_SHADER_CACHE_DISABLE");
  ::unsetenv("GTK_OVERLAY_SCROLLING");
}

}  // namespace
}  // namespace palvorin::platform
