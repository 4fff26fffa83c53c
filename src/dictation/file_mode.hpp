// The file mode of the command line: one WAV file through the path of a live
// recording (prepared like the capture prepares it, stored as a recording,
// worked by the queue) to a dictation's text or a meeting's Markdown
// protocol on the standard output.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "dictation/meeting_job.hpp"
#include "platform/env.hpp"
#include "records/context.hpp"

namespace palvorin::dictation {

// The exit codes: the result was printed; the audio was silent or too short,
// or the service failed; the file or the recording could not be read or
// written.
enum FileModeExit : int { kFileModeDone = 0, kFileModeNotSent = 1, kFileModeFileError = 2 };

// The folder of the data folder that holds the file mode's recordings.
inline constexpr char kFileRecordingsName[] = "recordings-datei";

// The signal that is judged, stored and sent, and for a two-channel meeting
// the two channels as they were (microphone, computer sound) for the levels.
struct PreparedAudio {
  std::vector<float> samples;
  std::optional<std::pair<std::vector<float>, std::vector<float>>> channel_pair;
};

// A dictation's channels averaged and high-passed; a meeting's mixed, the
// second of exactly two channels taken as the computer's sound.
PreparedAudio prepare_file_audio(std::vector<std::vector<float>> channels, bool meeting);

// Shorter than 0.5 s, or fewer than three 0.1 s frames at -42 dB or more.
bool silent_or_too_short(const std::vector<float>& samples);

// The text-field context the test variables give a dictation; none without
// PALVORIN_TEST_FIELD.
std::optional<records::ContextFile> context_from_env(const platform::Env& env, const std::string& tone_setting);

// Pastes a text into the focused application and puts the clipboard back.
using PasteText = std::function<void(const std::string& text)>;

// Where the file mode writes, and the peers it works with.
struct FileModeIo {
  std::ostream& out;
  std::ostream& err;
  PasteText paste;  // none: this build cannot paste
  const MeetingTranscripts& meetings;
};

int run_file_mode(const std::string& path, bool meeting, bool paste, const platform::Env& env,
                  const FileModeIo& io);

}  // namespace palvorin::dictation
