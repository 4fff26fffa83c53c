/*
 * Checks how the data, config and downloads folders are found from an environment passed in as a
 * fixed map, so the real one plays no part. The first two are pure lookups on made-up paths, while
 * the downloads folder also depends on a user-dirs file and on directories that exist, which the
 * test creates in a temporary directory.
 */
#include <gtest/gtest.h>

#include "platform/known_folders.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::platform {
namespace {

TEST(KnownFolders, OwnVariableThenXdgThenHome) {
  EXPECT_EQ(
      local_app_data(fixed_env({{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
      "/l");
  // A variable that is set but empty counts as unset, so the search goes on to the next one.
  EXPECT_EQ(local_app_data(fixed_env({{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}})), "/x");
  EXPECT_EQ(local_app_data(fixed_env({{"HOME", "/h"}})), "/h/.local/share");
  EXPECT_EQ(roaming_app_data(fixed_env({{"APPDATA", "/r"}, {"XDG_CONFIG_HOME", "/c"}})), "/r");
  EXPECT_EQ(roaming_app_data(fixed_env({{"XDG_CONFIG_HOME", "/c"}})), "/c");
  EXPECT_EQ(roaming_app_data(fixed_env({{"HOME", "/h"}})), "/h/.config");
  EXPECT_FALSE(local_app_data(fixed_env({})));
  EXPECT_FALSE(roaming_app_data(fixed_env({{"HOME", ""}})));
}

TEST(KnownFolders, DownloadsFromTheUserDirsFileElseHomeAndOnlyWhenItExists) {
  testing::TempDir dir;
  const auto home = dir.path() / "h";
  const auto config = dir.path() / "c";
  std::filesystem::create_directories(home / "Downloads");
  std::filesystem::create_directories(home / "Heruntergeladen");
  std::filesystem::create_directories(config);
  const Env env = fixed_env({{"HOME", home.string()}, {"XDG_CONFIG_HOME", config.string()}});
  EXPECT_EQ(downloads_folder(env), home / "Downloads");
  palvorin::testing::write_all(
      config / "user-dirs.dirs",
      "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n");
  EXPECT_EQ(downloads_folder(env), home / "Heruntergeladen");
  palvorin::testing::write_all(config / "user-dirs.dirs",
                               "XDG_DOWNLOAD_DIR=\"" + (dir.path() / "weg").string() + "\"\n");
  // The file names a folder that does not exist. The result is then empty, without falling back to
  // the Downloads folder in the home directory, which does exist here.
  EXPECT_FALSE(downloads_folder(env));
  EXPECT_FALSE(downloads_folder(fixed_env({})));
}

}  // namespace
}  // namespace palvorin::platform
