// The share box's three commands as the page sends them, with the team's rule
// read from a fake service: every answer, and share.json after each.
#include <gtest/gtest.h>

#include <regex>

#include "app/commands.hpp"
#include "app/send_command.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/opener.hpp"
#include "store/install.hpp"
#include "test_support/core_commands.hpp"
#include "test_support/files.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using nlohmann::json;

// The account answer the constructor scripts for the fake service: the rule "to": "company" with
// the domain firma.ch. Its email matches the address signed in there, so tests can type it as one
// of the user's own.
constexpr char kCompanyTeam[] =
    R"({"email":"ich@firma.ch","team":{"name":"T","protocol":{"to":"company","domain":"firma.ch"}}})";

// Members initialise in declaration order, so dialog, opener and layout must stay above words and
// bodies, which are built from them. Each test gets a fresh fixture, hence its own folder, cache
// and request counts.
struct ShareCommands : core::CoreCommands {
  platform::fake::FakeFileDialog dialog;
  platform::fake::FakeOpener opener;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::us();
  WordServices words{dir.path(), runtime.blocking_executor(), dialog,
                     [](std::function<void()>) { return false; }};
  AppCommands bodies{
      core, words,
      CommandServices{opener, layout, platform::fixed_env({}), {}, runtime.executor(), [] {}}};
  fs::path folder;

  ShareCommands() {
    folder = recording("m1", [](records::Meta& m) {
      m.kind = records::RecordingKind::Meeting;
      m.state = records::RecordingState::Done;
      m.summary.emplace().title = "Planung";
    });
    fake.script("GET", "/v1/account", {Reply::json(200, kCompanyTeam)});
    sign_in("ich@firma.ch");
    const store::SecretEntry calendar(dir.path(), core.install_entry.provider(), "calendar");
    EXPECT_TRUE(store::save_calendar_link(calendar, {"google", "kal@firma.ch", "r", false}));
  }

  // Kept out of the constructor because ASSERT_TRUE returns from its function and needs one that
  // returns void. Without an email the installation is saved as not signed in, still pointing at
  // the fake service.
  void sign_in(const std::optional<std::string>& email) {
    ASSERT_TRUE(store::save_install(
        core.install_entry, {"i", "t", fake.base_url(), email, std::nullopt, std::nullopt, false}));
  }
  // Blocks until the answer is there, like now() and stop(). The tests read share.json straight
  // afterwards, so they rely on the command writing it before it answers.
  shell::Outcome to(const std::string& addresses, const std::string& id = "m1") {
    return send_command(bodies, runtime.executor(), "share_protocol_to",
                        {{"id", id}, {"addresses", addresses}});
  }
  shell::Outcome now(const std::string& id = "m1") {
    return send_command(bodies, runtime.executor(), "share_protocol_now", {{"id", id}});
  }
  shell::Outcome stop(const std::string& id = "m1") {
    return send_command(bodies, runtime.executor(), "share_protocol_stop", {{"id", id}});
  }
  // share.json with its key, which must be a fresh 32-byte key, as "KEY".
  std::string share_text() {
    std::string text = testing::read_all(folder / "share.json");
    std::smatch key;
    // 32 bytes are 256 bits, which at 6 bits a character take 43 characters of unpadded base64url.
    // A key of another length or alphabet stays in the text, and the comparison with "KEY" then
    // fails.
    if (std::regex_search(text, key, std::regex(R"re("key": "([A-Za-z0-9_-]{43})")re")))
      text.replace(key.position(1), key.length(1), "KEY");
    return text;
  }
};

shell::Outcome error(const std::string& text) {
  return std::unexpected(text);
}

// Answers arrive as JSON text, so an expected sentence has to carry its quotes and escapes. A
// command with nothing to tell answers "null" instead.
std::string reply(const std::string& text) {
  return json(text).dump();
}

TEST_F(ShareCommands, AddressesAreReadCleanedAndFilteredByTheTeamsRule) {
  const std::string team_only = "Dein Team schickt Protokolle nur an Adressen @firma.ch.";
  struct Case {
    std::string typed;
    shell::Outcome answer;
  };
  // In the second case commas, semicolons and white space separate the pieces, and none that
  // remains is an address: nix has no @, @firma.ch nothing before it, and a@.ch a domain starting
  // with a dot. The last case shows that a subdomain does not count as the team's domain.
  const Case refused[] = {
      {"", error("Bitte mindestens eine E-Mail-Adresse eingeben.")},
      {" ,; \n nix,@firma.ch;a@.ch", error("Bitte mindestens eine E-Mail-Adresse eingeben.")},
      // The user's own addresses are dropped without a word.
      {"ich@firma.ch, <KAL@Firma.ch>", error("Diese Adressen haben das Protokoll schon.")},
      {"a@other.ch", error(team_only)},
      {"a@sub.firma.ch", error(team_only)},
  };
  // The cases share one fixture, so a file written by an earlier one would fail those after it
  // too.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(to(c.typed), c.answer);
    EXPECT_FALSE(fs::exists(folder / "share.json"));
    EXPECT_FALSE(worker_woken());
  }

  EXPECT_EQ(to("<Anna@Firma.ch>, bea@firma.ch;\n x@other.ch\tANNA@firma.ch"),
            reply("Geht an 2 Teilnehmer. Eine Adresse bekommt es nicht (so hat es dein Team "
                  "eingestellt)."));
  // Asking must also clear the mark: the check after stop() expects false although the additions
  // before it woke the worker.
  EXPECT_TRUE(worker_woken());
  const std::string first = share_text();
  EXPECT_EQ(first, R"({
  "key": "KEY",
  "pending": [
    "anna@firma.ch",
    "bea@firma.ch"
  ],
  "due": 0,
  "auto": false,
  "stopped": false,
  "sent": [],
  "expiresAt": null,
  "attempts": 0,
  "nextTry": 0,
  "error": null,
  "failed": false
})");
  // The key starts at offset 12, after the brace, the line break, two spaces and the name with its
  // opening quote. It is read from the raw file because share_text() hides it.
  const std::string key = testing::read_all(folder / "share.json").substr(12, 43);

  // Typed again it counts once and stays where it is.
  EXPECT_EQ(to("bea@FIRMA.CH"), reply("Geht an 1 Teilnehmer."));
  EXPECT_TRUE(worker_woken());
  EXPECT_EQ(share_text(), first);

  // A stop empties the waiting list and sets the flag but keeps the key, and the worker is not
  // woken for it.
  EXPECT_EQ(stop(), "null");
  EXPECT_FALSE(worker_woken());
  EXPECT_EQ(share_text(), R"({
  "key": "KEY",
  "pending": [],
  "due": 0,
  "auto": false,
  "stopped": true,
  "sent": [],
  "expiresAt": null,
  "attempts": 0,
  "nextTry": 0,
  "error": null,
  "failed": false
})");
  // Sending now does not undo a stop.
  EXPECT_EQ(now(), "null");
  EXPECT_TRUE(worker_woken());
  EXPECT_NE(share_text().find(R"("stopped": true)"), std::string::npos);

  // A new addition does lift the stop. Only carl is waiting afterwards, as anna and bea were
  // dropped by it.
  EXPECT_EQ(to("carl@firma.ch"), reply("Geht an 1 Teilnehmer."));
  EXPECT_EQ(testing::read_all(folder / "share.json").substr(12, 43), key) << "the key stays";
  EXPECT_NE(share_text().find(R"("pending": [
    "carl@firma.ch"
  ],
  "due": 0,
  "auto": false,
  "stopped": false)"),
            std::string::npos);
  // to() runs eight times in this test, yet the account is fetched once.
  EXPECT_EQ(fake.count("GET", "/v1/account"), 1u) << "the team's rule is kept ten minutes";
}

TEST_F(ShareCommands, AProtocolGoesToThirtyPeopleAtMost) {
  // Every state field gets a value other than its default, so that the checks below can tell what
  // an addition resets from what it keeps.
  records::Share share;
  for (int i = 1; i <= 28; ++i) share.sent.push_back("s" + std::to_string(i) + "@firma.ch");
  share.due = 5;
  share.nextTry = 7;
  share.stopped = true;
  share.failed = true;
  share.error = "Abgelehnt.";
  share.attempts = 3;
  share.expiresAt = 99;
  testing::write_all(folder / "share.json", records::to_json_pretty(share));

  // 28 sent leave room for two, so n1 and n2 go in and n3 to n5 are the three refused. s1 has the
  // protocol already and is in neither count.
  EXPECT_EQ(to("n1@firma.ch n2@firma.ch n3@firma.ch n4@firma.ch n5@firma.ch s1@firma.ch"),
            reply("Geht an 2 Teilnehmer. 3 Adressen bekommen es nicht (so hat es dein Team "
                  "eingestellt)."));
  auto stored = records::from_json_text<records::Share>(testing::read_all(folder / "share.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pending, (std::vector<std::string>{"n1@firma.ch", "n2@firma.ch"}));
  EXPECT_EQ(stored->key.size(), 43u);
  EXPECT_EQ(stored->due, 0u);
  EXPECT_EQ(stored->nextTry, 0u);
  EXPECT_FALSE(stored->stopped || stored->failed || stored->error);
  EXPECT_EQ(stored->attempts, 3u) << "kept";
  EXPECT_EQ(stored->expiresAt, std::optional<std::uint64_t>(99)) << "kept";
  EXPECT_TRUE(worker_woken());

  // With 30 sent the share is still made due, and nothing is added.
  share.sent.push_back("s29@firma.ch");
  share.sent.push_back("s30@firma.ch");
  // The local share still holds the old due, error and flags, since to() changed only the file.
  // Writing it again makes the resets visible a second time, here together with an error answer.
  testing::write_all(folder / "share.json", records::to_json_pretty(share));
  EXPECT_EQ(to("n9@firma.ch"), error("Ein Protokoll geht an höchstens 30 Personen."));
  stored = records::from_json_text<records::Share>(testing::read_all(folder / "share.json"));
  EXPECT_TRUE(stored->pending.empty());
  EXPECT_FALSE(stored->stopped || stored->failed || stored->error || stored->due ||
               stored->nextTry);
  EXPECT_FALSE(worker_woken());
}

TEST_F(ShareCommands, TheThirtyCountTheAddressesStillWaiting) {
  // The list ends in a separator, which is harmless because empty pieces are dropped.
  auto addresses = [](const char* name, int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += name + std::to_string(i) + "@firma.ch, ";
    return out;
  };
  EXPECT_EQ(to(addresses("a", 1, 30)), reply("Geht an 30 Teilnehmer."));
  EXPECT_EQ(to(addresses("b", 1, 30)), error("Ein Protokoll geht an höchstens 30 Personen."));
  auto stored = records::from_json_text<records::Share>(testing::read_all(folder / "share.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pending.size(), 30u);

  // Some have it, some wait: an address already waiting keeps its place and
  // new ones fill what is left.
  records::Share share;
  for (int i = 1; i <= 20; ++i) share.sent.push_back("s" + std::to_string(i) + "@firma.ch");
  for (int i = 1; i <= 8; ++i) share.pending.push_back("p" + std::to_string(i) + "@firma.ch");
  testing::write_all(folder / "share.json", records::to_json_pretty(share));
  // 20 sent and 8 waiting leave two places, taken by n1 and n2. With p3, already waiting, that
  // makes three recipients; n3 and n4 are refused, and the waiting list grows from 8 to 10.
  EXPECT_EQ(to("p3@firma.ch " + addresses("n", 1, 4)),
            reply("Geht an 3 Teilnehmer. 2 Adressen bekommen es nicht (so hat es dein Team "
                  "eingestellt)."));
  stored = records::from_json_text<records::Share>(testing::read_all(folder / "share.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->pending.size(), 10u);
  EXPECT_EQ(stored->pending.back(), "n2@firma.ch");
  EXPECT_EQ(to("p5@firma.ch"), reply("Geht an 1 Teilnehmer.")) << "waiting already, at the limit";
}

TEST_F(ShareCommands, RefusalsNameTheirReason) {
  // This recording has a summary but is not done, while the next one is done but has no summary
  // set. Either is enough for the refusal.
  recording("running", [](records::Meta& m) {
    m.kind = records::RecordingKind::Meeting;
    m.state = records::RecordingState::Pending;
    m.summary = records::Summary{};
  });
  recording("dictation", [](records::Meta& m) { m.state = records::RecordingState::Done; });
  fs::create_directories(recordings / "nometa");
  // The empty id and ../m1 would name folders other than a recording's own, and nometa is a folder
  // with nothing in it. All are answered like an unknown id.
  for (const std::string id : {"unknown", "../m1", "", "nometa"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(to("a@firma.ch", id), error("Gibt es nicht."));
    EXPECT_EQ(now(id), error("Gibt es nicht."));
    EXPECT_EQ(stop(id), error("Gibt es nicht."));
  }
  EXPECT_EQ(to("a@firma.ch", "running"), error("Das Protokoll ist noch nicht fertig."));
  EXPECT_EQ(to("a@firma.ch", "dictation"), error("Das Protokoll ist noch nicht fertig."));
  // Must come before the first successful to(), which would give m1 a share.
  EXPECT_EQ(now(), error("Gibt es nicht.")) << "no share yet";
  EXPECT_EQ(stop(), error("Gibt es nicht."));

  // An unreadable share counts as none, and an addition replaces it.
  testing::write_all(folder / "share.json", R"({"key":"","key":""})");
  EXPECT_EQ(now(), error("Gibt es nicht."));
  EXPECT_EQ(to("a@firma.ch"), reply("Geht an 1 Teilnehmer."));
  EXPECT_EQ(
      records::from_json_text<records::Share>(testing::read_all(folder / "share.json"))->pending,
      std::vector<std::string>{"a@firma.ch"});

  // The addition above has already fetched the team's rule, so this shows that a kept rule does
  // not stand in for being signed in.
  sign_in(std::nullopt);
  EXPECT_EQ(to("a@firma.ch"), error("Bitte zuerst unter Konto anmelden."));
}

TEST_F(ShareCommands, ATeamWithoutARuleOrADomainLetsNothingThrough) {
  // Scripted before the first command, so nothing is cached yet. The rule says "all", but with
  // "invited" true the answer is that of a team without sharing.
  fake.script("GET", "/v1/account",
              {Reply::json(200, R"({"email":"ich@firma.ch","team":{"name":"T","invited":true,)"
                                R"("protocol":{"to":"all"}}})")});
  EXPECT_EQ(to("a@firma.ch"),
            error("Protokolle verschicken gibt es mit Orlenta Vandrix, wenn dein Team es "
                  "eingeschaltet hat."));
  // Without this reset the rule fetched before would still be used and the new account answer
  // never read; the same holds for the reset below.
  core.team_share_cache.with([](auto& c) { c.reset(); });
  fake.script("GET", "/v1/account",
              {Reply::json(200, R"({"team":{"protocol":{"to":"company","domain":null}}})")});
  EXPECT_EQ(to("a@firma.ch"), error("An diese Adressen geht das Protokoll nicht."));
  core.team_share_cache.with([](auto& c) { c.reset(); });
  fake.script("GET", "/v1/account",
              {Reply::json(200, R"({"team":{"protocol":{"to":"company","domain":"Firma.ch"}}})")});
  EXPECT_EQ(to("a@firma.ch"), error("Dein Team schickt Protokolle nur an Adressen @Firma.ch."));
}

}  // namespace
}  // namespace palvorin::app
