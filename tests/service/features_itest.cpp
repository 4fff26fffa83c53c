/*
 * Runs the lookup at /v1/me against a scripted fake service and checks what it leaves in the
 * stored installation record and in the team snippet file. A FeaturesTest starts from a stored
 * record, scripts a reply, runs the lookup and then reads both stores back, so a reply is judged
 * by its lasting effect. Failures must leave both stores as they were. A second suite writes
 * records directly and checks which base address dictate_base derives from them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "records/snippet.hpp"
#include "service/endpoints.hpp"
#include "service/features.hpp"
#include "service/token.hpp"
#include "service_fixture.hpp"
#include "store/record_files.hpp"

namespace palvorin::service {
namespace {

using fakes::Reply;
using records::Install;
using records::Snippet;
using records::Snippets;

class FeaturesTest : public ServiceTest {
 protected:
  void SetUp() override { store(install("mine")); }

  // The lookup run to its end on this thread, as the file mode runs it.
  ApiResult<void> lookup() { return spawn_fetch_me(fetch_me(client, entry)); }

  std::filesystem::path team_file() const { return dir.path() / "team-snippets.json"; }
  // Gives 0 when stat fails. A caller must check the first value for non-zero, because two failed
  // calls would otherwise compare as the same file.
  static ino_t inode(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// Shares no cue with kTeam, so a leftover of the old list cannot pass for the new one.
const Snippets kOld = {{"gruss", "Liebe Grüße"}};
const Snippets kTeam = {{"mfg", "Mit freundlichen Grüßen"}, {"adr", "Bahnhofstrasse 1"}};
// Mixes the two accepted entry shapes, an object with cue and text and a two-element array. Both
// must end up as the plain pairs of kTeam.
const std::string kTeamJson = R"([{"cue":"mfg","text":"Mit freundlichen Grüßen"},["adr","Bahnhofstrasse 1"]])";

TEST_F(FeaturesTest, StoresTheSwissFlagsAndTheTeamSnippets) {
  using Text = std::optional<std::string>;
  // An empty swiss means that the stored node must be gone after the lookup, and an empty team
  // that the snippet file must be gone.
  struct Case {
    std::string reply;
    Text swiss;
    bool offered;
    Snippets team;
  };
  // A usable node also sets the offered flag when the reply leaves that flag out, as in the second
  // row. Values of the wrong type count as absent: the string "true" and the number 1 both give
  // false. One bad entry discards the whole snippet list, so the valid "mfg" beside {"cue":"y"} is
  // dropped too.
  const Case cases[] = {
      {R"({"swiss":"   ","swissOffered":false})", {}, false, {}},
      {R"({"swiss":" https://zh.node.example.ch/ "})", "https://zh.node.example.ch/", true, {}},
      {R"({"swissOffered":true})", {}, true, {}},
      {R"({"swiss":null,"swissOffered":"true"})", {}, false, {}},
      {R"({"swiss":42,"swissOffered":1})", {}, false, {}},
      // Only an absolute https:// address with a host is taken as the node.
      {R"({"swiss":"http://zh.node.example.ch"})", {}, false, {}},
      {R"({"swiss":"zh.node.example.ch","swissOffered":true})", {}, true, {}},
      {R"({"swiss":"https://"})", {}, false, {}},
      {R"({"swiss":"https:/zh.node.example.ch"})", {}, false, {}},
      {R"({"swiss":"ftp://zh.node.example.ch"})", {}, false, {}},
      {R"({"teamSnippets":)" + kTeamJson + "}", {}, false, kTeam},
      {R"({"teamSnippets":null})", {}, false, {}},
      {R"({"teamSnippets":[{"cue":"mfg","text":"x"},{"cue":"y"}]})", {}, false, {}},
      {R"({"teamSnippets":{"cue":"mfg","text":"x"}})", {}, false, {}},
      {R"({"swiss":"https://zh.node.example.ch","unknown":[1],"teamSnippets":[]})", "https://zh.node.example.ch",
       true, {}},
      // Not an object: nothing of the three, so everything is cleared.
      {R"([{"swiss":"https://zh.node.example.ch"}])", {}, false, {}},
      {R"("https://zh.node.example.ch")", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // Both flags and a snippet file are set before each row, so a field missing from the reply has
    // something to clear.
    Install before = install("mine");
    before.swiss = "https://old.node.example.ch";
    before.swissOffered = true;
    store(before);
    store::save_team_snippets(dir.path(), kOld);
    ASSERT_TRUE(std::filesystem::exists(team_file()));
    fake.script("GET", "/v1/me", {Reply::json(200, c.reply)});

    auto result = lookup();
    ASSERT_TRUE(result) << result.error().text();
    // The expectation is built from a fresh record and not from `before`, so the old flags cannot
    // slip into it. Comparing whole records also catches a change to the token or the server.
    Install after = install("mine");
    after.swiss = c.swiss;
    after.swissOffered = c.offered;
    EXPECT_EQ(stored(), after);
    EXPECT_EQ(store::load_team_snippets(dir.path()), c.team);
    // An empty list must remove the file, not leave one with an empty list in it.
    EXPECT_EQ(std::filesystem::exists(team_file()), !c.team.empty());
  }
  for (const auto& r : fake.requests()) {
    EXPECT_EQ(r.method + " " + r.path, "GET /v1/me");
    EXPECT_EQ(r.header("Authorization"), "Bearer mine.tok-mine");
    EXPECT_EQ(r.header("x-brand"), "orlenta");
  }
}

TEST_F(FeaturesTest, SameTeamSnippetsLeaveTheFileUntouched) {
  store::save_team_snippets(dir.path(), kTeam);
  // Putting a new file in place of the old one changes the inode, so an equal inode shows that no
  // such replacement took place.
  const ino_t before = inode(team_file());
  ASSERT_NE(before, 0u);
  fake.script("GET", "/v1/me", {Reply::json(200, R"({"teamSnippets":)" + kTeamJson + "}")});
  ASSERT_TRUE(lookup());
  EXPECT_EQ(inode(team_file()), before);
  EXPECT_EQ(store::load_team_snippets(dir.path()), kTeam);
}

TEST_F(FeaturesTest, FailedLookupStoresNothing) {
  struct Case {
    Reply reply;
    ApiError error;
  };
  // A message in a JSON error body is taken over, while a 403 with an HTML body falls back to a
  // fixed text. A 2xx reply without usable JSON, the 204 included, is reported like a lost
  // connection.
  const Case cases[] = {
      {Reply::json(500, R"({"message":"Wartung."})"), ApiError::temporary("Wartung.")},
      {Reply::json(404, "{}"), ApiError::unsupported()},
      {Reply::json(403, "<html></html>"), ApiError::rejected("Ridorur-Izazid gerade nicht erreichbar.")},
      {Reply::text(200, "kein JSON", "text/plain"), ApiError::temporary("Keine Verbindung zum Server.")},
      {Reply::status_only(204), ApiError::temporary("Keine Verbindung zum Server.")},
  };
  // Stored once for the whole table: as no row may change anything, each row also checks that the
  // one before it left the stores alone.
  Install before = install("mine");
  before.swiss = "https://old.node.example.ch";
  store(before);
  store::save_team_snippets(dir.path(), kOld);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    fake.script("GET", "/v1/me", {c.reply});
    auto result = lookup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(store::load_team_snippets(dir.path()), kOld);
  }

  // No reply at all.
  int port = 0;
  {
    // The service ends with this block, which leaves a port number that was in use a moment ago
    // and now has no listener.
    fakes::FakeService gone;
    port = gone.port();
  }
  ApiClient closed = build_api_client(
      platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:" + std::to_string(port)}}), rt.blocking_executor());
  Install there = before;
  // Record and client must name the same server, so the record is moved to the closed client's
  // base before the lookup.
  there.server = closed.base_url();
  store(there);
  auto result = spawn_fetch_me(fetch_me(closed, entry));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), ApiError::temporary("Keine Verbindung zum Server."));
  EXPECT_EQ(stored(), there);
}

TEST_F(FeaturesTest, InstallationRegisteredAnewMeanwhileKeepsItsFlags) {
  fake.script("GET", "/v1/me",
              {Reply::json(200, R"({"swiss":"https://zh.node.example.ch","teamSnippets":)" + kTeamJson + "}").held()});
  auto running = rt.spawn(fetch_me(client, entry));
  // The request must have left with the old token before the record is swapped. Without this wait
  // the lookup might read the "other" record from the start, and the race would not be tested.
  ASSERT_TRUE(fake.wait_for_count("GET", "/v1/me", 1));
  store(install("other"));
  fake.release();
  auto result = running.get();
  // The outer check is for a task that ended with a value, the inner one for a lookup that
  // succeeded.
  ASSERT_TRUE(result && *result);
  // The flags belong to the registration that asked for them, so the new record stays as it was.
  // The team snippets are not tied to a record and are still saved.
  EXPECT_EQ(stored(), install("other"));
  EXPECT_EQ(store::load_team_snippets(dir.path()), kTeam);
}

TEST_F(FeaturesTest, RefusedTokenIsRenewedAndTheLostSignInDoesNotStopIt) {
  store(install("mine", "anna@example.ch"));
  script_install("new");
  fake.script("GET", "/v1/me", {Reply::json(401, "{}"), Reply::json(200, R"({"swissOffered":true})")});
  ASSERT_TRUE(lookup());
  EXPECT_EQ(fake.count("GET", "/v1/me"), 2u);
  // The renewed record has lost its sign-in: the address moves from the second argument to the
  // third, the one that marks a pending new sign-in. The repeated lookup must still store its
  // flag.
  Install after = install("new", std::nullopt, "anna@example.ch");
  after.swissOffered = true;
  EXPECT_EQ(stored(), after);
}

// Stores no record in advance, since the first row needs the case without one.
class DictateBaseEntryTest : public ServiceTest {};

TEST_F(DictateBaseEntryTest, TakesTheStoredSwissNodeOnlyForTheDefaultEndpoint) {
  const std::string def(kDefaultServiceEndpoint);
  const std::string swiss(kSwissServiceEndpoint);
  const std::string test_server = "http://127.0.0.1:9";
  auto record = [&](std::string server, std::optional<std::string> node, std::string token = "t") {
    return Install{"i", std::move(token), std::move(server), std::nullopt, std::nullopt, std::move(node), true};
  };
  struct Case {
    const char* name;
    std::string base;
    std::optional<Install> stored;
    std::string expected;
  };
  // For the default base a stored https node wins after Unicode spaces and trailing slashes are
  // cut; otherwise the Swiss endpoint is used. The record counts only if its server equals the
  // base exactly, so one saved for the default plus "/" is ignored. Another base is returned as it
  // is, even when its record holds a node.
  const Case cases[] = {
      {"no record", def, std::nullopt, swiss},
      {"no node", def, record(def, std::nullopt), swiss},
      {"blank node", def, record(def, "    "), swiss},
      {"spaces and trailing /", def, record(def, "  https://node.example.ch/ "), "https://node.example.ch"},
      {"Unicode spaces", def, record(def, "\u00A0https://node.example.ch//\u3000"), "https://node.example.ch"},
      {"empty token still answers", def, record(def, "https://node.example.ch", ""), "https://node.example.ch"},
      {"record of another base", def, record(def + "/", "https://node.example.ch"), swiss},
      {"plain http node", def, record(def, "http://node.example.ch"), swiss},
      {"node without scheme", def, record(def, "node.example.ch"), swiss},
      {"other base address", test_server, record(test_server, "https://node.example.ch"), test_server},
      {"empty base address", "", record("", "https://node.example.ch"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record of the row before. Removing a file that does not exist is no error, so the
    // first row passes here too.
    std::filesystem::remove(store::secret_entry_path(entry.provider(), entry.name()));
    if (c.stored) {
      ASSERT_TRUE(store::write_install_record(entry.provider(), entry.name(), *c.stored));
    }
    EXPECT_EQ(dictate_base(c.base, entry), c.expected);
  }
}

}  // namespace
}  // namespace palvorin::service
