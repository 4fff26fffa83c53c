// The upload of recordings into the team archive against a fake service,
// with a real recordings folder and membership record.
#include "archive/upload.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "archive/crypto.hpp"
#include "archive/device.hpp"
#include "archive/team_view.hpp"
#include "fakes/fake_service.hpp"
#include "meetings/protocol_texts.hpp"
#include "platform/env.hpp"
#include "store/install.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/sealed.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::archive {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using nlohmann::json;
using records::Meta;
using records::RecordingKind;
using records::RecordingState;

// Both are milliseconds since the epoch. kSince is the start of the membership, stored in the
// record by the constructor, and kNow lies 3'600'000 ms, one hour, after it. The recordings in
// these tests are created at kSince or a few milliseconds later, so the start rules none of them
// out.
constexpr std::uint64_t kSince = 1'700'000'000'000;
constexpr std::uint64_t kNow = kSince + 3'600'000;

// Each test gets its own services, folder and membership record. Items are written into
// `recordings`, their replies are scripted on `fake`, and a run then reads the record, sends what
// is due and books it in the record, which record() reads back. The order of the members counts,
// since C++ initialises them as declared: `api` needs the address of `fake`, `membership` the
// provider of `install`, and `hook` the address of `slack`.
struct Upload : ::testing::Test {
  fakes::FakeService fake;
  service::Runtime runtime{2, 2};
  testing::TempDir dir;
  store::SecretEntry install{dir.path(), store::ProtectionProvider::plain(dir.path()), "install"};
  service::ApiClient api{service::build_api_client(
      platform::fixed_env({{"PALVORIN_API", fake.base_url()}}), runtime.blocking_executor())};
  store::SecretEntry membership{dir.path(), install.provider(), std::string(kArchiveEntry)};
  fs::path recordings = dir.path() / "recordings";
  ArchiveKey key = new_archive_key();
  // Shared by the runs of one test, so that an item refused in one run is still waiting in the
  // next; a new one for each run would lose the wait.
  UploadBackoff backoff;
  fakes::FakeService slack;  // the webhooks
  const std::string hook = slack.base_url() + "/services/T/B/x";

  // The scripted sign-in hands out the id "i" and the token "t", which the item requests then
  // carry as "Bearer i.t". Tests that need dictations or a Slack address change the stored record
  // before they upload.
  Upload() {
    fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})")});
    Device d;
    d.teamId = "t7";
    d.keyId = 3;
    d.key = base64url_encode(key_bytes(key));
    d.since = kSince;
    d.shareMeetings = true;
    keep(d);
  }

  // ASSERT_TRUE needs a function that returns void, so it cannot stand in the constructor itself.
  // When it fails it leaves keep() only; the caller goes on with the failure recorded.
  void keep(const Device& d) { ASSERT_TRUE(save_team_record(membership, d)); }
  // Read anew on each call, so a test sees what a run has stored. value() throws when there is no
  // record, which is why the test of a forgotten membership looks for the file instead.
  Device record() const { return read_archive_settings(membership).value(); }

  // The time is passed in, so a test can step over a wait of 15 minutes without sleeping. Tests
  // that act while a reply is held back spawn this task on the runtime; the others use upload(),
  // which blocks until the run is over.
  service::Task<service::ApiResult<std::uint64_t>> upload_task(std::uint64_t now = kNow) {
    return upload_archive_items(
        {api, install, membership}, recordings,
        UploadRun{now, backoff,
                  slack_announcer({slack.base_url() + "/services/"}, runtime.blocking_executor())});
  }
  service::ApiResult<std::uint64_t> upload(std::uint64_t now = kNow) {
    return runtime.block_on(upload_task(now)).value();
  }

  // The folder is named after the recording's id. Writing the same id again replaces its record in
  // place, which the Slack test uses to take a protocol away.
  fs::path write(const Meta& meta) {
    const fs::path folder = recordings / meta.id;
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, meta));
    return folder;
  }
  // A finished meeting with both lines and a protocol. The title holds a speaker label, so naming
  // the speaker changes the document: with "Sprecher 1" called "Anna", "Plan von Sprecher 1"
  // becomes "Plan von Anna".
  fs::path meeting(const std::string& id, std::uint64_t created) {
    Meta m;
    m.id = id;
    m.kind = RecordingKind::Meeting;
    m.state = RecordingState::Done;
    m.createdAt = created;
    m.endedAt = created + 1000;
    m.language = "de-CH";
    m.lines = {{"Sprecher 1", 0, 1.5, "Grüezi"}, {"Sprecher 2", 1.5, 3, "Sprecher 1?"}};
    m.summary = records::Summary{
        "Plan von Sprecher 1", "Kurz.", {}, {"Sprecher 2 ruft an"}, {}, {}, "", {}};
    return write(m);
  }
  fs::path dictation(const std::string& id, std::uint64_t created, std::string text) {
    Meta m;
    m.id = id;
    m.kind = RecordingKind::Dictation;
    m.state = RecordingState::Done;
    m.createdAt = created;
    m.language = "de";
    m.text = std::move(text);
    return write(m);
  }
  // The last reply of a script goes on answering, so one call also covers a second upload of the
  // same item. A later script for the same path takes the place of this one, as with m3 where it
  // first has to fail.
  static void accept(fakes::FakeService& fake, const std::string& id) {
    fake.script("PUT", "/v1/archive/items/" + id, {Reply::json(200, "{}")});
  }

  // Leaves out the posts for signing in, so that indexes and counts in the tests concern items
  // alone.
  std::vector<fakes::LoggedRequest> puts() const {
    std::vector<fakes::LoggedRequest> out;
    for (const auto& r : fake.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  std::vector<std::string> put_paths() const {
    std::vector<std::string> out;
    for (const auto& r : puts()) out.push_back(r.path);
    return out;
  }

  // The entry document of a stored item, opened as another member would.
  std::string opened(const fakes::LoggedRequest& put, std::string_view id,
                     std::string_view kind) const {
    const json body = json::parse(put.body);
    // The sealed data is bound to the team, the id and the kind through this string, for m1
    // "palvorin-archive-v1|item|t7|m1|meeting". If any part differs, opening fails and the
    // fallback text comes back, so a comparison fails readably instead of throwing.
    const std::string aad =
        "palvorin-archive-v1|item|t7|" + std::string(id) + "|" + std::string(kind);
    return testing::open_sealed(key_bytes(key), body["data"].get<std::string>(), aad)
        .value_or("<sealed wrongly>");
  }
  // What the document should be: built from the files as they are now.
  static std::string expected_document(const fs::path& folder) {
    // The upload's own builder makes the expected text, so a match shows that the right content
    // was sealed; the exact JSON is checked in upload_test.cpp.
    return archive_entry_json(records::read_meta(folder).value(), meetings::speaker_names(folder))
        .dump();
  }
};

using Ids = std::vector<std::string>;

TEST_F(Upload, EachItemOpensToItsDocumentAndIsBookedOnce) {
  Device d = record();
  d.dictations = true;
  keep(d);
  // Written first but created 10 ms after d1, so the expected order cannot come from the order of
  // writing.
  const fs::path m = meeting("m1", kSince + 20);
  testing::write_all(m / "names.json", R"({"Sprecher 1":"Anna"})");
  const fs::path d1 = dictation("d1", kSince + 10, "Bitte zurückrufen.");
  accept(fake, "m1");
  accept(fake, "d1");

  EXPECT_EQ(upload(), 2u);
  const auto sent = puts();
  ASSERT_EQ(put_paths(), (Ids{"/v1/archive/items/d1", "/v1/archive/items/m1"})) << "oldest first";
  for (const auto& put : sent) {
    EXPECT_EQ(put.header("Authorization"), "Bearer i.t");
    // The default object type of nlohmann::json keeps its members sorted by key, and dump() adds
    // no spaces. Text that survives parsing and dumping unchanged therefore has exactly that form.
    EXPECT_EQ(json::parse(put.body).dump(), put.body) << "compact, members in byte order";
  }
  const json dictation_body = json::parse(sent[0].body);
  // The four are data, keyId, kind and share; a first upload carries no replace.
  EXPECT_EQ(dictation_body.size(), 4u);
  EXPECT_EQ(dictation_body["keyId"], 3);
  EXPECT_EQ(dictation_body["kind"], "dictation");
  EXPECT_EQ(dictation_body["share"], false) << "a dictation is never shared";
  const json meeting_body = json::parse(sent[1].body);
  EXPECT_EQ(meeting_body["kind"], "meeting");
  EXPECT_EQ(meeting_body["share"], true);
  EXPECT_FALSE(meeting_body.contains("replace"));

  EXPECT_EQ(opened(sent[0], "d1", "dictation"), expected_document(d1));
  EXPECT_EQ(opened(sent[1], "m1", "meeting"), expected_document(m));
  // The comparison above has the same builder on both sides, so this makes sure that the name from
  // names.json really reached the document.
  EXPECT_NE(expected_document(m).find("Plan von Anna"), std::string::npos);
  EXPECT_EQ(opened(sent[1], "m1", "dictation"), "<sealed wrongly>")
      << "the kind is bound to the item";

  EXPECT_EQ(record().sent, (Ids{"d1", "m1"}));
  EXPECT_EQ(upload(), 0u);
  EXPECT_EQ(puts().size(), 2u) << "nothing is sent twice";
}

TEST_F(Upload, NothingWithoutAMembershipOrAUsableKey) {
  meeting("m1", kSince);
  Device d = record();
  // A key of 31 bytes cannot be used. The run then gives 0 rather than an error, and not even a
  // sign-in goes out, although m1 would be due.
  d.key = base64url_encode(std::string(31, 'k'));
  keep(d);
  EXPECT_EQ(upload(), 0u);
  // remove() returns true only if it deleted something, which proves that the record really lay at
  // this path.
  ASSERT_TRUE(fs::remove(store::secret_entry_path(install.provider(), kArchiveEntry)));
  EXPECT_EQ(upload(), 0u);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Upload, AFailureEndsTheRunAndTheRerunSendsTheRest) {
  for (int i = 1; i <= 5; ++i) {
    meeting("m" + std::to_string(i), kSince + i);
    accept(fake, "m" + std::to_string(i));
  }
  // Takes the place of the reply accepted for m3 in the loop. The first run stores m1 and m2 and
  // ends at the 503, after three requests; the 200 is left for the rerun.
  fake.script("PUT", "/v1/archive/items/m3",
              {Reply::json(503, R"({"message":"Später."})"), Reply::json(200, "{}")});

  const auto failed = upload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, service::ApiErrorKind::Temporary);
  EXPECT_EQ(failed.error().text(), "Später.");
  EXPECT_EQ(record().sent, (Ids{"m1", "m2"}));
  EXPECT_EQ(puts().size(), 3u) << "the items after the failure wait for the next run";

  // Runs at the same kNow as the first, so a temporary failure puts no wait on m3. It goes again
  // with m4 and m5 as requests 3 to 5, counted from 0, and without replace because it was never
  // booked.
  EXPECT_EQ(upload(), 3u);
  EXPECT_EQ(record().sent, (Ids{"m1", "m2", "m3", "m4", "m5"}));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_FALSE(json::parse(sent[i].body).contains("replace"));
}

TEST_F(Upload, AnItemTheServiceRefusesNoLongerHoldsBackNewerOnes) {
  meeting("old", kSince + 1);
  meeting("new1", kSince + 2);
  meeting("new2", kSince + 3);
  // A 413 concerns this item alone, unlike the 503 in the test before: the run goes on to new1 and
  // new2 and reports the refusal at its end.
  fake.script("PUT", "/v1/archive/items/old",
              {Reply::json(413, R"({"message":"Zu gross."})"), Reply::json(200, "{}")});
  accept(fake, "new1");
  accept(fake, "new2");

  const auto first = upload(kNow);
  ASSERT_FALSE(first) << "a run with a refused item counts as failed";
  EXPECT_EQ(first.error(), service::ApiError::rejected("Zu gross."));
  EXPECT_EQ(record().sent, (Ids{"new1", "new2"}));

  // The first refusal, at kNow, sets a wait of 900'000 ms, or 15 minutes. One millisecond before
  // its end nothing is sent; at its end the item goes. It then stands last in `sent`, which grows
  // in the order of booking.
  EXPECT_EQ(upload(kNow + 899'999), 0u) << "the refused item waits";
  EXPECT_EQ(puts().size(), 3u);
  EXPECT_EQ(upload(kNow + 900'000), 1u);
  EXPECT_EQ(record().sent, (Ids{"new1", "new2", "old"}));
}

TEST_F(Upload, ResentItemsCarryReplaceAndARefusedReplacementCountsAsStored) {
  meeting("again", kSince + 1);
  meeting("resend-only", kSince + 2);
  Device d = record();
  d.sent = {"again"};
  // An id marked twice must still give one request, and both marks must go once it is stored.
  // Whether a request carries replace depends on `sent`, which holds "again" but not
  // "resend-only".
  d.resend = {"again", "resend-only", "again"};
  keep(d);
  fake.script("PUT", "/v1/archive/items/again",
              {Reply::json(409, R"({"message":"Gibt es schon."})")});
  accept(fake, "resend-only");

  EXPECT_EQ(upload(), 2u);
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[0].body)["replace"], true);
  EXPECT_FALSE(json::parse(sent[1].body).contains("replace")) << "not in sent: a new item";
  EXPECT_EQ(record().sent, (Ids{"again", "resend-only"}));
  EXPECT_EQ(record().resend, Ids{});
  EXPECT_TRUE(slack.requests().empty()) << "no Slack address kept";
}

TEST_F(Upload, SlackHearsOfAMeetingsFirstUploadOnly) {
  Device d = record();
  d.slackUrl = hook;
  d.dictations = true;
  keep(d);
  const fs::path m = meeting("m1", kSince + 1);
  testing::write_all(m / "names.json", R"({"Sprecher 1":"Anna"})");
  // Writes a full meeting, reads it back and stores it again without its protocol. Its lines still
  // make it due for upload, but there is no protocol to announce.
  Meta bare = records::read_meta(meeting("bare", kSince + 2)).value();
  bare.summary.reset();
  write(bare);
  dictation("d1", kSince + 3, "Notiz");
  for (const char* id : {"m1", "bare", "d1", "m2"}) accept(fake, id);
  slack.script("POST", "/services/T/B/x", {Reply::text(200, "ok", "text/plain")});

  EXPECT_EQ(upload(), 3u);
  const auto posts = slack.requests();
  ASSERT_EQ(posts.size(), 1u) << "neither a meeting without a protocol nor a dictation";
  const auto plain =
      meetings::meeting_plain_text(records::read_meta(m).value(), {{"Sprecher 1", "Anna"}});
  EXPECT_EQ(posts[0].body, json({{"text", plain}}).dump());
  EXPECT_NE(posts[0].body.find("Anna"), std::string::npos);
  // The webhook belongs to another service, so it must not receive the sign-in that the archive's
  // requests carry.
  EXPECT_FALSE(posts[0].header("Authorization"));
  EXPECT_FALSE(posts[0].header("x-brand"));

  ASSERT_TRUE(mark_for_resend(membership, "m1"));
  EXPECT_EQ(upload(), 1u);
  EXPECT_EQ(slack.requests().size(), 1u) << "a replacement is not announced again";

  // A webhook that fails changes nothing for the upload.
  slack.script("POST", "/services/T/B/x", {Reply::json(500, "{}")});
  meeting("m2", kSince + 4);
  EXPECT_EQ(upload(), 1u);
  // The second request shows that the webhook was really called for m2 and answered 500, while the
  // upload still returned 1.
  EXPECT_EQ(slack.requests().size(), 2u);
  EXPECT_EQ(record().sent, (Ids{"m1", "bare", "d1", "m2"}));
}

TEST_F(Upload, ChangesDuringAnUploadKeepTheItemForAnotherOne) {
  const fs::path a = meeting("a", kSince + 1);
  // held() lets the request arrive but keeps its reply back until release(), which leaves time to
  // change files while the item is under way. The second reply is not held, so the later upload of
  // `a` passes straight through.
  fake.script("PUT", "/v1/archive/items/a",
              {Reply::json(200, "{}").held(), Reply::json(200, "{}")});

  // Names given while the item is on its way.
  auto running = runtime.spawn(upload_task());
  ASSERT_TRUE(fake.wait_for_count("PUT", "/v1/archive/items/a", 1));
  testing::write_all(a / "names.json", R"({"Sprecher 1":"Anna"})");
  // Settings changed meanwhile are kept.
  Device changed = record();
  // The booking has to work on the record as it is by then: writing back the one read at the start
  // of the run would undo both settings.
  changed.dictations = true;
  changed.slackUrl = "https://hooks.slack.com/services/T/B/y";
  keep(changed);
  fake.release();
  EXPECT_EQ(running.get().value(), 1u);
  EXPECT_EQ(record().sent, Ids{"a"});
  EXPECT_EQ(record().resend, Ids{"a"});
  EXPECT_TRUE(record().dictations);
  EXPECT_EQ(record().slackUrl, "https://hooks.slack.com/services/T/B/y");

  // A protocol rewritten while the next item is on its way.
  fake.hold_again();
  const fs::path b = meeting("b", kSince + 2);
  fake.script("PUT", "/v1/archive/items/b",
              {Reply::json(200, "{}").held(), Reply::json(200, "{}")});
  auto rerunning = runtime.spawn(upload_task());
  ASSERT_TRUE(fake.wait_for_count("PUT", "/v1/archive/items/b", 1));
  Meta rewritten = records::read_meta(b).value();
  rewritten.summary->summary = "Neu geschrieben.";
  ASSERT_TRUE(records::write_meta(b, rewritten));
  fake.release();
  // `a` is older and marked, so it goes first, as a replacement; `b` follows as a new item. At its
  // booking `a` matches what was sent and loses its mark, while `b` has a new protocol and gets
  // one.
  EXPECT_EQ(rerunning.get().value(), 2u);
  EXPECT_EQ(record().sent, (Ids{"a", "b"}));
  EXPECT_EQ(record().resend, Ids{"b"}) << "a went again with its names, unchanged this time";
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(json::parse(sent[1].body)["replace"], true);
  EXPECT_EQ(opened(sent[1], "a", "meeting"), expected_document(a));

  // The next run sends the rewritten protocol.
  EXPECT_EQ(upload(), 1u);
  EXPECT_EQ(record().resend, Ids{});
  EXPECT_EQ(opened(puts().back(), "b", "meeting"), expected_document(b));
}

// A rename between the reply and the booking: the booking must see the new
// names, because the rename's own mark finds the item not yet in `sent`.
TEST_F(Upload, ARenameWhileTheItemIsBookedKeepsItForAnotherUpload) {
  const fs::path a = meeting("a", kSince + 1);
  fake.script("PUT", "/v1/archive/items/a", {Reply::json(200, "{}").held()});
  auto running = runtime.spawn(upload_task());
  ASSERT_TRUE(fake.wait_for_count("PUT", "/v1/archive/items/a", 1));
  {
    // The booking waits for the entry while the speaker is renamed.
    std::lock_guard lock(membership.lock());
    // The lock is taken before the reply is let go, so the booking cannot slip in ahead of the
    // rename. in_flight() at 0 shows that the reply is out before the speaker is renamed.
    fake.release();
    ASSERT_TRUE(testing::eventually([&] { return fake.in_flight() == 0; }));
    ASSERT_TRUE(meetings::rename_speaker(a, "Sprecher 1", "Anna"));
    // The rename's mark, had it come first, would find nothing to mark.
    EXPECT_EQ(read_archive_settings(membership).value().sent, Ids{});
  }
  // Must stay behind the block: with the lock still held the booking could not finish, and get()
  // would never return.
  EXPECT_EQ(running.get().value(), 1u);
  EXPECT_EQ(record().sent, Ids{"a"});
  EXPECT_EQ(record().resend, Ids{"a"});
}

// The service forgets every installation mid-pass: the renewed sign-in is
// refused too. That is no item's fault: the pass ends at once, and once
// signed in again the next pass sends everything.
TEST_F(Upload, ALostSignInEndsThePassWithoutHoldingBackAnyItem) {
  for (const int refusal : {401, 403}) {
    SCOPED_TRACE(refusal);
    testing::TempDir other;
    recordings = other.path() / "recordings";
    Device d = record();
    d.sent.clear();
    keep(d);
    // Signed in from the start, so that the one post to /v1/install counted below is the renewal
    // after the first 401 and not a first sign-in.
    ASSERT_TRUE(store::save_install(
        install, {"i", "t", fake.base_url(), "a@b.ch", std::nullopt, std::nullopt, false}));
    for (int i = 1; i <= 3; ++i) {
      meeting("m" + std::to_string(i), kSince + i);
      accept(fake, "m" + std::to_string(i));
    }
    // The replies to m1 in turn: the 401 leads to a renewal, the repeated request gets `refusal`
    // and ends the pass, and the 200 is left for the next pass.
    fake.script("PUT", "/v1/archive/items/m1",
                {Reply::json(401, R"({"message":"Wer bist du?"})"),
                 Reply::json(refusal, R"({"message":"Bitte anmelden."})"), Reply::json(200, "{}")});
    const std::size_t puts_before = puts().size();
    const std::size_t renewals_before = fake.count("POST", "/v1/install");

    const auto failed = upload(kNow);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), service::ApiError::rejected("Bitte anmelden."));
    EXPECT_EQ(puts().size() - puts_before, 2u) << "one item, tried again once after the renewal";
    EXPECT_EQ(fake.count("POST", "/v1/install") - renewals_before, 1u);
    EXPECT_EQ(record().sent, Ids{});

    // Signed in again a moment later: every item goes, none waits.
    EXPECT_EQ(upload(kNow + 1), 3u);
    // This pass ran one millisecond after the refusal, far inside the 15 minutes a refused item
    // would wait, so m1 cannot have been put on a wait.
    EXPECT_EQ(record().sent, (Ids{"m1", "m2", "m3"}));
  }
}

TEST_F(Upload, AMembershipGoneOrHandedToAnotherTeamStopsTheRunWithoutWriting) {
  meeting("m1", kSince + 1);
  meeting("m2", kSince + 2);
  fake.script("PUT", "/v1/archive/items/m1", {Reply::json(200, "{}").held()});
  accept(fake, "m2");
  const fs::path file = store::secret_entry_path(install.provider(), kArchiveEntry);

  auto running = runtime.spawn(upload_task());
  ASSERT_TRUE(fake.wait_for_count("PUT", "/v1/archive/items/m1", 1));
  // m1 is already under way when the membership goes. Booking its 200 would bring the forgotten
  // record back, so the run ends with 0 and never sends m2.
  archive_forget(membership);
  fake.release();
  EXPECT_EQ(running.get().value(), 0u);
  EXPECT_FALSE(fs::exists(file)) << "the forgotten membership is not written back";
  EXPECT_EQ(puts().size(), 1u);

  fake.hold_again();
  // The same team and key as before but with an empty `sent`, so m1 is due again. Request counts
  // carry on from the first half, hence the wait for a second PUT of m1 below.
  Device original;
  original.teamId = "t7";
  original.keyId = 3;
  original.key = base64url_encode(key_bytes(key));
  original.since = kSince;
  keep(original);
  Device other;
  other.teamId = "t8";
  other.key = base64url_encode(key_bytes(new_archive_key()));
  auto rerunning = runtime.spawn(upload_task());
  ASSERT_TRUE(fake.wait_for_count("PUT", "/v1/archive/items/m1", 2));
  // Booking m1 now would mark it as stored for t8, whose archive never got it. The record must
  // therefore stay exactly as kept here, and m2 must not be sent.
  keep(other);
  fake.release();
  EXPECT_EQ(rerunning.get().value(), 0u);
  EXPECT_EQ(record(), other);
  EXPECT_EQ(puts().size(), 2u);
}

}  // namespace
}  // namespace palvorin::archive
