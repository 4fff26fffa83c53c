// The file mode of the command line: one WAV file through the path of a live
// recording (prepared like the capture prepares it, stored as a recording,
// worked by the queue) to a dictation's text or a meeting's Markdown
// protocol on the standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "audio/meeting_mix.hpp"
#include "audio/resample.hpp"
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

// Prepares the file's 16 kHz channels a block at a time, so that memory does
// not grow with the file: a dictation's channels averaged and high-passed; a
// meeting's mixed in quarter seconds, as a live meeting's are, the second of
// exactly two channels taken as the computer's sound.
class FilePreparer {
 public:
  FilePreparer(bool meeting, std::size_t channels);
  // The prepared samples of the next block of every channel (for a meeting
  // what fills whole quarter seconds; the rest waits), with the block's
  // channel pair.
  PreparedAudio push(std::vector<std::vector<float>> channels);
  // The prepared samples still waiting.
  PreparedAudio finish();

 private:
  std::vector<float> mix(std::size_t count);
  bool meeting_;
  std::size_t channels_;
  audio::HighPass80 high_pass_;
  audio::MeetingMixer mixer_;
  std::vector<float> mic_, computer_;  // a meeting's samples waiting for a whole quarter second
};

// All of it at once: the blocks' results joined.
PreparedAudio prepare_file_audio(std::vector<std::vector<float>> channels, bool meeting);

// The silence test over a signal given a block at a time: shorter than 0.5 s,
// or fewer than three 0.1 s frames at -42 dB or more (a short last frame
// counts as a frame).
class VoiceCheck {
 public:
  void push(std::span<const float> samples);
  // Long and voiced enough already: nothing that follows can change it.
  bool passed() const;
  // After the last block.
  bool silent_or_too_short() const;

 private:
  std::uint64_t samples_ = 0;
  double frame_energy_ = 0;
  std::size_t frame_samples_ = 0;
  std::size_t voiced_frames_ = 0;
};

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
