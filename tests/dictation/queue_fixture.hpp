// A recordings folder beside a service client that talks to a fake service:
// recordings are made on disk as the capture leaves them and worked by queue
// passes at times the test chooses.
#pragma once

#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "dictation/queue.hpp"
#include "meetings/transcripts.hpp"
#include "records/json.hpp"
#include "records/meta.hpp"
#include "service/server.hpp"
#include "service/service_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::dictation {

class QueueTest : public service::ServiceTest {
 protected:
  void SetUp() override { store(install("mine")); }

  // A recording folder with its meta.json and one segment file per length.
  std::filesystem::path recording(const records::Meta& meta, const std::vector<double>& segment_seconds) {
    const auto folder = dir.path() / "recordings" / meta.id;
    std::filesystem::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    std::string list;
    for (std::size_t i = 0; i < segment_seconds.size(); ++i) {
      const std::vector<float> samples(static_cast<std::size_t>(segment_seconds[i] * 16000), 0.25f);
      testing::write_all(folder / audio::segment_file_name(static_cast<std::uint32_t>(i)),
                         audio::encode_wav_16k(samples));
      list += std::to_string(i) + " " + records::fixed_decimals(segment_seconds[i], 3) + "\n";
    }
    if (!list.empty()) testing::write_all(folder / "segments.txt", list);
    return folder;
  }

  static records::Meta dictation(std::string id) {
    records::Meta meta;
    meta.id = std::move(id);
    meta.kind = records::RecordingKind::Dictation;
    meta.state = records::RecordingState::Pending;
    meta.language = "de-CH";
    return meta;
  }

  QueueOutcome step(const std::filesystem::path& folder, std::uint64_t now) {
    service::ApiServer server(settings, team_template, dir.path(), client, entry);
    return run(dictation::queue_step(
        folder, QueuePass{server, now, rt.blocking_executor(), &held_back, &transcripts}));
  }

  static records::Meta meta_of(const std::filesystem::path& folder) {
    return records::read_meta(folder).value_or(records::Meta{});
  }

  records::Settings settings;
  std::optional<std::string> team_template;
  core::HeldBack held_back;
  // The meetings side of the meeting steps, as the worker gives it.
  meetings::SpeakerTranscripts transcripts;
};

}  // namespace palvorin::dictation
