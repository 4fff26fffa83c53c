// The worker's team-archive upload with the program's membership, a fake
// service and a manual clock: what a renamed speaker sets off.
#include <gtest/gtest.h>

#include "app/meeting_commands.hpp"
#include "archive/crypto.hpp"
#include "archive/device.hpp"
#include "archive/protocol_seal.hpp"
#include "archive/upload.hpp"
#include "meetings/sync_worker.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/sealed.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using nlohmann::json;

// The worker's outlets that matter here: the archive upload as the program
// wires it.
class ArchiveOutlets final : public meetings::WorkerOutlets {
 public:
  // The core is held by reference and must outlive the outlets, while the folder is passed by
  // value and moved in.
  ArchiveOutlets(core::Core& core, fs::path recordings)
      : core_(core), recordings_(std::move(recordings)) {}
  void show_notice(std::string_view, std::string, std::uint64_t) override {}
  void late_dictation_notice(std::string, std::uint64_t) override {}
  void changed() override {}
  // Answers at once without a setting and asks the service nothing, so a cycle needs no scripted
  // account reply.
  service::Task<std::optional<records::Setting>> refresh_account(std::uint64_t) override {
    co_return std::nullopt;
  }
  const meetings::ShareSeal& share_seal() override { return seal_; }
  // `backoff_` is a member, so each cycle of a test hands the upload step the same object instead
  // of a fresh one.
  service::Task<bool> upload_archive(std::uint64_t now) override {
    return archive::upload_archive_step(core_, recordings_, archive::UploadRun{now, backoff_, {}});
  }

 private:
  core::Core& core_;
  fs::path recordings_;
  archive::UploadBackoff backoff_;
  archive::ProtocolSeal seal_;
};

// `recordings` has to stay declared before `outlets`, whose initialiser copies it. `state` and
// `outlets` last for the whole test, so a later cycle carries on from what the earlier ones left.
struct ArchiveWorker : ::testing::Test, core::ServiceCore {
  fs::path recordings = dir.path() / "recordings";
  ArchiveOutlets outlets{core, recordings};
  meetings::WorkerState state;
  archive::ArchiveKey key = archive::new_archive_key();

  // Runs one worker cycle to its end: `get()` blocks, so the checks after it see everything the
  // cycle sent. The coroutine returns 1 just to give the assertion a value.
  void cycle() {
    auto one = [](ArchiveWorker& w) -> service::Task<int> {
      co_await meetings::worker_cycle(w.core, w.recordings, w.dir.path(), w.state, w.outlets);
      co_return 1;
    };
    ASSERT_TRUE(runtime.spawn(one(*this)).get());
  }
  std::vector<fakes::LoggedRequest> puts() const {
    std::vector<fakes::LoggedRequest> out;
    for (const auto& r : fake.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  // Opens an upload with the fixture's key and the context of team t7 and item m1, so it fits only
  // that meeting. If opening fails it gives JSON null, on which the lookups below yield null and
  // the comparison fails.
  json opened(const fakes::LoggedRequest& put) const {
    const auto text = testing::open_sealed(archive::key_bytes(key),
                                           json::parse(put.body)["data"].get<std::string>(),
                                           "palvorin-archive-v1|item|t7|m1|meeting");
    return text ? json::parse(*text) : json();
  }
};

TEST_F(ArchiveWorker, ASpeakerRenamedAfterTheUploadGoesAgainWithReplace) {
  const store::SecretEntry membership(dir.path(), core.install_entry.provider(), "archive");
  archive::Device device;
  device.teamId = "t7";
  device.key = archive::base64url_encode(archive::key_bytes(key));
  // Joined 60 s before the clock's now, with the meeting created 30 s before it: the meeting falls
  // within the membership.
  device.since = clock.now_millis() - 60000;
  ASSERT_TRUE(archive::save_team_record(membership, device));
  records::Meta meta;
  meta.id = "m1";
  meta.kind = records::RecordingKind::Meeting;
  meta.state = records::RecordingState::Done;
  meta.createdAt = clock.now_millis() - 30000;
  meta.lines = {{"Sprecher 1", 0, 1, "Hallo"}};
  fs::create_directories(recordings / "m1");
  ASSERT_TRUE(records::write_meta(recordings / "m1", meta));
  fake.script("PUT", "/v1/archive/items/m1", {Reply::json(200, "{}")});

  cycle();
  ASSERT_EQ(puts().size(), 1u);
  // A first upload leaves the key out altogether; it does not send false.
  EXPECT_FALSE(json::parse(puts()[0].body).contains("replace"));
  EXPECT_EQ(opened(puts()[0])["lines"][0]["speaker"], "Sprecher 1");

  ASSERT_TRUE(rename_speaker_body(core, recordings, "m1", "Sprecher 1", "Anna"));
  cycle();
  EXPECT_EQ(puts().size(), 1u)
      << "nothing changed for the worker's queue: the next run is a minute on";
  clock.advance(std::chrono::milliseconds(60000));
  cycle();
  ASSERT_EQ(puts().size(), 2u);
  EXPECT_EQ(json::parse(puts()[1].body)["replace"], true);
  EXPECT_EQ(opened(puts()[1])["lines"][0]["speaker"], "Anna");
  // The second upload neither lists m1 twice in `sent` nor leaves it waiting in `resend`.
  const auto stored = archive::read_archive_settings(membership).value();
  EXPECT_EQ(stored.sent, std::vector<std::string>{"m1"});
  EXPECT_EQ(stored.resend, std::vector<std::string>{});
}

}  // namespace
}  // namespace palvorin::app
