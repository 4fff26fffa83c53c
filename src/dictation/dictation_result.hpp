// What happens to one finished dictation: the capture is stopped, the
// recording judged and sent through the queue, the text kept in the history,
// pasted or left on the clipboard, the outcome shown on the bar, and what is
// kept of the recording's folder decided.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/core.hpp"
#include "dictation/paste.hpp"
#include "platform/desktop.hpp"
#include "records/context.hpp"
#include "service/runtime.hpp"
#include "store/clock.hpp"

namespace palvorin::dictation {

// What the capture measured of a dictation.
struct CaptureSummary {
  double seconds = 0;
  double voiced_seconds = 0;
  float peak = 0;
};

struct PasteRequest {
  std::string text;
  std::optional<std::uint32_t> start_pid;  // the application in front at the start
  bool ended_by_pause = false;
  // The rewrite drew on selected text: the clipboard is not put back, so the
  // selection's replacement stays at hand.
  bool rewritten_with_material = false;
};

enum class PasteMark { Pasted, OnClipboard };

inline constexpr std::string_view kPasteShortcutLabel = "Strg+V";

// Where the text went, and for a text left on the clipboard the keys that
// paste it in the window in front.
struct Pasted {
  Pasted(PasteMark m = PasteMark::Pasted, std::string keys = std::string(kPasteShortcutLabel))
      : mark(m), paste_keys(std::move(keys)) {}
  PasteMark mark;
  std::string paste_keys;
};

// Where a finished text goes: only to the clipboard when the dictation ended
// by its pause limit or one of this program's windows is now in front of a
// dictation begun elsewhere; otherwise pasted into the focused window. It
// stays on the clipboard also when the paste keystroke could not be sent or
// the window is a terminal whose paste is not known. The previous clipboard
// comes from `earlier` when given.
std::expected<Pasted, std::string> paste_step(platform::Desktop& desktop, store::Sleeper& sleeper,
                                              const PasteRequest& request,
                                              EarlierClipboard* earlier = nullptr);

// The desktop's side of a finished dictation. The first three block and run
// on the pool for blocking work.
class ResultPeers {
 public:
  virtual ~ResultPeers() = default;
  virtual std::expected<CaptureSummary, std::string> stop_capture() = 0;
  // The context collector's result, when it ran and delivered one.
  virtual std::optional<records::ContextFile> join_context() = 0;
  virtual std::expected<Pasted, std::string> paste(const PasteRequest& request) = 0;
  // Starts reading the clipboard's text ahead of the paste, beside the
  // capture's stop and the upload; returns at once.
  virtual void read_earlier_clipboard() = 0;

  virtual void show_notice(std::string_view kind, std::string text, std::uint64_t dictation_no) = 0;
  virtual void play_abort_cue() = 0;
  virtual void refresh_features() = 0;
  virtual void keep_original(std::uint64_t dictation_no, std::string original) = 0;
  virtual void hide_bar() = 0;
  // The event "changed" to the main window.
  virtual void changed() = 0;
};

struct FinishedRecording {
  std::filesystem::path folder;
  std::filesystem::path data_dir;
  bool formulate = false;
  std::string field_kind = "other";
  std::optional<std::string> tone;
  std::uint64_t dictation_number = 0;
  bool ended_by_pause = false;
};

// A dictation the queue completed later whose text went into no history
// entry: its text is put on the clipboard (on the pool for blocking work) and,
// when that worked and no dictation runs, `show` is given the notice text.
service::Task<void> late_dictation_notice(core::Core& core, std::string text,
                                          std::function<void(std::string)> show);

// Runs with the dictation phase "finishing" and leaves it idle.
service::Task<void> finish_dictation(core::Core& core, FinishedRecording dictation,
                                     ResultPeers& peers);

}  // namespace palvorin::dictation
