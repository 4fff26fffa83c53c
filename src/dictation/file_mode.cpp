#include "dictation/file_mode.hpp"

#include <cmath>
#include <cstring>
#include <ostream>
#include <span>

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
#include "store/read_file.hpp"
#include "store/record_files.hpp"
#include "store/secret_store.hpp"
#include "store/settings.hpp"

namespace palvorin::dictation {

namespace {

namespace fs = std::filesystem;

constexpr double kSampleRate = 16000;
constexpr double kShortestSeconds = 0.5;
constexpr std::size_t kFrameSamples = 1600;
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

// The levels of a two-channel meeting; without them the meeting simply has
// no microphone speaker.
void write_levels(const fs::path& folder, const PreparedAudio& audio) {
  if (!audio.channel_pair) return;
  audio::LevelWriter levels = audio::open_levels_file(folder);
  audio::accumulate_levels(levels, audio.channel_pair->first, audio.channel_pair->second);
}

std::expected<void, std::string> write_segments(const fs::path& folder, const std::vector<float>& samples) {
  auto writer = audio::new_segment_writer(folder);
  if (!writer) return std::unexpected(writer.error());
  if (auto written = audio::write_part_samples(*writer, samples); !written) {
    (void)audio::close_part_file(*writer);
    return std::unexpected(written.error());
  }
  if (auto closed = audio::close_part_file(*writer); !closed) return std::unexpected(closed.error());
  return {};
}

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
  if (settings.history && !text.empty())
    (void)store::add_history_entry(data, text, meta.original, store::now_millis());
  if (paste && io.paste) io.paste(text);
  io.out << text << '\n' << std::flush;
  if (meta.original) io.err << "(umgeschrieben; original: " << *meta.original << ")\n" << std::flush;
}

}  // namespace

PreparedAudio prepare_file_audio(std::vector<std::vector<float>> channels, bool meeting) {
  PreparedAudio prepared;
  const auto average = [&] {
    return audio::downmix_to_mono(channels, static_cast<float>(channels.size()), channels.front().size());
  };
  if (!meeting) {
    prepared.samples = average();
    audio::HighPass80 filter;
    filter.process(prepared.samples);
    return prepared;
  }
  audio::MeetingMixer mixer;
  if (channels.size() == 2) {
    prepared.channel_pair.emplace(channels[0], channels[1]);
    prepared.samples =
        audio::mix_meeting_audio(mixer, std::move(channels[0]), std::span<const float>(channels[1])).mixed;
  } else {
    prepared.samples = audio::mix_meeting_audio(mixer, average(), std::nullopt).mixed;
  }
  return prepared;
}

bool silent_or_too_short(const std::vector<float>& samples) {
  if (static_cast<double>(samples.size()) / kSampleRate < kShortestSeconds) return true;
  std::size_t voiced = 0;
  for (std::size_t from = 0; from < samples.size(); from += kFrameSamples) {
    const std::size_t length = std::min(kFrameSamples, samples.size() - from);
    double sum = 0;
    for (std::size_t i = from; i < from + length; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    const double level = 10 * std::log10(std::max(sum / static_cast<double>(length), 1e-12));
    if (level >= kVoicedDb) ++voiced;
  }
  return voiced < kVoicedFramesNeeded;
}

std::optional<records::ContextFile> context_from_env(const platform::Env& env, const std::string& tone_setting) {
  std::optional<std::string> field = env("PALVORIN_TEST_FIELD");
  if (!field || !base::valid_utf8(*field)) return std::nullopt;
  records::ContextFile context;
  if (auto material = env("PALVORIN_TEST_MATERIAL")) context.material = dictation::cut_context_text(*material);
  context.formulate = env("PALVORIN_TEST_FORMULATE") == std::optional<std::string>("1");
  context.tone = dictation::default_tone_for_kind(tone_setting, *field);
  context.field = std::move(*field);
  return context;
}

int run_file_mode(const std::string& path, bool meeting, bool paste, const platform::Env& env,
                  const FileModeIo& io) {
  const fs::path data = store::data_dir(env);
  const store::SecretEntry install = store::cli_install_store(data);
  service::Runtime runtime;
  const service::ApiClient client = service::build_api_client(env, runtime.blocking_executor());
  const records::Settings settings = store::load_settings(data);

  const auto contents = store::read_whole_file(path);
  if (!contents) {
    io.err << "datei: " << store::os_error_text(contents.error()) << std::endl;
    return kFileModeFileError;
  }
  auto channels = audio::read_wav(std::span(reinterpret_cast<const std::uint8_t*>(contents->data()),
                                            contents->size()));
  if (!channels) {
    io.err << "datei: " << channels.error() << std::endl;
    return kFileModeFileError;
  }

  const PreparedAudio prepared = prepare_file_audio(std::move(*channels), meeting);
  if (silent_or_too_short(prepared.samples)) {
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
  if (meeting) write_levels(folder, prepared);
  if (auto written = write_segments(folder, prepared.samples); !written) {
    io.err << "speichern: " << written.error() << std::endl;
    return kFileModeFileError;
  }

  // The file mode's recordings are never retried: it takes the team's
  // template from nowhere and keeps no schedule.
  const store::SystemClock clock;
  ServerMaker make_server = [&] {
    return std::make_unique<service::ApiServer>(settings, std::nullopt, data, client, install);
  };
  std::optional<QueueOutcome> outcome = runtime.block_on(dictation::run_queue_passes(
      folder, std::move(make_server), clock, runtime.blocking_executor(), nullptr, &io.meetings));
  if (!outcome)
    outcome = std::unexpected(
        QueueError{service::ApiErrorKind::Temporary, std::string(service::kNoConnection)});
  if (!*outcome) {
    io.err << "fehler: " << dictation::queue_refusal_text(outcome->error())
           << " (aufnahme bleibt in " << folder.string() << ")" << std::endl;
    return kFileModeNotSent;
  }

  const records::Meta result = records::read_meta(folder).value_or(records::Meta{});
  if (meeting)
    print_meeting(folder, result, io);
  else
    finish_dictation(data, settings, result, paste, io);
  return kFileModeDone;
}

}  // namespace palvorin::dictation
