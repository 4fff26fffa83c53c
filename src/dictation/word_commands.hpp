// The bodies of the two commands of the settings page's own-word list:
// proposals from the history, and the import of an exported word list.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "platform/file_dialog.hpp"
#include "records/settings.hpp"
#include "service/runtime.hpp"

namespace palvorin::dictation {

// Hands a one-shot job to the window system's main thread; false when its
// main loop is gone and the job will never run.
using RunOnMain = std::function<bool(std::function<void()>)>;

// Reply of "word_suggestions": the proposals from the history in data_dir as
// a compact JSON array of strings. `copy_settings` copies the current
// settings under their lock; the history is read on the `blocking` pool.
service::Task<std::string> word_suggestions(std::function<records::Settings()> copy_settings,
                                            std::filesystem::path data_dir,
                                            asio::any_io_executor blocking);

struct ImportPorts {
  platform::FileDialog& dialog;  // shown through run_on_main
  RunOnMain run_on_main;
  std::function<std::string()> copy_fixups;  // the current fix-up text, under its lock
  asio::any_io_executor blocking;            // for reading the file
};

// Reply of "import_dragon_words": "null" when no file was chosen, else the
// ImportResult as compact JSON; the error is the text to show.
service::Task<std::expected<std::string, std::string>> import_dragon_words(ImportPorts ports);

// The choice of a file dialog as a local path: a path as it is, a "file:"
// URI with an empty or "localhost" host decoded; nothing for anything else.
std::optional<std::filesystem::path> local_path_of(const platform::PickedFile& file);

}  // namespace palvorin::dictation
