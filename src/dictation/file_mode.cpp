/*
 * Takes one WAV file through two block-wise passes: the first only measures whether there is
 * enough voice, the second writes the prepared signal into a new recording folder. Both passes use
 * the same conversion and preparation, so what is judged is also what gets stored. The queue then
 * works on that folder, which needs the meta written and the part file closed beforehand. Its
 * result is read back from the folder and printed, with side notes going to the error stream.
 */
#include "dictation/file_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ostream>
#include <span>

#include "audio/file_handle.hpp"
#include "audio/meeting_mix.hpp"
#include "audio/resample.hpp"
#include "audio/segments.hpp"
#include "audio/wav.hpp"
#include "base/text.hpp"
#include "dictation/context_rules.hpp"
#include "dictation/queue.hpp"
#include "records/json.hpp"
#include "records/meta.hpp"
#include "service/api.hpp"
#include "service/features.hpp"
#include "service/runtime.hpp"
#include "service/server.hpp"
#include "service/text_cleanup.hpp"
#include "store/clock.hpp"
#include "store/data_folder.hpp"
#include "store/io_error.hpp"
#include "store/record_files.hpp"
#include "store/secret_store.hpp"
#include "store/settings.hpp"

namespace palvorin::dictation {

namespace {

namespace fs = std::filesystem;

constexpr double kSampleRate = 16000;
constexpr double kShortestSeconds = 0.5;
// At 16 kHz this is 0.1 s; the 0.5 s minimum is 8000 samples, or five such frames.
constexpr std::size_t kFrameSamples = 1600;
// Mean power relative to a sample value of 1: -42 dB is a mean square of about 0.000063, an RMS of
// about 0.008.
constexpr double kVoicedDb = -42;
constexpr std::size_t kVoicedFramesNeeded = 3;  // 0.3 s

constexpr char kNotSent[] = "stille oder zu kurz, nicht gesendet";

// The file mode's recording as the queue will find it.
records::Meta file_meta(const std::string& id, bool meeting, const records::Settings& settings,
                        std::optional<records::ContextFile> context, std::string node) {
  records::Meta meta;
  meta.id = id;
  meta.kind = meeting ? records::RecordingKind::Meeting : records::RecordingKind::Dictation;
  meta.state = records::RecordingState::Pending;
  // Both times are the moment of the import, so their difference says nothing about the length of
  // the audio.
  meta.createdAt = store::now_millis();
  meta.endedAt = store::now_millis();
  meta.language = settings.language;
  meta.smooth = settings.smooth;
  meta.words = service::pick_vocabulary_hints(service::parse_fixups(settings.fixups));
  meta.domains = settings.domains;
  meta.context = std::move(context);
  meta.node = std::move(node);
  return meta;
}

// Frames read from the file per block: memory stays the same for any length.
constexpr std::size_t kBlockFrames = 16384;
// A meeting is mixed in the quarter seconds a live meeting's recording
// thread mixes.
constexpr std::size_t kMixSamples = 4000;

// The input file, read a block at a time.
struct WavInput {
  audio::FileHandle file;
  std::uint64_t size = 0;
  // The returned function copies only the descriptor, so this WavInput must stay alive while it is
  // used. It reads at explicit offsets and never moves the file position, which lets the header
  // parse and both passes share one descriptor. Fewer bytes than asked for mean the end of the
  // file, not an error.
  audio::ReadAt reader() const {
    return [fd = file.get()](std::uint64_t offset,
                             std::size_t count) -> std::expected<std::vector<std::uint8_t>, int> {
      std::vector<std::uint8_t> bytes(count);
      std::size_t got = 0;
      while (got < count) {
        const ssize_t n =
            ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset + got));
        // A signal interrupted the read before any byte arrived; the same range is asked for
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      bytes.resize(got);
      return bytes;
    };
  }
};

std::expected<WavInput, int> open_input(const std::string& path) {
  WavInput input;
  input.file = audio::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.file) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(input.file.get(), &st) != 0) return std::unexpected(errno);
  // The size at opening time; the file may still change before the later reads.
  input.size = static_cast<std::uint64_t>(st.st_size);
  return input;
}

// Reads, converts and prepares the whole file a block at a time and hands
// each prepared block to `take`, which ends the walk early by answering
// false. A failed read gives its errno.
template <class Take>
std::expected<void, int> for_each_prepared(const WavInput& input, const audio::WavLayout& layout,
                                           bool meeting, Take take) {
  const audio::ReadAt read = input.reader();
  audio::Pcm16To16k convert(layout.rate, 0, layout.channels, layout.frames);
  FilePreparer prepare(meeting, layout.channels);
  for (std::uint64_t done = 0; done < layout.frames;) {
    // The last block is cut to what the header promises: 40000 frames are read as 16384, 16384 and
    // 7232.
    const std::uint64_t count = std::min<std::uint64_t>(kBlockFrames, layout.frames - done);
    auto bytes = read(layout.data_offset + done * layout.frame_size(),
                      static_cast<std::size_t>(count * layout.frame_size()));
    if (!bytes) return std::unexpected(bytes.error());
    // A file that shrank meanwhile ends where it ends.
    const auto frames = audio::split_frames(*bytes, layout.frame_size());
    if (frames.count() == 0) break;
    // Advances by the whole frames received, not by those requested, so a short read is continued
    // at the next frame.
    done += frames.count();
    // An early stop counts as success and skips the flush below; a caller that stops because of
    // its own failure has to remember the reason itself.
    if (!take(prepare.push(convert.push(frames)))) return {};
  }
  // The converter's tail has to pass through the preparer before the preparer is finished, because
  // it may still complete a quarter second or lengthen the last piece.
  if (!take(prepare.push(convert.finish()))) return {};
  (void)take(prepare.finish());
  return {};
}

// Only the protocol goes to the standard output; the user's own speaker label and the suggested
// names go to the error stream, so redirected output stays pure Markdown.
void print_meeting(const fs::path& folder, const records::Meta& meta, const FileModeIo& io) {
  io.out << io.meetings.markdown(folder, meta) << '\n' << std::flush;
  io.err << "ich: " << meta.me.value_or("-") << '\n';
  if (meta.summary) {
    for (const auto& hint : meta.summary->names)
      io.err << "vorschlag: " << hint.speaker << " = " << hint.name << " ("
             << records::fixed_decimals(hint.confidence, 2) << ")\n";
  }
  io.err << std::flush;
}

void finish_dictation(const fs::path& data, const records::Settings& settings, const records::Meta& meta,
                      bool paste, const FileModeIo& io) {
  const std::string text = meta.text.value_or("");
  // An empty text leaves no history entry, and a failed entry is ignored so that the text is still
  // pasted and printed.
  if (settings.history && !text.empty())
    (void)store::add_history_entry(data, text, meta.original, store::now_millis());
  if (paste && io.paste) io.paste(text);
  io.out << text << '\n' << std::flush;
  if (meta.original) io.err << "(umgeschrieben; original: " << *meta.original << ")\n" << std::flush;
}

}  // namespace

FilePreparer::FilePreparer(bool meeting, std::size_t channels)
    : meeting_(meeting), channels_(std::max<std::size_t>(channels, 1)) {}

// Blocks must come in file order and from one file only, because the filter, the mixer and the
// waiting samples carry over from call to call. For a two-channel meeting each non-empty block
// must hold both channels, since mix() cuts computer_ at the same positions as mic_.
PreparedAudio FilePreparer::push(std::vector<std::vector<float>> channels) {
  PreparedAudio prepared;
  if (channels.empty()) return prepared;
  const std::size_t n = channels.front().size();
  const auto average = [&] {
    return audio::downmix_to_mono(channels, static_cast<float>(channels.size()), n);
  };
  if (!meeting_) {
    prepared.samples = average();
    high_pass_.process(prepared.samples);
    return prepared;
  }
  if (channels_ == 2 && channels.size() == 2) {
    // Copied into the waiting buffers first, because the channels themselves are moved into
    // channel_pair just below.
    computer_.insert(computer_.end(), channels[1].begin(), channels[1].end());
    mic_.insert(mic_.end(), channels[0].begin(), channels[0].end());
    prepared.channel_pair.emplace(std::move(channels[0]), std::move(channels[1]));
  } else {
    // A meeting with one channel, or with more than two, has no separate computer sound: the
    // average takes the microphone's place and no pair is handed out for the levels.
    const auto mono = average();
    mic_.insert(mic_.end(), mono.begin(), mono.end());
  }
  // Integer division rounds down to whole quarter seconds: of 9500 waiting samples 8000 are mixed
  // now and 1500 stay for the next block.
  prepared.samples = mix(mic_.size() / kMixSamples * kMixSamples);
  return prepared;
}

// Here the last piece may be shorter than a quarter second. A dictation never holds samples back,
// so its result is empty.
PreparedAudio FilePreparer::finish() {
  PreparedAudio prepared;
  if (meeting_) prepared.samples = mix(mic_.size());
  return prepared;
}

// Mixes and removes the first count waiting samples, which must not be more than mic_ holds. The
// steps are at most 4000 samples long: a final count of 9500 is mixed as 4000, 4000 and 1500.
std::vector<float> FilePreparer::mix(std::size_t count) {
  std::vector<float> mixed;
  mixed.reserve(count);
  for (std::size_t at = 0; at < count; at += kMixSamples) {
    const std::size_t len = std::min(kMixSamples, count - at);
    std::vector<float> mic(mic_.begin() + static_cast<std::ptrdiff_t>(at),
                           mic_.begin() + static_cast<std::ptrdiff_t>(at + len));
    // Stays empty without a computer channel, which tells the mixer that there is only a
    // microphone signal.
    std::optional<std::span<const float>> computer;
    if (channels_ == 2) computer = std::span<const float>(computer_).subspan(at, len);
    const auto chunk = audio::mix_meeting_audio(mixer_, std::move(mic), computer).mixed;
    mixed.insert(mixed.end(), chunk.begin(), chunk.end());
  }
  // Both buffers lose the same number of samples, which keeps microphone and computer sound
  // aligned for the next call.
  mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(count));
  if (channels_ == 2)
    computer_.erase(computer_.begin(), computer_.begin() + static_cast<std::ptrdiff_t>(count));
  return mixed;
}

PreparedAudio prepare_file_audio(std::vector<std::vector<float>> channels, bool meeting) {
  FilePreparer prepare(meeting, channels.size());
  PreparedAudio all = prepare.push(std::move(channels));
  const PreparedAudio rest = prepare.finish();
  // Only samples need joining: finish() never returns a channel pair, and the one from push()
  // already covers the whole input.
  all.samples.insert(all.samples.end(), rest.samples.begin(), rest.samples.end());
  return all;
}

// An unfinished frame is carried over to the next call, so the result does not depend on how the
// signal is cut into blocks.
void VoiceCheck::push(std::span<const float> samples) {
  for (const float x : samples) {
    frame_energy_ += static_cast<double>(x) * x;
    if (++frame_samples_ == kFrameSamples) {
      // The floor of 1e-12 turns a frame of pure zeros into -120 dB instead of the logarithm of
      // zero.
      if (10 * std::log10(std::max(frame_energy_ / kFrameSamples, 1e-12)) >= kVoicedDb)
        ++voiced_frames_;
      frame_energy_ = 0;
      frame_samples_ = 0;
    }
  }
  samples_ += samples.size();
}

// Counts completed frames only. Both numbers can only grow, so once this is true it stays true and
// a caller may stop reading.
bool VoiceCheck::passed() const {
  return static_cast<double>(samples_) / kSampleRate >= kShortestSeconds &&
         voiced_frames_ >= kVoicedFramesNeeded;
}

// Judges the unfinished frame by the average over its own length: 8800 samples are five full
// frames plus one of 800, which can supply the third voiced frame. The count is kept in a local,
// so asking does not alter the running state.
bool VoiceCheck::silent_or_too_short() const {
  std::size_t voiced = voiced_frames_;
  if (frame_samples_ > 0 &&
      10 * std::log10(std::max(frame_energy_ / static_cast<double>(frame_samples_), 1e-12)) >=
          kVoicedDb)
    ++voiced;
  return static_cast<double>(samples_) / kSampleRate < kShortestSeconds ||
         voiced < kVoicedFramesNeeded;
}

bool silent_or_too_short(const std::vector<float>& samples) {
  VoiceCheck check;
  check.push(samples);
  return check.silent_or_too_short();
}

std::optional<records::ContextFile> context_from_env(const platform::Env& env, const std::string& tone_setting) {
  std::optional<std::string> field = env("PALVORIN_TEST_FIELD");
  // A field value that is not valid UTF-8 counts as no context at all, the same as an unset
  // variable.
  if (!field || !base::valid_utf8(*field)) return std::nullopt;
  records::ContextFile context;
  if (auto material = env("PALVORIN_TEST_MATERIAL")) context.material = dictation::cut_context_text(*material);
  // Only the exact value 1 switches this on; an unset variable compares unequal.
  context.formulate = env("PALVORIN_TEST_FORMULATE") == std::optional<std::string>("1");
  context.tone = dictation::default_tone_for_kind(tone_setting, *field);
  // Moved last, because the tone above is still derived from the field's text.
  context.field = std::move(*field);
  return context;
}

int run_file_mode(const std::string& path, bool meeting, bool paste, const platform::Env& env,
                  const FileModeIo& io) {
  const fs::path data = store::data_dir(env);
  const store::SecretEntry install = store::cli_install_store(data);
  // Declared before the client, which uses its executor, so that it is destroyed after the client.
  service::Runtime runtime;
  const service::ApiClient client = service::build_api_client(env, runtime.blocking_executor());
  const records::Settings settings = store::load_settings(data);

  auto input = open_input(path);
  // A failed open is put into the same error type as a bad header, so the branch below reports
  // both: a number is an errno, a string is a finished message.
  const auto layout = input ? audio::read_wav_layout(input->reader(), input->size)
                            : std::unexpected(std::variant<std::string, int>(input.error()));
  if (!layout) {
    const auto& failure = layout.error();
    io.err << "datei: "
           << (std::holds_alternative<int>(failure) ? store::os_error_text(std::get<int>(failure))
                                                    : std::get<std::string>(failure))
           << std::endl;
    return kFileModeFileError;
  }

  // The silence test first, on the prepared signal; it usually ends within
  // the first second. Nothing is written before it has passed.
  VoiceCheck check;
  if (auto judged = for_each_prepared(*input, *layout, meeting,
                                      [&](const PreparedAudio& block) {
                                        check.push(block.samples);
                                        // Answering false ends the walk as soon as the signal has
                                        // enough length and voice.
                                        return !check.passed();
                                      });
      !judged) {
    io.err << "datei: " << store::os_error_text(judged.error()) << std::endl;
    return kFileModeFileError;
  }
  // After a walk to the end, passed() being false is not yet a refusal: the short last frame,
  // which it leaves out, may still tip the result.
  if (!check.passed() && check.silent_or_too_short()) {
    io.err << kNotSent << std::endl;
    return kFileModeNotSent;
  }

  const std::string id = audio::new_recording_id(store::now_millis());
  const fs::path folder = data / kFileRecordingsName / id;
  std::optional<records::ContextFile> context = context_from_env(env, settings.tone);

  // What the lookup stores (the Swiss node, the team's snippets) counts for
  // this recording; whether it worked does not.
  (void)service::spawn_fetch_me(service::fetch_me(client, install));

  records::Meta meta =
      file_meta(id, meeting, settings, std::move(context), service::dictate_base(client.base_url(), install));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    io.err << "speichern: " << store::os_error_text(ec.value()) << std::endl;
    return kFileModeFileError;
  }
  if (auto written = records::write_meta(folder, meta); !written) {
    io.err << "speichern: " << written.error() << std::endl;
    return kFileModeFileError;
  }
  // The file once more, now into the recording: levels of a two-channel
  // meeting from its channels as they are, and the prepared signal into the
  // segment files.
  std::optional<audio::LevelWriter> levels;
  // When no levels file could be opened, the optional stays empty and the recording goes on
  // without levels.
  if (meeting && layout->channels == 2) levels = audio::open_levels_file(folder);
  auto writer = audio::new_segment_writer(folder);
  if (!writer) {
    io.err << "speichern: " << writer.error() << std::endl;
    return kFileModeFileError;
  }
  std::optional<std::string> not_written;
  const auto streamed =
      for_each_prepared(*input, *layout, meeting, [&](const PreparedAudio& block) {
        if (levels && block.channel_pair)
          audio::accumulate_levels(*levels, block.channel_pair->first, block.channel_pair->second);
        if (auto written = audio::write_part_samples(*writer, block.samples); !written) {
          // The walk itself reports only read errors, so the reason for a failed write is kept
          // here and checked after the part file is closed.
          not_written = written.error();
          return false;
        }
        return true;
      });
  // Closed before any error is looked at, so the file is finished on the failure paths too.
  auto closed = audio::close_part_file(*writer);
  if (!streamed) {
    io.err << "datei: " << store::os_error_text(streamed.error()) << std::endl;
    return kFileModeFileError;
  }
  // An earlier write error is kept, as it is the cause; the error from closing counts only when
  // there was none.
  if (!not_written && !closed) not_written = closed.error();
  if (not_written) {
    io.err << "speichern: " << *not_written << std::endl;
    return kFileModeFileError;
  }

  // The file mode's recordings are never retried: it takes the team's
  // template from nowhere and keeps no schedule.
  const store::SystemClock clock;
  // Captures by reference, which holds because block_on() below returns only after the queue's
  // passes, while these locals still exist.
  ServerMaker make_server = [&] {
    return std::make_unique<service::ApiServer>(settings, std::nullopt, data, client, install);
  };
  std::optional<QueueOutcome> outcome = runtime.block_on(dictation::run_queue_passes(
      folder, std::move(make_server), clock, runtime.blocking_executor(), nullptr, &io.meetings));
  // Two layers of failure: an empty optional means the run gave no outcome at all and is turned
  // into a temporary connection error, so that the check below handles both cases.
  if (!outcome)
    outcome = std::unexpected(
        QueueError{service::ApiErrorKind::Temporary, std::string(service::kNoConnection)});
  if (!*outcome) {
    // The message names the folder because the recording stays on disk after a failed run.
    io.err << "fehler: " << dictation::queue_refusal_text(outcome->error())
           << " (aufnahme bleibt in " << folder.string() << ")" << std::endl;
    return kFileModeNotSent;
  }

  // The queue stores its result in the folder's meta; the local meta still describes the recording
  // as it was before the run.
  const records::Meta result = records::read_meta(folder).value_or(records::Meta{});
  if (meeting)
    print_meeting(folder, result, io);
  else
    finish_dictation(data, settings, result, paste, io);
  return kFileModeDone;
}

}  // namespace palvorin::dictation
