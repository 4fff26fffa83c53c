// A protocol written again against the fake service, over real folders.
#include "meetings/rewrite.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>

#include "test_support/core_commands.hpp"
#include "test_support/files.hpp"

namespace palvorin::meetings {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using nlohmann::json;
using records::Meta;

// The %s is a marker that protocol_with_template replaces, not a printf format. An empty id stands
// for a service that names no template.
constexpr const char* kProtocol =
    R"({"title":"Neu","summary":"Anders.","decisions":[],"todos":["a"],"questions":[],"names":[],"template":"%s","sections":[]})";

std::string protocol_with_template(const std::string& id) {
  std::string out = kProtocol;
  out.replace(out.find("%s"), 2, id);
  return out;
}

struct Rewrite : core::CoreCommands {
  std::atomic<int> marked{0};
  std::optional<std::string> mark_failure;

  // The record is written complete first; a given change is then applied by reading and writing it
  // again.
  fs::path done_meeting(const std::string& id, const std::function<void(Meta&)>& change = {}) {
    const fs::path folder = recording(id, [](Meta& m) {
      m.kind = records::RecordingKind::Meeting;
      m.state = records::RecordingState::Done;
      m.language = "de";
      m.me = "Sprecher 1";
      m.lines = {{"Sprecher 1", 0, 2, "Guten Tag."}, {"Sprecher 2", 2, 4, "Hallo."}};
      m.summary.emplace();
      m.summary->title = "Alt";
      m.template_ = "allgemein";
    });
    if (change) change_meta(id, change);
    return folder;
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return. A failure therefore
  // ends this helper, not the calling test.
  void change_meta(const std::string& id, const std::function<void(Meta&)>& change) {
    auto meta = records::read_meta(recordings / id).value();
    change(meta);
    ASSERT_TRUE(records::write_meta(recordings / id, meta));
  }

  // There are two layers of result: value() unwraps that of running the task and throws if it has
  // none, and what is returned is the rewrite's own success or error text.
  std::expected<void, std::string> run(const std::string& id, const std::string& template_id) {
    return runtime.block_on(start(id, template_id)).value();
  }
  // The mark callback holds the fixture's this pointer, so a spawned task has to finish before the
  // test ends.
  service::Task<std::expected<void, std::string>> start(const std::string& id,
                                                        const std::string& template_id) {
    return rewrite_protocol(core, recordings, id, template_id, [this](std::string_view) {
      ++marked;
      if (mark_failure) return std::expected<void, std::string>(std::unexpected(*mark_failure));
      return std::expected<void, std::string>();
    });
  }
};

TEST_F(Rewrite, OnlyAFinishedMeetingWithATranscript) {
  done_meeting("leer", [](Meta& m) { m.lines.clear(); });
  done_meeting("laeuft", [](Meta& m) { m.state = records::RecordingState::Recording; });
  done_meeting("wartet", [](Meta& m) { m.state = records::RecordingState::Pending; });
  done_meeting("diktat", [](Meta& m) { m.kind = records::RecordingKind::Dictation; });
  // Each of the four lacks one condition: lines, a finished state (twice) or the meeting kind. The
  // refusal comes before the service is asked, as the request count of 0 below shows.
  for (const char* id : {"leer", "laeuft", "wartet", "diktat"})
    EXPECT_EQ(run(id, "teamrunde").error(), "Für dieses Meeting gibt es noch kein Transkript.")
        << id;
  // An id that leads out of the recordings folder and an empty one get the same answer as an
  // unknown meeting.
  for (const char* id : {"fehlt", "../x", ""})
    EXPECT_EQ(run(id, "teamrunde").error(), "Gibt es nicht.") << id;
  // A folder without a record counts as no meeting at all.
  fs::create_directories(recordings / "ohne");
  EXPECT_EQ(run("ohne", "teamrunde").error(), "Gibt es nicht.");
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 0u);
  EXPECT_EQ(marked, 0);
}

TEST_F(Rewrite, ReplacesOnlyTheProtocolAndItsTemplate) {
  const fs::path folder = done_meeting("m", [](Meta& m) { m.node = std::nullopt; });
  testing::write_all(folder / "names.json", R"({"Sprecher 2":"Anna"})");
  // The empty template in the reply makes the requested "teamrunde" the one that is stored.
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, protocol_with_template(""))});

  ASSERT_TRUE(run("m", "teamrunde"));
  const auto requests = fake.requests();
  const auto& sent = requests.back();
  EXPECT_EQ(sent.path, "/v1/meeting/summary");
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["template"], "teamrunde");
  EXPECT_EQ(body["lang"], "de");
  EXPECT_EQ(body["recordingId"], "m");
  // The service gets the labels, never the names.
  EXPECT_EQ(body["transcript"].get<std::string>().find("Anna"), std::string::npos);
  EXPECT_NE(body["transcript"].get<std::string>().find("Sprecher 2"), std::string::npos);

  auto meta = records::read_meta(folder).value();
  EXPECT_EQ(meta.template_, "teamrunde");  // the service named none
  EXPECT_EQ(meta.summary->title, "Neu");
  EXPECT_EQ(meta.lines.size(), 2u);
  // The names file stays byte for byte the same, so the labels in the new protocol can still be
  // resolved to names.
  EXPECT_EQ(testing::read_all(folder / "names.json"), R"({"Sprecher 2":"Anna"})");
  EXPECT_EQ(marked, 1);
  EXPECT_TRUE(worker_woken());

  // The service's own template wins.
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, protocol_with_template("uebergabe"))});
  // Asked for "patient", the service answers with "uebergabe", and both the record and its summary
  // take the answer.
  ASSERT_TRUE(run("m", "patient"));
  EXPECT_EQ(records::read_meta(folder)->template_, "uebergabe");
  EXPECT_EQ(records::read_meta(folder)->summary->template_, "uebergabe");
}

TEST_F(Rewrite, AFailedResendMarkIsNotReportedAndWakesNobody) {
  done_meeting("m");
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, protocol_with_template(""))});
  // The new protocol is already a success for the caller, so the failed mark changes no result; it
  // just leaves the worker asleep.
  mark_failure = "Platte voll.";
  ASSERT_TRUE(run("m", "teamrunde"));
  EXPECT_EQ(marked, 1);
  EXPECT_FALSE(worker_woken());
}

TEST_F(Rewrite, ServiceFailuresLeaveTheRecordAsItWas) {
  const fs::path folder = done_meeting("m");
  const std::string before = testing::read_all(folder / "meta.json");
  struct Case {
    Reply reply;
    std::string text;
  };
  // The 404 gets a fixed text instead of the service's own message, while 400 and 503 pass theirs
  // on. A 200 whose body is no protocol is reported like a lost connection.
  const std::vector<Case> cases = {
      {Reply::json(404, R"({"message":"weg"})"), "Das kann der Server noch nicht."},
      {Reply::json(400, R"({"message":"Zu lang."})"), "Zu lang."},
      {Reply::json(503, R"({"message":"Wartung."})"), "Wartung."},
      {Reply::json(200, "kein Protokoll"), "Keine Verbindung zum Server."},
  };
  for (const auto& c : cases) {
    fake.script("POST", "/v1/meeting/summary", {c.reply});
    EXPECT_EQ(run("m", "teamrunde").error(), c.text);
    // The file is compared as raw text, so even a rewrite with equal content but another layout
    // would show.
    EXPECT_EQ(testing::read_all(folder / "meta.json"), before);
  }
  EXPECT_EQ(marked, 0);
  // The mark was given back each time.
  EXPECT_TRUE(core::mark_processing(core, "m"));
}

TEST_F(Rewrite, AMeetingFromTheRegionalNodeGoesBackToIt) {
  fakes::FakeService node;
  // The blanks and the trailing slash have to be removed before the path is appended, or the
  // request would not reach the node.
  const std::string address = " " + node.base_url() + "/ ";
  done_meeting("m", [&](Meta& m) { m.node = address; });
  // An unreadable reply is enough here: the error text names the node's server, and the two counts
  // show which service was asked.
  node.script("POST", "/v1/meeting/summary", {Reply::json(200, "kaputt")});
  EXPECT_EQ(run("m", "teamrunde").error(), "Keine Verbindung zum Schweizer Server.");
  EXPECT_EQ(node.count("POST", "/v1/meeting/summary"), 1u);
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 0u);
}

TEST_F(Rewrite, ASecondRewriteWaitsForNoneAndADeletedMeetingIsNotWritten) {
  const fs::path folder = done_meeting("m");
  // The held reply keeps the first rewrite open while the test acts on the same meeting.
  fake.script("POST", "/v1/meeting/summary", {Reply::json(200, protocol_with_template("")).held()});
  auto first = service::spawn(runtime.executor(), start("m", "teamrunde"));
  // Once the request has arrived, the first rewrite has taken the processing mark, so the next run
  // is sure to be refused and not merely early.
  ASSERT_TRUE(fake.wait_for_count("POST", "/v1/meeting/summary", 1));
  EXPECT_EQ(run("m", "patient").error(), "Wird gerade verarbeitet. Gleich nochmal.");
  // Meanwhile the record changes; the rewrite keeps that change.
  change_meta("m", [](Meta& m) { m.audioDeleted = true; });
  fake.release();
  ASSERT_TRUE(first.get().value());
  EXPECT_TRUE(records::read_meta(folder)->audioDeleted);
  EXPECT_EQ(records::read_meta(folder)->summary->title, "Neu");

  fake.hold_again();
  auto second = service::spawn(runtime.executor(), start("m", "patient"));
  // The refused run sent nothing, so the second request belongs to this rewrite. The folder is
  // removed only after it has arrived, which puts the deletion between the request and the write.
  ASSERT_TRUE(fake.wait_for_count("POST", "/v1/meeting/summary", 2));
  fs::remove_all(folder);
  fake.release();
  // The late reply finds no record, and writing must not create the folder again.
  EXPECT_EQ(second.get().value().error(), "Gibt es nicht.");
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace palvorin::meetings
