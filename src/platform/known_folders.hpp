// The user's application-data folders.
//
// local:   $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share
// roaming: $APPDATA, else $XDG_CONFIG_HOME, else ~/.config
// An empty variable counts as unset; nothing is returned when no home folder
// is known either.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/env.hpp"

namespace palvorin::platform {

std::optional<std::filesystem::path> local_app_data(const Env& env);
std::optional<std::filesystem::path> roaming_app_data(const Env& env);

// Creates the XDG base folders that the two fall back to, with every missing
// parent, when they do not exist yet: mode 0700, as the base-directory rules
// ask; an existing folder keeps its mode. Folders named by LOCALAPPDATA or
// APPDATA are left as they are. Failures are ignored: the data folder
// decision copes with a missing folder.
void create_base_folders(const Env& env);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of the user-dirs.dirs file in
// the configuration folder ($XDG_CONFIG_HOME, else ~/.config), else
// ~/Downloads; nothing when that folder does not exist.
std::optional<std::filesystem::path> downloads_folder(const Env& env);

}  // namespace palvorin::platform
