// The microphone's users as the harness's own sound server lists them: other
// programs recording the test microphone count, a recorder of the output's
// monitor, a corked stream and this process's own capture do not; a missing
// or hung server lists nothing, in time.
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "meetings/call_detection.hpp"
#include "platform/mic_usage.hpp"
#include "test_support/process.hpp"
#include "test_support/sound.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::meetings {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

bool listed(std::string_view binary) {
  const auto streams = platform::streams_using_mic();
  return std::ranges::any_of(streams, [&](const auto& s) { return s.binary == binary; });
}

// Whether the server has a recording stream of that program at all.
bool server_records_for(const std::string& binary) {
  return eventually([&] {
    return testing::shell("pactl list source-outputs | grep -c 'application.process.binary = \"" +
                          binary + "\"'") == "1";
  });
}

// Stays unlisted for a while: long enough for a stream to have come up.
bool never_listed(std::string_view binary) {
  return !eventually([&] { return listed(binary); }, 1500ms);
}

class MicUsage : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_OUTSIDE_HARNESS(); }

  // A copy of the sound server's recorder under a call program's name.
  fs::path recorder_named(const std::string& name) {
    const fs::path copy = dir.path() / name;
    fs::copy_file("/usr/bin/pacat", copy);
    return copy;
  }
  std::unique_ptr<testing::ChildProcess> record(const fs::path& program,
                                                std::vector<std::string> args,
                                                std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"--record", "--raw"});
    return std::make_unique<testing::ChildProcess>(program, args, testing::environment(env));
  }

  testing::TempDir dir;
};

TEST_F(MicUsage, ACallProgramRecordingTheMicrophoneIsFoundByItsRow) {
  const auto zoom = record(recorder_named("zoom"), {"--device=harness_mic"});
  ASSERT_TRUE(eventually([] { return listed("zoom"); }));
  EXPECT_EQ(find_mic_app(platform::streams_using_mic()), "Zoom");

  // A browser beside it does not outweigh the call program.
  const auto browser = record(recorder_named("chromium"), {"--device=harness_mic"});
  ASSERT_TRUE(eventually([] { return listed("chromium"); }));
  EXPECT_EQ(find_mic_app(platform::streams_using_mic()), "Zoom");
  zoom->signal(SIGTERM);
  ASSERT_TRUE(eventually([] { return !listed("zoom"); }));
  EXPECT_EQ(find_mic_app(platform::streams_using_mic()), "Browser");
}

TEST_F(MicUsage, TheSandboxIdOfAStreamIsMatchedAsItIs) {
  const auto sandboxed = record("/usr/bin/pacat", {"--device=harness_mic"},
                                {{"PULSE_PROP", "pipewire.access.portal.app_id=com.slack.Slack"}});
  ASSERT_TRUE(eventually([] {
    const auto streams = platform::streams_using_mic();
    return std::ranges::any_of(streams,
                               [](const auto& s) { return s.flatpak_id == "com.slack.Slack"; });
  }));
  // That id is in no row, although the executable would be.
  EXPECT_EQ(find_mic_app(platform::streams_using_mic()), std::nullopt);
}

TEST_F(MicUsage, RecordingTheComputersOwnSoundIsNoCall) {
  const auto monitor = record(recorder_named("zoom"), {"--device=harness_out.monitor"});
  ASSERT_TRUE(server_records_for("zoom"));
  EXPECT_TRUE(never_listed("zoom"));
}

TEST_F(MicUsage, ACorkedStreamIsNoCall) {
  const auto corked = std::make_unique<testing::ChildProcess>(
      RECORD_HELPER, std::vector<std::string>{"--corked"},
      testing::environment({{"PULSE_PROP", "application.process.binary=zoom"}}));
  ASSERT_TRUE(eventually([&] { return corked->out().starts_with("ready"); })) << corked->err();
  ASSERT_TRUE(server_records_for("zoom"));
  EXPECT_TRUE(never_listed("zoom"));

  // The same program uncorked is one.
  const auto running = std::make_unique<testing::ChildProcess>(
      RECORD_HELPER, std::vector<std::string>{},
      testing::environment({{"PULSE_PROP", "application.process.binary=zoom"}}));
  EXPECT_TRUE(eventually([] { return listed("zoom"); })) << running->err();
}

TEST_F(MicUsage, OurOwnCaptureIsNoCall) {
  // Named like a call program, so that only its process can leave it out.
  ::setenv("PULSE_PROP", "application.process.binary=zoom", 1);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  int error = 0;
  pa_simple* own = pa_simple_new(nullptr, "own capture", PA_STREAM_RECORD, "harness_mic", "capture",
                                 &spec, nullptr, nullptr, &error);
  ::unsetenv("PULSE_PROP");
  ASSERT_NE(own, nullptr) << error;
  ASSERT_TRUE(server_records_for("zoom"));
  EXPECT_TRUE(never_listed("zoom"));
  pa_simple_free(own);
}

TEST_F(MicUsage, AMissingOrHungServerListsNothingInTime) {
  const auto zoom = record(recorder_named("zoom"), {"--device=harness_mic"});
  ASSERT_TRUE(eventually([] { return listed("zoom"); }));
  const std::string harness_server = ::getenv("PULSE_SERVER") ? ::getenv("PULSE_SERVER") : "";

  testing::PrivateServer hung(dir.path());
  hung.signal(SIGSTOP);
  for (const std::string& server : {"unix:" + (dir.path() / "none").string(), hung.address()}) {
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::streams_using_mic(500ms).empty()) << server;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << server;
  }
  ::setenv("PULSE_SERVER", harness_server.c_str(), 1);
  hung.signal(SIGCONT);
  EXPECT_TRUE(listed("zoom"));
}

TEST_F(MicUsage, AKeptListingOutlivesARestartOfTheServer) {
  const std::string harness_server = ::getenv("PULSE_SERVER") ? ::getenv("PULSE_SERVER") : "";
  testing::PrivateServer server(dir.path());
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  const fs::path zoom = recorder_named("zoom");
  // The private server has no microphone of its own until it is given one.
  auto with_microphone = [&] {
    EXPECT_EQ(testing::shell("pactl load-module module-null-source source_name=private_mic "
                             ">/dev/null && echo ok"),
              "ok");
    return record(zoom, {"--device=private_mic"});
  };
  platform::MicListing mics;
  auto listed_by = [&](platform::MicListing& m) {
    return std::ranges::any_of(m.streams(), [](const auto& s) { return s.binary == "zoom"; });
  };

  auto recorder = with_microphone();
  EXPECT_TRUE(eventually([&] { return listed_by(mics); }));
  // Between listings it stays one client of the server, and it hears of a
  // stream that ends and of one that comes.
  EXPECT_TRUE(listed_by(mics));
  EXPECT_EQ(testing::shell("pactl list clients | grep -c 'application.name = \"palvorin\"'"), "1");
  recorder.reset();
  EXPECT_TRUE(eventually([&] { return !listed_by(mics); }));
  recorder = record(zoom, {"--device=private_mic"});
  EXPECT_TRUE(eventually([&] { return listed_by(mics); }));
  recorder.reset();
  server.stop();
  EXPECT_TRUE(mics.streams(500ms).empty());
  server.start();
  recorder = with_microphone();
  EXPECT_TRUE(eventually([&] { return listed_by(mics); }));

  // A server that stops answering never holds a listing up: it answers
  // from what it last heard, or with nothing, in time.
  server.signal(SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  (void)mics.streams(500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  server.signal(SIGCONT);
  EXPECT_TRUE(eventually([&] { return listed_by(mics); }));
  recorder.reset();
  ::setenv("PULSE_SERVER", harness_server.c_str(), 1);
}

// A server that refuses to tell of changes leaves nothing to keep a listing
// by: every listing asks anew, so a stream that ends and one that comes later
// are both seen. The server refuses event bits it does not know.
TEST_F(MicUsage, ARefusedSubscriptionLeavesEveryListingAskingAnew) {
  const auto mics = platform::MicListing::asking_for(0x8000);
  auto listed_by = [&] {
    return std::ranges::any_of(mics->streams(), [](const auto& s) { return s.binary == "zoom"; });
  };
  const fs::path zoom = recorder_named("zoom");
  EXPECT_FALSE(listed_by());
  auto recorder = record(zoom, {"--device=harness_mic"});
  EXPECT_TRUE(eventually(listed_by));
  recorder.reset();
  EXPECT_TRUE(eventually([&] { return !listed_by(); }));
}

}  // namespace
}  // namespace palvorin::meetings
