#include <gtest/gtest.h>

#include "platform/known_folders.hpp"

namespace palvorin::platform {
namespace {

TEST(KnownFolders, OwnVariableThenXdgThenHome) {
  EXPECT_EQ(local_app_data(fixed_env({{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})), "/l");
  EXPECT_EQ(local_app_data(fixed_env({{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}})), "/x");
  EXPECT_EQ(local_app_data(fixed_env({{"HOME", "/h"}})), "/h/.local/share");
  EXPECT_EQ(roaming_app_data(fixed_env({{"APPDATA", "/r"}, {"XDG_CONFIG_HOME", "/c"}})), "/r");
  EXPECT_EQ(roaming_app_data(fixed_env({{"XDG_CONFIG_HOME", "/c"}})), "/c");
  EXPECT_EQ(roaming_app_data(fixed_env({{"HOME", "/h"}})), "/h/.config");
  EXPECT_FALSE(local_app_data(fixed_env({})));
  EXPECT_FALSE(roaming_app_data(fixed_env({{"HOME", ""}})));
}

}  // namespace
}  // namespace palvorin::platform
