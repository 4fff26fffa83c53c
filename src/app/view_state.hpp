// The state the main window renders: one reply with the settings, the
// history, the waiting dictations and the program's fixed facts.
#pragma once

#include <filesystem>
#include <vector>

#include "core/core.hpp"
#include "platform/desktop.hpp"
#include "records/view_state.hpp"

namespace palvorin::app {

// The dictations under `recordings` that wait for the service, newest first:
// every listed recording that is a dictation (or has no kind) and is pending
// (or has no state), with its segments' lengths added up.
std::vector<records::PendingRecording> pending_dictations(const std::filesystem::path& recordings);

// The main window's state. What lives in Core is copied under its locks
// (the main lock, then the hotkey problem's); the files of the data folder
// `data` are read after both are released, so that the shortcut and the bar
// never wait for the disk. `autostart` is what the start-at-login service
// answered just before.
records::ViewState read_view_state(core::Core& core, const std::filesystem::path& data,
                                   const platform::KeyLayout& layout, bool autostart);

}  // namespace palvorin::app
