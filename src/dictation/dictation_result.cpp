/*
 * Carries one stopped dictation to its end, with blocking work moved to the pool by run_blocking.
 * finish_dictation collects the capture's numbers and the context, and everything after that turns
 * on one Outcome: a Judged reason for having no text, a QueueError, or a Transcribed text.
 * Outcomes without text end in a cue and a notice, while a text goes through deliver, which pastes
 * it and then settles the folder. The phase returns to Idle before any of this is shown, so a new
 * dictation may already run during the paste. What deliver needs from the shared state is
 * therefore copied beforehand.
 */
#include "dictation/dictation_result.hpp"

#include <variant>

#include "audio/segments.hpp"
#include "base/text.hpp"
#include "dictation/paste.hpp"
#include "dictation/queue.hpp"
#include "dictation/recording_queue.hpp"
#include "records/meta.hpp"
#include "service/errors.hpp"
#include "store/record_files.hpp"

namespace palvorin::dictation {

namespace fs = std::filesystem;
using service::ApiErrorKind;

namespace {

// Reasons for having no text that are not errors of the queue. The first three come from judge
// before anything is sent, the last from send after the queue has run.
enum class Judged { TooShort, NoSignal, NothingHeard, NothingUnderstood };

struct Transcribed {
  std::string text;
  std::optional<std::string> original;
  bool had_material = false;
  bool formulate = false;
};

using Outcome = std::variant<Judged, QueueError, Transcribed>;

// Both results of the one blocking step, carried back to the coroutine together.
struct Stopped {
  std::expected<CaptureSummary, std::string> capture;
  std::optional<records::ContextFile> context;
};

// The empty text does no harm, because failure_text looks at the kind alone and words the notice
// itself.
QueueError temporary() {
  return {ApiErrorKind::Temporary, ""};
}

// The order of the tests decides the notice: 0.4 s of pure silence is TooShort, 2 s with peak 0 is
// NoSignal, and 2 s with some peak but 0.1 s voiced is NothingHeard. The limits themselves pass,
// so exactly 0.5 s is long enough.
std::optional<Judged> judge(const CaptureSummary& c) {
  if (c.seconds < 0.5) return Judged::TooShort;
  if (c.peak == 0.0f) return Judged::NoSignal;
  if (c.voiced_seconds < 0.3) return Judged::NothingHeard;
  return std::nullopt;
}

// Hands the recording to the queue by way of its meta file: context, state and end time are
// written first, process_recording gets just the folder, and the text is read back from the same
// file.
service::Task<Outcome> send(core::Core& core, const FinishedRecording& d,
                            std::optional<records::ContextFile> context) {
  auto meta = records::read_meta(d.folder);
  if (!meta) co_return temporary();
  (void)core::mark_processing(core, meta->id);
  meta->context = context;
  meta->state = records::RecordingState::Pending;
  meta->endedAt = core.clock.now_millis();
  (void)records::write_meta(d.folder, *meta);
  const auto outcome = co_await process_recording(core, d.folder, core.clock, nullptr);
  // Stands before the error test, so that a failed run gives up the processing mark as well.
  core::unmark_processing(core, meta->id);
  if (!outcome) co_return outcome.error();
  // Read afresh, since `meta` still holds what was written before the processing.
  const auto done = records::read_meta(d.folder);
  // An unreadable meta, a missing text and a text of white space alone all count as nothing
  // understood.
  if (!done || !done->text || base::trim_white_space(*done->text).empty())
    co_return Judged::NothingUnderstood;
  Transcribed t;
  t.text = *done->text;
  t.original = done->original;
  t.had_material = context && context->material.has_value();
  t.formulate = context && context->formulate;
  co_return t;
}

std::string failure_text(const QueueError& e) {
  switch (e.kind) {
    case ApiErrorKind::Rejected:
      return "Der Server nahm die Aufnahme nicht an. Sie ist gespeichert, siehe Verlauf.";
    case ApiErrorKind::Relogin:
      return std::string(service::kReloginNeeded) + " Die Aufnahme ist gespeichert.";
    default:
      return "Gespeichert. Der Text wird nachgeholt.";
  }
}

// Copied under the lock in the same step that sets the phase to Idle. From then on a new dictation
// may overwrite front_pid.
struct Snapshot {
  records::Settings settings;
  std::optional<std::uint32_t> start_pid;
};

// Order matters here: the history entry comes before the paste, so a failed paste can point to it,
// and the folder is settled last, once the paste's result is known. The references stay valid
// because finish_dictation awaits this call.
service::Task<void> deliver(core::Core& core, const FinishedRecording& d, const Snapshot& s,
                            Transcribed t, ResultPeers& peers) {
  bool in_history = false;
  if (s.settings.history)
    in_history = store::add_history_entry(d.data_dir, t.text, t.original, core.clock.now_millis())
                     .has_value();
  // Filled member by member: braced temporaries inside coroutines are
  // miscompiled by the compiler in use.
  PasteRequest request;
  request.text = t.text;
  request.start_pid = s.start_pid;
  request.ended_by_pause = d.ended_by_pause;
  request.rewritten_with_material = t.original.has_value() && t.had_material;
  const auto pasted = co_await service::run_blocking(
      core.api.blocking(),
      [&peers, &request](service::CancelFlag&) { return peers.paste(request); });
  store::record_review_outcome(d.data_dir, pasted.has_value(), core.clock.now_millis());

  const std::uint64_t no = d.dictation_number;
  if (!pasted) {
    // Only claim the history when the text really went there; the folder
    // stays either way, so the text is not lost.
    peers.show_notice(
        "error",
        in_history ? "Einfügen ging nicht. Der Text steht im Verlauf." : "Einfügen ging nicht.",
        no);
  } else if (pasted->mark == PasteMark::OnClipboard) {
    // The five minutes are kMaxPauseMillis, 300,000 ms. A change there needs a change here.
    const std::string lead = d.ended_by_pause ? "Nach 5 Minuten Pause beendet. " : "";
    peers.show_notice("info",
                      lead + "Text in der Zwischenablage, " + pasted->paste_keys + " fügt ein", no);
  } else if (!t.original && t.formulate) {
    // Formulating was asked for but no original came back, so the text pasted is the one spoken.
    peers.show_notice("info", "Ausformulieren ging gerade nicht. Dein Text steht da, wie gesagt.",
                      no);
  } else if (!t.original) {
    peers.hide_bar();
  } else {
    // The original is kept before the notice appears, so it is there as soon as the bar shows the
    // rewrite.
    peers.keep_original(no, *t.original);
    peers.show_notice("rewrite", t.formulate ? "Ausformuliert" : "Umgeschrieben", no);
  }

  // Tests the history setting and not in_history, so the folder also survives when adding the
  // entry failed. It is deleted whole just when the text was pasted and the history is off.
  // Otherwise archiveDays 0 removes the audio alone.
  if (!pasted || pasted->mark == PasteMark::OnClipboard || s.settings.history) {
    if (s.settings.archiveDays == 0) (void)audio::delete_recording_audio(d.folder);
  } else {
    std::error_code ignored;
    fs::remove_all(d.folder, ignored);
  }
  peers.changed();
}

}  // namespace

std::expected<Pasted, std::string> paste_step(platform::Desktop& desktop, store::Sleeper& sleeper,
                                              const PasteRequest& request,
                                              EarlierClipboard* earlier) {
  // The window in front is asked at the moment of the call, so the keys named fit the window the
  // user would paste into.
  const auto on_clipboard = [&] {
    return Pasted(PasteMark::OnClipboard, paste_chord_label(desktop.foreground_window()));
  };
  if (request.ended_by_pause ||
      dictation::own_window_in_front(desktop, request.start_pid.has_value(), request.start_pid)) {
    if (auto put = dictation::set_clipboard_text(desktop, request.text); !put)
      return std::unexpected(put.error());
    return on_clipboard();
  }
  // The flag says whether the earlier clipboard is put back afterwards. The result has three
  // cases: an error, true for a text left on the clipboard, false for a text pasted.
  const auto keystroke_failed = dictation::paste_text(desktop, sleeper, request.text,
                                                      !request.rewritten_with_material, earlier);
  if (!keystroke_failed) return std::unexpected(keystroke_failed.error());
  if (*keystroke_failed) return on_clipboard();
  return Pasted(PasteMark::Pasted);
}

service::Task<void> late_dictation_notice(core::Core& core, std::string text,
                                          std::function<void(std::string)> show) {
  const bool put = co_await service::run_blocking(
      core.api.blocking(), [&core, &text](service::CancelFlag&) {
        return dictation::set_clipboard_text(core.desktop, text).has_value();
      });
  if (!put) co_return;
  // Asked after the clipboard was written, so a dictation begun in the meantime suppresses the
  // notice. The text stays on the clipboard all the same.
  const bool idle = core.app_state.with(
      [](core::AppState& s) { return s.dictation_phase == core::DictationPhase::Idle; });
  if (idle)
    show("Diktat nachgeholt. Text in der Zwischenablage, " + std::string(kPasteShortcutLabel) +
         " fügt ein");
}

// Takes the recording by value because the coroutine outlives the call that starts it. `core` and
// `peers` are references and must live until it ends.
service::Task<void> finish_dictation(core::Core& core, FinishedRecording d, ResultPeers& peers) {
  // The clipboard to put back is read beside the capture's stop and the
  // upload, not between the service's answer and the paste.
  peers.read_earlier_clipboard();
  auto stopped =
      co_await service::run_blocking(core.api.blocking(), [&peers](service::CancelFlag&) {
        // Braced initialisation runs left to right, so the capture is stopped before the context
        // collector is waited for.
        Stopped s{peers.stop_capture(), peers.join_context()};
        return s;
      });
  // Without a result from the collector, the wish to formulate would be lost, so a minimal context
  // carries it to send.
  if (!stopped.context && d.formulate) {
    records::ContextFile own;
    own.field = d.field_kind;
    own.formulate = true;
    own.tone = d.tone;
    stopped.context = std::move(own);
  }

  // Stays as it is when stopping the capture failed: the recording is then neither judged nor
  // sent, and its folder is kept.
  Outcome outcome = temporary();
  bool remove_folder = false;
  if (stopped.capture) {
    if (const auto judged = judge(*stopped.capture)) {
      outcome = *judged;
      // Set for the reasons found by judge alone. NothingUnderstood comes out of send and keeps
      // its folder.
      remove_folder = true;
    } else {
      outcome = co_await send(core, d, stopped.context);
    }
  }
  if (remove_folder) {
    std::error_code ignored;
    fs::remove_all(d.folder, ignored);
  }

  const Snapshot snapshot = core.app_state.with([](core::AppState& s) {
    s.dictation_phase = core::DictationPhase::Idle;
    return Snapshot{s.current_settings, s.front_pid};
  });

  if (auto* t = std::get_if<Transcribed>(&outcome)) {
    co_await deliver(core, d, snapshot, std::move(*t), peers);
    co_return;
  }
  peers.play_abort_cue();
  const std::uint64_t no = d.dictation_number;
  const auto now = core.clock.now_millis();
  if (auto* e = std::get_if<QueueError>(&outcome)) {
    store::record_review_outcome(d.data_dir, false, now);
    peers.show_notice("error", failure_text(*e), no);
    peers.refresh_features();
    peers.changed();
    co_return;
  }
  // QueueError and Transcribed have returned above, so the variant holds a Judged here and
  // std::get cannot throw.
  switch (std::get<Judged>(outcome)) {
    case Judged::TooShort:
      peers.show_notice("info", "Zu kurz", no);
      break;
    // The one reason shown as an error and recorded as a failed outcome: a peak of exactly zero
    // points to the microphone, not to a silent speaker.
    case Judged::NoSignal:
      store::record_review_outcome(d.data_dir, false, now);
      peers.show_notice("error", "Kein Ton vom Mikrofon. Ist es erlaubt?", no);
      break;
    case Judged::NothingHeard:
      peers.show_notice("info", "Nichts gehört", no);
      break;
    case Judged::NothingUnderstood:
      peers.show_notice("info", "Nichts verstanden", no);
      break;
  }
}

}  // namespace palvorin::dictation
