// Set-up, pairing and joining of the team archive against a fake service,
// with computers that each have their own data folder.
#include "archive/joining.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "archive/device.hpp"
#include "fakes/fake_service.hpp"
#include "platform/env.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::archive {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using nlohmann::json;

constexpr std::uint64_t kSince = 1'700'000'000'000;

// One computer: its data folder with the installation and membership
// entries, and its own service client.
struct Computer {
  // The set-up test searches the data folder for the recovery key's text. That search says
  // something only because the entries use the plain provider and not a sealed one.
  Computer(const std::string& api, service::Runtime& runtime)
      : install(dir.path(), store::ProtectionProvider::plain(dir.path()), "install"),
        api(service::build_api_client(platform::fixed_env({{"PALVORIN_API", api}}),
                                      runtime.blocking_executor())) {}

  testing::TempDir dir;
  store::SecretEntry install;
  service::ApiClient api;

  // Makes a new membership handle on each call, under the same provider as install, so a test sees
  // what was stored and not what a handle remembers.
  ArchiveAccess access() const {
    return {api, install,
            store::SecretEntry(dir.path(), install.provider(), std::string(kArchiveEntry))};
  }
  // Gives nothing for a set-up that is still unconfirmed as well as for a missing entry;
  // has_record_file tells these two apart.
  std::optional<Device> record() const { return read_archive_settings(access().membership); }
  bool has_record_file() const {
    return fs::exists(store::secret_entry_path(install.provider(), kArchiveEntry));
  }
  void keep(const Device& d) const { ASSERT_TRUE(save_team_record(access().membership, d)); }
};

struct Archive : ::testing::Test {
  fakes::FakeService fake;
  // Declared after the fake and before the computer, whose client uses its executor. Destruction
  // runs the other way, so the client goes first.
  service::Runtime runtime{2, 2};
  Computer a{fake.base_url(), runtime};

  // The default state is a team whose archive is off but which reports version 3, so a set-up that
  // copied the reported version would be noticed.
  Archive() {
    fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"i","token":"t"})")});
    team_state(R"({"team":{"id":"t7","name":"Praxis"},"role":"owner","enabled":false,"keyId":3})");
  }

  void team_state(std::string body) {
    fake.script("GET", "/v1/archive", {Reply::json(200, std::move(body))});
  }

  // Blocks the test thread until the task is done. A task that ends without a result becomes an
  // exception, which GoogleTest reports as a failure of the running test.
  template <class T>
  T run(service::Task<T> task) {
    auto result = runtime.block_on(std::move(task));
    if (!result) throw std::runtime_error("task ended without a result");
    return std::move(*result);
  }
  ArchiveResult<std::string> setup(const Computer& c) {
    return run(archive_setup(c.access(), kSince));
  }
  ArchiveResult<std::string> pair(const Computer& c) {
    return run(archive_create_pairing(c.access()));
  }
  // The default start differs from the one setup passes, so a test can tell which call a record's
  // since came from.
  ArchiveResult<void> join(const Computer& c, std::string typed, std::uint64_t since = kSince + 5) {
    return run(archive_join(c.access(), std::move(typed), since));
  }

  // The requests other than the installation's registration.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& r : fake.requests())
      if (r.path != "/v1/install") out.push_back(r.method + " " + r.path);
    return out;
  }
  json last_body(const std::string& method, const std::string& path) const {
    json body;
    for (const auto& r : fake.requests())
      if (r.method == method && r.path == path) body = json::parse(r.body);
    return body;
  }
};

std::string text(std::string_view t) {
  return std::string(t);
}

// The team id must be a non-empty string, otherwise the answer is one and the same refusal. The
// version is lenient: a missing, negative, fractional or text value counts as 1, while 0 is kept.
// A value above 32 bits keeps its low 32 bits, so 4294967298, which is 4294967296 + 2, becomes 2.
TEST(RequireTeam, ReadsTheTeamIdAndTheKeyVersion) {
  struct Case {
    const char* state;
    ArchiveResult<std::pair<std::string, std::uint32_t>> expected;
  };
  const auto none = std::unexpected(text(kNoTeamText));
  const Case cases[] = {
      {R"({"team":{"id":"t7"},"keyId":3})", std::pair{"t7", 3u}},
      {R"({"team":{"id":"t7"}})", std::pair{"t7", 1u}},
      {R"({"team":{"id":"t7"},"keyId":-2})", std::pair{"t7", 1u}},
      {R"({"team":{"id":"t7"},"keyId":2.5})", std::pair{"t7", 1u}},
      {R"({"team":{"id":"t7"},"keyId":"3"})", std::pair{"t7", 1u}},
      {R"({"team":{"id":"t7"},"keyId":0})", std::pair{"t7", 0u}},
      {R"({"team":{"id":"t7"},"keyId":4294967298})", std::pair{"t7", 2u}},
      {R"({"team":{"id":""},"keyId":3})", none},
      {R"({"team":{"id":7}})", none},
      {R"({"team":"t7"})", none},
      {R"({"team":null,"enabled":true})", none},
      {R"({})", none},
      {R"([])", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const auto team = require_team(json::parse(c.state));
    ASSERT_EQ(team.has_value(), c.expected.has_value());
    if (team)
      EXPECT_EQ(std::pair(team->team_id, team->key_id), *c.expected);
    else
      EXPECT_EQ(team.error(), c.expected.error());
  }
}

TEST_F(Archive, SetUpMakesVersionOneAndShowsTheRecoveryKeyOnce) {
  fake.script("POST", "/v1/archive/setup", {Reply::json(200, "{}")});
  const auto recovery = setup(a);
  ASSERT_TRUE(recovery) << recovery.error();
  // 32 characters in eight groups of four, with seven dashes between them, make 39. The dashes
  // fall at 4, 9 and so on up to 34.
  ASSERT_EQ(recovery->size(), 39u);
  for (std::size_t i = 4; i < 39; i += 5) EXPECT_EQ((*recovery)[i], '-');

  EXPECT_EQ(asked(), (std::vector<std::string>{"GET /v1/archive", "POST /v1/archive/setup"}));
  const json body = last_body("POST", "/v1/archive/setup");
  EXPECT_EQ(body["keyId"], 1);  // whatever version the service reported
  ASSERT_TRUE(body["recovery"].is_string());
  EXPECT_EQ(body["recovery"].get<std::string>().size(), 82u);

  // The recovery wrap opens with the shown key under version 1 only.
  std::string typed;
  // The wrap opens with the bare 32 characters; the dashes are only for display.
  for (char c : *recovery)
    if (c != '-') typed += c;
  const auto key =
      unwrap_archive_key(body["recovery"].get<std::string>(), typed, kPurposeRecovery, "t7", 1);
  ASSERT_TRUE(key);
  // Version 3 is what the service reported. The version is bound into the wrap, so opening under
  // another one fails with kNoMatch instead of giving a wrong key.
  EXPECT_EQ(
      unwrap_archive_key(body["recovery"].get<std::string>(), typed, kPurposeRecovery, "t7", 3),
      std::unexpected(text(kNoMatch)));

  const auto stored = a.record();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->teamId, "t7");
  EXPECT_EQ(stored->keyId, 1u);
  EXPECT_EQ(stored->since, kSince);
  EXPECT_EQ(load_archive_key(*stored), *key);
  EXPECT_TRUE(stored->shareMeetings);
  // Neither code nor recovery key is kept anywhere in the data folder.
  for (const auto& e : fs::recursive_directory_iterator(a.dir.path())) {
    // An unconfirmed set-up keeps its recovery key in the record, so confirming it has to remove
    // that text again.
    const std::string content = testing::read_all(e.path());
    EXPECT_EQ(content.find(typed), std::string::npos) << e.path();
  }
}

// A set-up reads the state first and posts only for a team whose archive is not on; a missing
// enabled counts as off. The cases without a scripted reply must end before the post. The others
// fail at it and leave an unconfirmed record, which record() does not show.
TEST_F(Archive, SetUpFailuresLeaveNoMembership) {
  struct Case {
    const char* state;
    std::vector<Reply> setup_reply;
    std::string answer;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> only_state = {"GET /v1/archive"};
  const std::vector<std::string> both = {"GET /v1/archive", "POST /v1/archive/setup"};
  const Case cases[] = {
      // An empty team id is no team: no key is made or posted.
      {R"({"team":{"id":""},"enabled":false})", {}, text(kNoTeamText), only_state},
      {R"({"enabled":false})", {}, text(kNoTeamText), only_state},
      // A second set-up over a switched-on archive would fork the key.
      {R"({"team":{"id":"t7"},"enabled":true,"keyId":1})", {}, text(kAlreadyOnText), only_state},
      {R"({"team":{"id":"t7"},"enabled":false})",
       {Reply::json(403, R"({"message":"Nur für die Verwaltung."})")},
       "Nur für die Verwaltung.",
       both},
      {R"({"team":{"id":"t7"}})",
       {Reply::json(404, "{}")},
       "Das kann der Server noch nicht.",
       both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // A new computer for each case, since a record kept by an earlier one could change the course
    // of the next.
    Computer fresh(fake.base_url(), runtime);
    team_state(c.state);
    fake.script("POST", "/v1/archive/setup", c.setup_reply);
    // The fake's log grows over the loop, so the count taken here marks where this case's requests
    // begin.
    const std::size_t before = asked().size();
    EXPECT_EQ(setup(fresh), std::unexpected(c.answer));
    const auto all = asked();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.asked);
    EXPECT_FALSE(fresh.record());
    // Keys are kept, unconfirmed, only for a set-up that was posted.
    EXPECT_EQ(fresh.has_record_file(), c.asked == both);
  }
  // The state itself could not be read.
  fake.script("GET", "/v1/archive", {Reply::json(500, R"({"message":"Wartung."})")});
  EXPECT_EQ(setup(a), std::unexpected(std::string("Wartung.")));
  EXPECT_FALSE(a.has_record_file());
}

// The service stores the set-up, but its answer never comes in time: the
// rerun finishes the same set-up instead of locking the team out.
TEST_F(Archive, ASetUpRunAgainAfterATimeOutFinishesWithTheSameKeys) {
  service::HttpOptions options = service::api_http_options();
  // A short limit, so the held reply runs into the time-out after a second.
  options.timeout = std::chrono::seconds(1);
  const service::ApiClient impatient(fake.base_url(), service::HttpClient::build(options).value(),
                                     runtime.blocking_executor());
  const ArchiveAccess access{
      impatient, a.install,
      store::SecretEntry(a.dir.path(), a.install.provider(), std::string(kArchiveEntry))};
  team_state(R"({"team":{"id":"t7"},"enabled":false})");
  // The reply is withheld until release(), so the request arrives and is logged while the client
  // gets no answer.
  fake.script("POST", "/v1/archive/setup", {Reply::json(200, "{}").held()});
  EXPECT_EQ(run(archive_setup(access, kSince)),
            std::unexpected(std::string("Keine Verbindung zum Server.")));
  fake.release();
  // The kept keys do not count as a membership before the service is known to hold their wrap.
  EXPECT_FALSE(a.record());
  const std::string parked = last_body("POST", "/v1/archive/setup")["recovery"];

  // The service holds the set-up now.
  team_state(R"({"team":{"id":"t7"},"enabled":true,"keyId":1})");
  fake.script("GET", "/v1/archive/recovery", {Reply::json(200, json{{"recovery", parked}}.dump())});
  // The rerun tries its kept keys on the wrap the service holds. They open it here, so the set-up
  // is completed, with the start from the first attempt and not the later one passed in.
  const auto recovery = run(archive_setup(access, kSince + 99));
  ASSERT_TRUE(recovery) << recovery.error();
  std::string typed;
  for (char c : *recovery)
    if (c != '-') typed += c;
  const auto key = unwrap_archive_key(parked, typed, kPurposeRecovery, "t7", 1);
  ASSERT_TRUE(key) << "the recovery key shown opens the wrap the service holds";
  ASSERT_TRUE(a.record());
  EXPECT_EQ(load_archive_key(*a.record()), *key);
  EXPECT_EQ(a.record()->since, kSince) << "the set-up's own start";
  // The rerun must not post again: one request in total covers both attempts.
  EXPECT_EQ(fake.count("POST", "/v1/archive/setup"), 1u);

  // Shown once: a third run is refused like any set-up over a switched-on archive.
  EXPECT_EQ(setup(a), std::unexpected(text(kAlreadyOnText)));
}

// Another computer's set-up won while this one's answer was lost: the wrap
// the service holds does not open under the kept keys. Finishing is refused
// and the kept set-up goes; a failed look at the wrap keeps it.
TEST_F(Archive, AKeptSetUpThatAnotherComputerOvertookIsDropped) {
  team_state(R"({"team":{"id":"t7"},"enabled":false})");
  // The answer leaves open whether the service took the set-up, so the keys stay in the record
  // unconfirmed.
  fake.script("POST", "/v1/archive/setup", {Reply::json(502, "{}")});
  ASSERT_FALSE(setup(a));
  ASSERT_TRUE(read_unconfirmed_setup(a.access().membership));

  team_state(R"({"team":{"id":"t7"},"enabled":true,"keyId":1})");
  fake.script("GET", "/v1/archive/recovery", {Reply::json(502, "{}")});
  // Only the already-on refusal is ruled out here. That answer goes with dropping the kept keys,
  // and a failed fetch proves nothing about whose wrap the service holds.
  EXPECT_NE(setup(a), std::unexpected(text(kAlreadyOnText)));
  EXPECT_TRUE(read_unconfirmed_setup(a.access().membership));

  // Same purpose, team and version as the kept set-up, so the keys alone make the wrap fail to
  // open.
  const auto others =
      wrap_archive_key(new_archive_key(), new_recovery_key(), kPurposeRecovery, "t7", 1);
  ASSERT_TRUE(others);
  fake.script("GET", "/v1/archive/recovery",
              {Reply::json(200, json{{"recovery", *others}}.dump())});
  EXPECT_EQ(setup(a), std::unexpected(text(kAlreadyOnText)));
  // The file itself is gone, not just hidden from record(), and the count below shows that no
  // second set-up was posted.
  EXPECT_FALSE(a.has_record_file());
  EXPECT_EQ(fake.count("POST", "/v1/archive/setup"), 1u);
}

TEST_F(Archive, PairingReadsOnlyTheRecordBeforeItPosts) {
  fake.script("POST", "/v1/archive/pair", {Reply::json(200, "{}")});
  EXPECT_EQ(pair(a), std::unexpected(text(kNoMembershipText)));
  // Four characters decode to three bytes, so the record names a team but its key cannot be
  // loaded.
  Device no_key{"t7", 2, "AAAA", kSince, true, false, "", {}, {}, {}};
  a.keep(no_key);
  EXPECT_EQ(pair(a), std::unexpected(text(kNoKeyText)));
  // Both refusals come from the record alone, before an archive request is made.
  EXPECT_TRUE(asked().empty());

  const ArchiveKey key = new_archive_key();
  ASSERT_TRUE(save_archive_key(a.access().membership, "t7", 2, key, kSince));
  const auto code = pair(a);
  ASSERT_TRUE(code) << code.error();
  // 16 characters in four groups with three dashes make 19.
  ASSERT_EQ(code->size(), 19u);
  EXPECT_EQ(asked(), std::vector<std::string>{"POST /v1/archive/pair"});
  std::string plain;
  for (char c : *code)
    if (c != '-') plain += c;
  EXPECT_TRUE(is_base32_code(plain, 16));
  // Members in ascending order; the blob opens with the code under the
  // record's team and version.
  const auto logged = fake.requests().back();
  // The body is compared as text below, because comparing parsed JSON would not notice a changed
  // member order.
  const json body = json::parse(logged.body);
  EXPECT_EQ(logged.body, R"({"blob":")" + body["blob"].get<std::string>() + R"(","id":")" +
                             pair_id(plain, "t7").value() + R"("})");
  // The record's version 2 is used, not the 3 the service would report, as pairing does not ask
  // for the state.
  EXPECT_EQ(unwrap_archive_key(body["blob"].get<std::string>(), plain, kPurposePair, "t7", 2), key);

  fake.script("POST", "/v1/archive/pair", {Reply::json(500, R"({"message":"Später."})")});
  EXPECT_EQ(pair(a), std::unexpected(std::string("Später.")));
}

// A pairing code whose letters have look-alike digits, parked for team t7
// under key version 3.
constexpr std::string_view kCode = "OIBAOIBAOIBAOIBA";
// Twice the length of a pairing code. archive_join tells the two apart by length: 16 characters go
// to the claim, 32 to the recovery wrap, and other lengths are refused.
constexpr std::string_view kRecovery = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

TEST_F(Archive, JoinReadsTypedCodesAsThePageSendsThem) {
  const ArchiveKey key = new_archive_key();
  const std::string blob = *wrap_archive_key(key, kCode, kPurposePair, "t7", 3);
  // Same key, code and version with only the team changed, so its refusal below shows that the
  // team is bound into the wrap.
  const std::string other_team_blob = *wrap_archive_key(key, kCode, kPurposePair, "t8", 3);
  const std::string recovery_blob = *wrap_archive_key(key, kRecovery, kPurposeRecovery, "t7", 3);
  const std::string enter = text(kEnterCodeText);
  const std::string code_wrong = text(kCodeMismatchText);
  const std::string recovery_wrong = text(kRecoveryMismatchText);

  struct Case {
    std::string typed;
    std::string claim_reply;     // empty: not scripted
    std::string recovery_reply;  // empty: not scripted
    ArchiveResult<void> answer;
    std::vector<std::string> asked;
  };
  const std::vector<std::string> claim = {"GET /v1/archive", "POST /v1/archive/pair/claim"};
  const std::vector<std::string> recover = {"GET /v1/archive", "GET /v1/archive/recovery"};
  const std::vector<std::string> state = {"GET /v1/archive"};
  const std::string claimed = R"({"blob":")" + blob + R"("})";
  const std::string recovered = R"({"recovery":")" + recovery_blob + R"("})";
  const Case cases[] = {
      {"OIBA-OIBA-OIBA-OIBA", claimed, "", {}, claim},
      {"oiba oiba-oiba\toiba", claimed, "", {}, claim},
      {" 0i8a-01ba oIBa\u00a0018A ", claimed, "", {}, claim},
      {"OIBAOIBAOIBAOIB", claimed, "", std::unexpected(enter), state},
      {"OIBAOIBAOIBAOIBAO", claimed, "", std::unexpected(enter), state},
      {"OIBAOIBAOIBAOIB9", claimed, "", std::unexpected(enter), state},
      {"", claimed, "", std::unexpected(enter), state},
      {"OIBA-OIBA-OIBA-OIBA", "{}", "", std::unexpected(code_wrong), claim},
      {"OIBA-OIBA-OIBA-OIBA", R"({"blob":7})", "", std::unexpected(code_wrong), claim},
      // Made on a computer of another team: opens with nothing here.
      {"OIBA-OIBA-OIBA-OIBA", R"({"blob":")" + other_team_blob + R"("})", "",
       std::unexpected(code_wrong), claim},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4567", "", recovered, {}, recover},
      {"abcdefghijklmnopqrstuvwxyz234567", "", recovered, {}, recover},
      {"ABCD-EFGH-IJKL-MNOP-QRST-UVWX-YZ23-4566", "", recovered, std::unexpected(recovery_wrong),
       recover},
      {"abcdefghijklmnopqrstuvwxyz234567", "", "{}", std::unexpected(recovery_wrong), recover},
  };
  team_state(R"({"team":{"id":"t7"},"enabled":true,"keyId":3})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + " / " + c.claim_reply + c.recovery_reply);
    Computer b(fake.base_url(), runtime);
    // Both routes are scripted in every case, one of them with an empty body, so it is the request
    // list that shows which one the join took.
    fake.script("POST", "/v1/archive/pair/claim", {Reply::json(200, c.claim_reply)});
    fake.script("GET", "/v1/archive/recovery", {Reply::json(200, c.recovery_reply)});
    const std::size_t before = asked().size();
    EXPECT_EQ(join(b, c.typed), c.answer);
    const auto all = asked();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        c.asked);
    if (c.asked == claim) {  // the pair id is the one of the normalised code and this team
      EXPECT_EQ(last_body("POST", "/v1/archive/pair/claim"),
                json({{"id", pair_id(kCode, "t7").value()}}));
    }
    const auto stored = b.record();
    ASSERT_EQ(stored.has_value(), c.answer.has_value());
    if (stored) {
      EXPECT_EQ(load_archive_key(*stored), key);
      EXPECT_EQ(stored->teamId, "t7");
      EXPECT_EQ(stored->keyId, 3u);
      EXPECT_EQ(stored->since, kSince + 5);
    }
  }
}

// The team is checked first: nonsense would otherwise be answered with the request to enter a
// code. Two states times two typed texts give four state requests, and no claim.
TEST_F(Archive, JoinNamesNoTeamBeforeItJudgesTheCode) {
  for (const char* state : {R"({"enabled":true})", R"({"team":{"id":""},"enabled":true})"}) {
    team_state(state);
    for (const char* typed : {"nonsense", "OIBA-OIBA-OIBA-OIBA"}) {
      SCOPED_TRACE(std::string(state) + typed);
      EXPECT_EQ(join(a, typed), std::unexpected(text(kNoTeamText)));
    }
  }
  EXPECT_EQ(asked(), std::vector<std::string>(4, "GET /v1/archive"));
  EXPECT_FALSE(a.has_record_file());

  // A refused claim passes the service's text on.
  team_state(R"({"team":{"id":"t7"}})");
  fake.script("POST", "/v1/archive/pair/claim",
              {Reply::json(410, R"({"message":"Code schon benutzt."})")});
  EXPECT_EQ(join(a, std::string(kCode)), std::unexpected(std::string("Code schon benutzt.")));
  EXPECT_FALSE(a.has_record_file());
}

TEST_F(Archive, JoinTakesTheReportedKeyVersion) {
  const ArchiveKey key = new_archive_key();
  struct Case {
    const char* key_id;  // as the service reports it
    std::uint32_t version;
  };
  const Case cases[] = {{"5", 5}, {"null", 1}, {"-5", 1}, {"5.5", 1}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_id);
    team_state(std::string(R"({"team":{"id":"t7"},"enabled":true,"keyId":)") + c.key_id + "}");
    // The blob is sealed under the version the case expects, so the join succeeds only if it opens
    // with exactly that one.
    const std::string blob = *wrap_archive_key(key, kCode, kPurposePair, "t7", c.version);
    fake.script("POST", "/v1/archive/pair/claim",
                {Reply::json(200, R"({"blob":")" + blob + R"("})")});
    ASSERT_EQ(join(a, std::string(kCode)), ArchiveResult<void>());
    EXPECT_EQ(a.record()->keyId, c.version);
  }
}

// The fake does not link one request to another, so the test itself carries what one computer
// posted into the replies the others get.
TEST_F(Archive, TwoComputersAndARecoveryShareOneKey) {
  // A sets the archive up and makes a pairing code.
  fake.script("POST", "/v1/archive/setup", {Reply::json(200, "{}")});
  const auto recovery = setup(a);
  ASSERT_TRUE(recovery);
  const std::string parked_recovery = last_body("POST", "/v1/archive/setup")["recovery"];
  fake.script("POST", "/v1/archive/pair", {Reply::json(200, "{}")});
  const auto code = pair(a);
  ASSERT_TRUE(code);
  const json parked = last_body("POST", "/v1/archive/pair");

  // The service now reports the archive as A left it.
  team_state(R"({"team":{"id":"t7"},"enabled":true,"keyId":1})");
  // The state above names version 1, the one the set-up made; under the fixture's 3 the wraps
  // would not open.
  fake.script("POST", "/v1/archive/pair/claim",
              {Reply::json(200, json({{"blob", parked["blob"]}}).dump())});
  fake.script("GET", "/v1/archive/recovery",
              {Reply::json(200, json({{"recovery", parked_recovery}}).dump())});

  Computer b(fake.base_url(), runtime);
  ASSERT_EQ(join(b, *code), ArchiveResult<void>());
  // Both sides derive the id from code and team on their own, so it has to agree without being
  // passed along.
  EXPECT_EQ(last_body("POST", "/v1/archive/pair/claim")["id"], parked["id"]);

  Computer c(fake.base_url(), runtime);
  ASSERT_EQ(join(c, *recovery), ArchiveResult<void>());

  const auto key = load_archive_key(*a.record());
  ASSERT_TRUE(key);
  EXPECT_EQ(load_archive_key(*b.record()), key);
  EXPECT_EQ(load_archive_key(*c.record()), key);
  // B, now a member itself, can pair a fourth computer.
  EXPECT_TRUE(pair(b));
}

}  // namespace
}  // namespace palvorin::archive
