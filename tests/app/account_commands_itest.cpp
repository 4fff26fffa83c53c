// The account's commands as the page sends them, against a fake service: the
// bodies' answers, and what this brand leaves out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/commands.hpp"
#include "app/send_command.hpp"
#include "archive/device.hpp"
#include "platform/fake/desktop.hpp"
#include "platform/fake/file_dialog.hpp"
#include "platform/fake/opener.hpp"
#include "store/install.hpp"
#include "test_support/core_fixture.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/sockets.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using nlohmann::json;

// The ServiceCore base is built before the members, so their initialisers can use its directory,
// runtime and core. Among the members the order counts too: `bodies` is handed words, opener and
// layout and therefore stands after them.
struct AccountCommands : ::testing::Test, core::ServiceCore {
  platform::fake::FakeFileDialog dialog;
  platform::fake::FakeOpener opener;
  platform::fake::FakeKeyLayout layout = platform::fake::FakeKeyLayout::us();
  // Atomic because the callback that counts may run on another thread than the test; the tests
  // poll it for the same reason.
  std::atomic<int> changes{0};
  // The account's bodies need no dialog and no main thread.
  WordServices words{dir.path(), runtime.blocking_executor(), dialog,
                     [](std::function<void()>) { return false; }};
  AppCommands bodies{
      core, words,
      CommandServices{
          opener, layout, platform::fixed_env({}), {}, runtime.executor(), [this] { ++changes; }}};

  // Takes the same way as a command from the page: a name and JSON arguments in, JSON text or a
  // failure text out.
  shell::Outcome send(const std::string& name, json args = json::object()) {
    return send_command(bodies, runtime.executor(), name, std::move(args));
  }
  // Writes the install record directly and so needs no request to the service; without an email
  // the record stands for a signed-out install.
  void sign_in(const std::optional<std::string>& email) {
    ASSERT_TRUE(store::save_install(core.install_entry,
                                    {"i", "t", api, email, std::nullopt, std::nullopt, false}));
  }
};

TEST_F(AccountCommands, SignInViewAndSignOutAnswerThePage) {
  // The quotes inside the id show that it is escaped on the way out and comes back unharmed as an
  // argument of account_verify.
  fake.script("POST", "/v1/account/login", {Reply::json(200, R"({"requestId":"req \"7\""})")});
  fake.script("POST", "/v1/account/verify", {Reply::json(200, "{}")});
  fake.script("GET", "/v1/account",
              {Reply::json(200, R"({"email":"a@b.ch","team":{"name":"<b>N</b>"}})")});
  fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/account/logout", {Reply::json(200, "{}")});
  // The markup in the team's name must reach the page as it is: the command passes data on, and
  // showing it as text is left to whoever displays it.
  const std::string view =
      R"({"available":true,"email":"a@b.ch","relogin":null,"google":false,"microsoft":false,)"
      R"("team":{"name":"<b>N</b>"}})";

  EXPECT_EQ(send("account_login", {{"email", "a@b.ch"}}), R"("req \"7\"")");
  EXPECT_EQ(send("account_verify", {{"requestId", "req \"7\""}, {"code", "123456"}}), view);
  // Waited for, since this request need not be finished when the command answers.
  EXPECT_TRUE(fake.wait_for_count("GET", "/v1/me", 1));
  EXPECT_TRUE(testing::eventually([&] { return changes.load() == 1; }));
  EXPECT_EQ(send("account_state"), view);
  EXPECT_EQ(send("account_logout"), "null");
  EXPECT_TRUE(testing::eventually([&] { return changes.load() == 2; }));
  // Signing out clears the email but keeps the record itself, otherwise there would be nothing to
  // look into here.
  EXPECT_EQ(store::stored_install(core.install_entry)->email, std::nullopt);

  // The service's own message becomes the failure text that the page gets.
  fake.script("DELETE", "/v1/account", {Reply::json(403, R"({"message":"Nur mit Code."})")});
  EXPECT_EQ(send("account_delete"), shell::Outcome(std::unexpected("Nur mit Code.")));
  // A 404 is no failure for the view: it answers normally with "available" false and everything
  // else empty.
  fake.script("GET", "/v1/account", {Reply::json(404, "")});
  EXPECT_EQ(
      send("account_state"),
      R"({"available":false,"email":null,"relogin":null,"google":false,"microsoft":false,"team":null})");
  EXPECT_EQ(fake.count("GET", "/v1/me"), 2u);
}

TEST_F(AccountCommands, WhatThisBrandLeavesOutIsRefusedWithoutARequestOrAListener) {
  // Once signed out and once signed in, so the refusal cannot depend on the account's state.
  for (const auto& email : {std::optional<std::string>(), std::optional<std::string>("a@b.ch")}) {
    sign_in(email);
    const std::size_t listening = testing::listening_sockets();
    // Fixes the starting count at the fake service's single socket; a sign-in that began to listen
    // for a redirect would raise it to two.
    ASSERT_EQ(listening, 1u) << "the fake service's own";
    for (const auto& [name, text] :
         {std::pair{"account_google", "Das gibt es hier nicht."},
          std::pair{"account_microsoft", "Das gibt es hier nicht."},
          std::pair{"calendar_connect", "Den Kalender gibt es hier nicht."}}) {
      EXPECT_EQ(send(name), shell::Outcome(std::unexpected(text))) << name;
      EXPECT_EQ(testing::listening_sockets(), listening) << name;
    }
  }
  // Gives a request started in the background time to arrive; without the pause the empty list
  // could merely mean that it was looked at too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(changes.load(), 0);
}

// The same bodies serve the team archive's commands: a team id that no key
// can be derived from (here 40,000 bytes, from the service or a stored
// record) answers each command with its failure, and the program goes on.
TEST_F(AccountCommands, ATeamIdTooLongForTheKeyDerivationAnswersWithAFailure) {
  const std::string team(40000, 't');
  // Here the long id comes from the service; further down it comes from a stored record.
  fake.script("GET", "/v1/archive",
              {Reply::json(200, json{{"team", {{"id", team}}}, {"enabled", false}}.dump())});
  EXPECT_EQ(send("team_archive_enable"), std::unexpected(std::string("Schlüssel ungültig.")));
  EXPECT_EQ(send("team_archive_join", {{"code", "ABCD-EFGH-IJKL-MNOP"}}),
            std::unexpected(std::string("Der Code passt nicht.")));
  // Neither step that would change the archive was posted, so both commands failed before that
  // point.
  EXPECT_EQ(fake.count("POST", "/v1/archive/setup") + fake.count("POST", "/v1/archive/pair/claim"),
            0u);

  // Stored without going through the commands, since joining with this id fails; only so can
  // pairing meet a membership that holds it.
  const store::SecretEntry membership(dir.path(), core.install_entry.provider(), "archive");
  ASSERT_TRUE(archive::save_archive_key(membership, team, 1, archive::new_archive_key(), 0));
  EXPECT_EQ(send("team_archive_pair"), std::unexpected(std::string("Schlüssel ungültig.")));
  // Any answer will do, as long as it is not a failure: a record with an unusable id must not
  // block the view.
  EXPECT_TRUE(send("team_archive_state")) << "the archive view still answers";
}

TEST_F(AccountCommands, WhatsNewAnswersNullAndTouchesNothing) {
  const fs::path seen = dir.path() / "seen-version.txt";
  EXPECT_EQ(send("whats_new"), "null");
  EXPECT_FALSE(fs::exists(seen));

  testing::write_all(seen, "1.3.9");
  // Sets the file's time back by an hour. Writing the same version again would leave the content
  // equal but move the time to now, so comparing both catches even that.
  const fs::file_time_type written = fs::last_write_time(seen) - 1h;
  fs::last_write_time(seen, written);
  EXPECT_EQ(send("whats_new"), "null");
  EXPECT_EQ(testing::read_all(seen), "1.3.9");
  EXPECT_EQ(fs::last_write_time(seen), written);
  EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
}  // namespace palvorin::app
