// The archive card's view, the team's notification settings at the service,
// and this computer's own archive choices.
#include "archive/team_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "archive/device.hpp"
#include "fakes/fake_service.hpp"
#include "platform/env.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::archive {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;

constexpr std::string_view kKey43 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 31 bytes once decoded.
constexpr std::string_view kShortKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg";
const std::string kHook = "https://hooks.slack.com/services/T1/B2/c3";

// Members are built in this order, and later ones rely on earlier ones: install on the folder, api
// on the fake's address and the runtime, membership on install's provider. Reordering them would
// use objects not yet built.
struct TeamView : ::testing::Test {
  fakes::FakeService fake;
  service::Runtime runtime{2, 2};
  testing::TempDir dir;
  store::SecretEntry install{dir.path(), store::ProtectionProvider::plain(dir.path()), "install"};
  service::ApiClient api = client(fake.base_url());
  store::SecretEntry membership{dir.path(), install.provider(), std::string(kArchiveEntry)};

  TeamView() {
    fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})")});
  }
  service::ApiClient client(const std::string& base) {
    return service::build_api_client(platform::fixed_env({{"PALVORIN_API", base}}),
                                     runtime.blocking_executor());
  }
  ArchiveAccess access(const service::ApiClient& through) const {
    return {through, install, membership};
  }
  ArchiveAccess access() const { return access(api); }

  template <class T>
  T run(service::Task<T> task) {
    auto result = runtime.block_on(std::move(task));
    if (!result) throw std::runtime_error("task ended without a result");
    return std::move(*result);
  }
  // Goes through to the JSON text, so member order and left-out members are checked as well as
  // values.
  std::string state(const service::ApiClient& through) {
    return team_archive_view_json(run(team_archive_state(access(through))));
  }
  std::string state() { return state(api); }

  // shareMeetings off and dictations on are the reverse of what the view shows without a
  // membership, so a view tells where its values came from.
  Device member(std::string key = std::string(kKey43)) const {
    return Device{"t7", 1, std::move(key), 1, false, true, kHook, {"r1"}, {}, {}};
  }
  void keep(const Device& d) const { ASSERT_TRUE(save_team_record(membership, d)); }
  fs::path recordings() const { return dir.path() / "recordings"; }
  // kind is a piece of JSON with its own trailing comma, so an empty string leaves the member out.
  // A file named discarded in the folder marks the recording as dropped.
  void recording(const std::string& id, const std::string& kind, bool discarded = false) const {
    const fs::path folder = recordings() / id;
    fs::create_directories(folder);
    testing::write_all(folder / "meta.json",
                       R"({"id":")" + id + R"(",)" + kind + R"("state":"done","createdAt":5})");
    if (discarded) testing::write_all(folder / "discarded", "");
  }
};

TEST_F(TeamView, CombinesTheServiceAndThisComputer) {
  const std::string service =
      R"({"enabled":true,"keyId":1,"mail":false,"role":"owner","slack":true,"team":{"id":"t7","name":"Praxis"}})";
  // joined needs the service's team to match the record's and a key that loads. The local choices
  // are shown from the record even where joined is false.
  const std::string mine = R"("joined":true,"shareMeetings":false,"dictations":true,"slack":true})";
  const std::string not_mine =
      R"("joined":false,"shareMeetings":false,"dictations":true,"slack":true})";
  struct Case {
    std::optional<Device> record;
    Reply reply;
    std::string view;
  };
  Device other_team = member();
  other_team.teamId = "t8";
  Device no_slack = member();
  no_slack.slackUrl.clear();
  // A set-up whose answer was lost, of the service's team and of another.
  Device unconfirmed = member();
  // A recovery key in the record marks the set-up as unconfirmed. Such a record does not count as
  // a membership, so the view falls back to the defaults in no_membership.
  unconfirmed.setupRecovery = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Device unconfirmed_other = unconfirmed;
  unconfirmed_other.teamId = "t8";
  // An archive still off at the service gives no setupUnfinished, since that needs both an enabled
  // archive and the record's own team.
  const std::string switched_off = R"({"enabled":false,"team":{"id":"t7","name":"Praxis"}})";
  // Left without its closing brace, because one case adds setupUnfinished after it.
  const std::string no_membership =
      R"("joined":false,"shareMeetings":true,"dictations":false,"slack":false)";
  // A 404 leaves both server and error null, while the other failures put the service's message
  // into error. The third and fourth records hold a key of 31 bytes and none at all. An id of 7 is
  // not text, so the service's answer is passed on but no team matches.
  const Case cases[] = {
      {member(), Reply::json(200, service), R"({"server":)" + service + R"(,"error":null,)" + mine},
      {other_team, Reply::json(200, service),
       R"({"server":)" + service + R"(,"error":null,)" + not_mine},
      {member(std::string(kShortKey)), Reply::json(200, service),
       R"({"server":)" + service + R"(,"error":null,)" + not_mine},
      {member(""), Reply::json(200, service),
       R"({"server":)" + service + R"(,"error":null,)" + not_mine},
      {member(), Reply::json(200, R"({"team":{"id":7}})"),
       R"({"server":{"team":{"id":7}},"error":null,)" + not_mine},
      {member(), Reply::json(200, R"({"enabled":false})"),
       R"({"server":{"enabled":false},"error":null,)" + not_mine},
      {member(), Reply::json(404, "{}"), R"({"server":null,"error":null,)" + not_mine},
      {member(), Reply::json(403, R"({"message":"Kein Team."})"),
       R"({"server":null,"error":"Kein Team.",)" + not_mine},
      {std::nullopt, Reply::json(200, service),
       R"({"server":)" + service +
           R"(,"error":null,"joined":false,"shareMeetings":true,"dictations":false,"slack":false})"},
      {no_slack, Reply::json(200, service),
       R"({"server":)" + service +
           R"(,"error":null,"joined":true,"shareMeetings":false,"dictations":true,"slack":false})"},
      {unconfirmed, Reply::json(200, service),
       R"({"server":)" + service + R"(,"error":null,)" + no_membership +
           R"(,"setupUnfinished":true})"},
      {unconfirmed_other, Reply::json(200, service),
       R"({"server":)" + service + R"(,"error":null,)" + no_membership + "}"},
      {unconfirmed, Reply::json(200, switched_off),
       R"({"server":)" + switched_off + R"(,"error":null,)" + no_membership + "}"},
      {unconfirmed, Reply::json(502, R"({"message":"Kaputt."})"),
       R"({"server":null,"error":"Kaputt.",)" + no_membership + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " / " +
                 (c.record ? c.record->teamId + " " + c.record->key : "none"));
    // The entry outlives a round, so without this the case with no record would read the one
    // before it.
    store::delete_secret_entry(membership.provider(), membership.name());
    if (c.record) keep(*c.record);
    fake.script("GET", "/v1/archive", {c.reply});
    EXPECT_EQ(state(), c.view);
  }
}

TEST_F(TeamView, WithoutConnectionTheRecordStillShows) {
  keep(member());
  // Points at a local port other than the fake's, so the connection fails. joined turns false
  // because there is no team to compare, though team and key are still in the record.
  const service::ApiClient offline = client("http://127.0.0.1:9");
  EXPECT_EQ(
      state(offline),
      R"({"server":null,"error":"Keine Verbindung zum Server.","joined":false,"shareMeetings":false,"dictations":true,"slack":true})");
}

TEST_F(TeamView, NotificationsAreOneRequestEach) {
  fake.script("PUT", "/v1/archive/notify", {Reply::json(200, "{}")});
  fake.script("PUT", "/v1/archive/slack", {Reply::json(200, "{}")});
  // No membership is needed; the service decides.
  EXPECT_EQ(run(team_archive_mail(access(), false)), ArchiveResult<void>());
  EXPECT_EQ(run(team_archive_mail(access(), true)), ArchiveResult<void>());
  // White space at both ends is trimmed, the ideographic space included, and what is left empty is
  // sent as null. This call does not demand a Slack address, unlike archive_settings.
  EXPECT_EQ(run(team_archive_team_slack(access(), " \t\u3000")), ArchiveResult<void>());
  EXPECT_EQ(run(team_archive_team_slack(access(), "  https://example.org/hook \n")),
            ArchiveResult<void>());
  std::vector<std::string> sent;
  for (const auto& r : fake.requests())
    if (r.method == "PUT") sent.push_back(r.path + " " + r.body);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(/v1/archive/notify {"mail":false})",
                      R"(/v1/archive/notify {"mail":true})",
                      R"(/v1/archive/slack {"url":null})",
                      R"(/v1/archive/slack {"url":"https://example.org/hook"})",
                  }));

  fake.script("PUT", "/v1/archive/notify",
              {Reply::json(403, R"({"message":"Nur für die Verwaltung."})")});
  fake.script("PUT", "/v1/archive/slack", {Reply::json(404, "{}")});
  EXPECT_EQ(run(team_archive_mail(access(), true)),
            std::unexpected(std::string("Nur für die Verwaltung.")));
  EXPECT_EQ(run(team_archive_team_slack(access(), kHook)),
            std::unexpected(std::string("Das kann der Server noch nicht.")));
  // Neither a success nor a refusal at the service writes a local record.
  EXPECT_FALSE(read_archive_settings(membership));
}

TEST_F(TeamView, SettingsChangeOnlyAKeptMembership) {
  const auto settings = [&](bool share, bool dictations, std::optional<std::string> slack) {
    return archive_settings(membership, recordings(), share, dictations, slack);
  };
  EXPECT_EQ(settings(true, true, std::nullopt), std::unexpected(std::string(kNoMembershipText)));
  EXPECT_FALSE(fs::exists(store::secret_entry_path(membership.provider(), membership.name())));

  Device d = member();
  // Starts off, because marking existing dictations as sent happens only when the switch goes from
  // off to on.
  d.dictations = false;
  keep(d);
  recording("d1", R"("kind":"dictation",)");
  recording("m1", R"("kind":"meeting",)");
  recording("x1", "");  // no kind: a dictation
  // A discarded dictation is not counted as sent, and neither is the meeting above.
  recording("d2", R"("kind":"dictation",)", true);
  recording("r1", R"("kind":"dictation",)");  // already sent

  // Switching dictations on counts the ones already here as sent; the Slack
  // address stays when none is given.
  ASSERT_EQ(settings(true, true, std::nullopt), ArchiveResult<void>());
  auto stored = read_archive_settings(membership);
  ASSERT_TRUE(stored);
  std::vector<std::string> sent = stored->sent;
  // The order in which a folder is listed is unspecified, so the ids are sorted first. r1 was in
  // sent before and must not appear twice.
  std::ranges::sort(sent);
  EXPECT_EQ(sent, (std::vector<std::string>{"d1", "r1", "x1"}));
  EXPECT_TRUE(stored->shareMeetings);
  EXPECT_TRUE(stored->dictations);
  EXPECT_EQ(stored->slackUrl, kHook);

  // Already on: nothing more is marked.
  recording("d3", R"("kind":"dictation",)");
  ASSERT_EQ(settings(false, true, "  " + kHook + "/x\t"), ArchiveResult<void>());
  stored = read_archive_settings(membership);
  // d3 arrived while dictations were on, so it stays unsent and the count remains 3.
  EXPECT_EQ(stored->sent.size(), 3u);
  EXPECT_FALSE(stored->shareMeetings);
  EXPECT_EQ(stored->slackUrl, kHook + "/x");

  // A wrong address refuses the whole change.
  const std::string refusal =
      "Bitte die Webhook-Adresse aus Slack einfügen (beginnt mit "
      "https://hooks.slack.com/services/).";
  // Refused are another host, a missing or plain http scheme, an inner space, control characters
  // including 0x7f and U+0090, and an address padded to 250 characters.
  for (const std::string& bad :
       {std::string("https://example.org/hook"), kHook + " x",
        std::string("hooks.slack.com/services/T"), kHook + "\x01", kHook + "\x7f", kHook + "\u0090",
        std::string("http://hooks.slack.com/services/T1/B2/c3"),
        kHook + std::string(250 - kHook.size(), 'x')}) {
    SCOPED_TRACE(bad);
    // Both switches differ from the stored ones, so a change applied in part before the address
    // was checked would show below.
    EXPECT_EQ(settings(true, false, bad), std::unexpected(refusal));
    EXPECT_EQ(read_archive_settings(membership), stored);
  }

  // An empty address clears it.
  ASSERT_EQ(settings(true, false, " "), ArchiveResult<void>());
  stored = read_archive_settings(membership);
  EXPECT_EQ(stored->slackUrl, "");
  EXPECT_FALSE(stored->dictations);
  // Changing settings leaves the key alone and asks the service nothing.
  EXPECT_EQ(stored->key, kKey43);
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TeamView, SettingsAndResendMarksFromTwoThreadsLoseNothing) {
  Device d = member();
  // Dictations are on from the start and stay on, so the settings calls add nothing to sent.
  d.sent.clear();
  for (int i = 0; i < 60; ++i) d.sent.push_back("r" + std::to_string(i));
  keep(d);
  std::thread marking([&] {
    for (int i = 0; i < 60; ++i) {
      // A fresh handle each time, as every caller makes its own.
      const store::SecretEntry entry(dir.path(), install.provider(), std::string(kArchiveEntry));
      ASSERT_TRUE(mark_for_resend(entry, "r" + std::to_string(i)));
    }
  });
  // The last round has i = 59, which is odd, so shareMeetings must end up false. A resend count
  // below 60 would mean a settings write put back an older copy.
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(archive_settings(membership, recordings(), i % 2 == 0, true, std::nullopt));
  marking.join();
  const auto stored = read_archive_settings(membership);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->resend.size(), 60u);
  EXPECT_FALSE(stored->shareMeetings);
  EXPECT_TRUE(stored->dictations);
}

TEST_F(TeamView, ForgetDeletesTheMembershipAndItsKey) {
  keep(member());
  // Removes the file itself, so the key does not stay in the entry. No request is made: the
  // service is not told.
  archive_forget(membership);
  EXPECT_FALSE(read_archive_settings(membership));
  EXPECT_FALSE(fs::exists(store::secret_entry_path(membership.provider(), membership.name())));
  archive_forget(membership);  // nothing left to delete
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace palvorin::archive
