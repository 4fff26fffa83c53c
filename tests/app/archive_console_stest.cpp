// The team archive's console of the built program against a fake service,
// with computers that each have their own data folder and a plain store.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "archive/crypto.hpp"
#include "archive/device.hpp"
#include "archive/upload.hpp"
#include "fakes/fake_service.hpp"
#include "records/meta.hpp"
#include "store/clock.hpp"
#include "store/io_error.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/sealed.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using nlohmann::json;
using testing::ChildProcess;

constexpr char kUsage[] =
    "archiv: palvorin --archiv anmelden <mail> | status | einschalten | code | koppeln <code> | "
    "hochladen\n";

struct Console : ::testing::Test {
  testing::TempDir dir;
  fakes::FakeService fake;

  Console() {
    fake.script("POST", "/v1/install",
                {Reply::json(200, R"({"installId":"cli","token":"tok-cli"})")});
    team(false);
  }
  void team(bool enabled) {
    fake.script(
        "GET", "/v1/archive",
        {Reply::json(200,
                     std::string(R"({"team":{"id":"t7","name":"Praxis"},"keyId":1,"enabled":)") +
                         (enabled ? "true" : "false") + "}")});
  }

  fs::path data(const std::string& computer = "a") const {
    return dir.path() / computer / "local" / "ch.orlenta.ruzazuv";
  }
  store::SecretEntry entry(std::string_view name, const std::string& computer = "a") const {
    fs::create_directories(data(computer));
    return store::SecretEntry(data(computer), store::ProtectionProvider::plain(data(computer)),
                              std::string(name));
  }

  struct Run {
    int code;
    std::string out, err;
  };
  Run run(const std::vector<std::string>& args, const std::string& computer = "a",
          const std::optional<fs::path>& input = "/dev/null") {
    const fs::path home = dir.path() / computer;
    std::vector<std::string> all{"--archiv"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess p(PALVORIN_BINARY, all,
                   {{"HOME", (home / "home").string()},
                    {"LOCALAPPDATA", (home / "local").string()},
                    {"APPDATA", (home / "roaming").string()},
                    {"PALVORIN_API", fake.base_url()},
                    {"PATH", "/usr/bin:/bin"}},
                   input);
    const auto code = p.wait(30s);
    return {code.value_or(-1), p.out(), p.err()};
  }
  fs::path input(const std::string& text) const {
    const fs::path file = dir.path() / "stdin";
    testing::write_all(file, text);
    return file;
  }
  std::string body(const std::string& method, const std::string& path, std::size_t nth = 0) const {
    std::size_t seen = 0;
    for (const auto& r : fake.requests())
      if (r.method == method && r.path == path && seen++ == nth) return r.body;
    return "<none>";
  }
  // A finished meeting of the file mode.
  records::Meta file_meeting(const std::string& id, const std::string& computer,
                             std::uint64_t created) const {
    records::Meta m;
    m.id = id;
    m.kind = records::RecordingKind::Meeting;
    m.state = records::RecordingState::Done;
    m.createdAt = created;
    m.language = "de";
    m.lines = {{"Sprecher 1", 0, 1.5, "Grüezi " + id}};
    const fs::path folder = data(computer) / "recordings-datei" / id;
    fs::create_directories(folder);
    EXPECT_TRUE(records::write_meta(folder, m));
    return m;
  }
};

TEST_F(Console, AnyOtherFirstArgumentGivesTheUsageLine) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"Status"}, {"STATUS"}, {""}, {"--archiv"}, {"hilfe", "status"}}) {
    const Run r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
  EXPECT_TRUE(fake.requests().empty());

  // Arguments after the sub-command's own are ignored.
  fake.script("GET", "/v1/archive",
              {Reply::json(200, R"({"z":1.5,"a":{"y":null,"b":[true,"x"]}})")});
  const Run r = run({"status", "weiteres", "argument"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "{\"a\":{\"b\":[true,\"x\"],\"y\":null},\"z\":1.5}\ngekoppelt: false\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Console, SignInReadsTheCodeFromStandardInput) {
  fake.script("POST", "/v1/account/login", {Reply::json(200, R"({"requestId":"r-1"})")});
  fake.script("POST", "/v1/account/verify", {Reply::json(200, "{}")});
  Run r = run({"anmelden", "anna@praxis.ch"}, "a", input("\t 123 456 \u2003\nzweite Zeile\n"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "angemeldet\n");
  EXPECT_EQ(r.err, "Code aus der Mail: ");
  EXPECT_EQ(body("POST", "/v1/account/login"), R"({"email":"anna@praxis.ch"})");
  EXPECT_EQ(body("POST", "/v1/account/verify"), R"({"code":"123 456","requestId":"r-1"})");
  const auto install = fake.requests().back().header("Authorization");
  EXPECT_EQ(install, "Bearer cli.tok-cli");

  // No address, no request id in the reply, standard input closed: all empty.
  fake.script("POST", "/v1/account/login", {Reply::json(200, R"({"requestId":7})")});
  r = run({"anmelden"}, "a", std::nullopt);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(body("POST", "/v1/account/login", 1), R"({"email":""})");
  EXPECT_EQ(body("POST", "/v1/account/verify", 1), R"({"code":"","requestId":""})");

  // A code that is no text is refused before it is sent.
  r = run({"anmelden", "x"}, "a",
          input("12\xff"
                "34\n"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Code aus der Mail: archiv: Der Code ist kein gültiger Text.\n");

  // Standard input that cannot be read: the system's text.
  r = run({"anmelden", "x"}, "a", dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Code aus der Mail: archiv: " + store::os_error_text(EISDIR) + "\n");
  EXPECT_EQ(fake.count("POST", "/v1/account/verify"), 2u);

  // A failed login asks for nothing.
  fake.script("POST", "/v1/account/login",
              {Reply::json(422, R"({"message":"Diese Adresse geht nicht."})")});
  r = run({"anmelden", "nein"}, "a", input("999\n"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "archiv: Diese Adresse geht nicht.\n");
  EXPECT_EQ(fake.count("POST", "/v1/account/verify"), 2u);
}

TEST_F(Console, StatusSaysWhetherThisComputerHoldsAUsableKey) {
  Run r = run({"status"});
  EXPECT_EQ(r.out,
            "{\"enabled\":false,\"keyId\":1,\"team\":{\"id\":\"t7\",\"name\":\"Praxis\"}}"
            "\ngekoppelt: false\n");

  archive::Device device;
  device.teamId = "other-team";  // not compared with the service's
  device.key = archive::base64url_encode(std::string(31, 'k'));
  ASSERT_TRUE(archive::save_team_record(entry(archive::kArchiveCliEntry), device));
  EXPECT_TRUE(run({"status"}).out.ends_with("\ngekoppelt: false\n")) << "a key that does not load";
  device.key = archive::base64url_encode(std::string(32, 'k'));
  ASSERT_TRUE(archive::save_team_record(entry(archive::kArchiveCliEntry), device));
  r = run({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(r.out.ends_with("\ngekoppelt: true\n"));

  fake.script("GET", "/v1/archive", {Reply::status_only(404)});
  r = run({"status"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "archiv: Das kann der Server noch nicht.\n");
}

TEST_F(Console, TwoComputersSwitchOnPairJoinAndUpload) {
  fake.script("POST", "/v1/archive/setup", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/archive/pair", {Reply::json(200, "{}")});

  // The desktop program's membership is not the console's.
  archive::Device desktop;
  desktop.teamId = "t7";
  desktop.key = archive::base64url_encode(std::string(32, 'd'));
  ASSERT_TRUE(archive::save_team_record(entry(archive::kArchiveEntry), desktop));
  Run r = run({"code"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "archiv: Dieser Computer hat das Archiv noch nicht.\n");

  r = run({"einschalten"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Wiederherstellungsschlüssel: ")) << r.out;
  EXPECT_EQ(r.out.size(), std::string("Wiederherstellungsschlüssel: ").size() + 39 + 1);
  EXPECT_EQ(archive::read_archive_settings(entry(archive::kArchiveEntry)), desktop)
      << "the console leaves the desktop's membership alone";
  team(true);
  r = run({"einschalten"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "archiv: Das Archiv ist schon eingeschaltet.\n");

  r = run({"code"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 6 + 19 + 1);
  const std::string code = r.out.substr(6, 19);
  const json parked = json::parse(body("POST", "/v1/archive/pair"));
  fake.script("POST", "/v1/archive/pair/claim",
              {Reply::json(200, json{{"blob", parked["blob"]}}.dump())});

  r = run({"koppeln"}, "b");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "archiv: Bitte den Code (16 Zeichen) oder den Wiederherstellungsschlüssel (32 Zeichen) "
            "eingeben.\n");
  EXPECT_EQ(run({"hochladen"}, "b").out, "0 hochgeladen\n") << "no membership, no folder";
  r = run({"koppeln", code, "weiter"}, "b");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "gekoppelt\n");
  EXPECT_TRUE(run({"status"}, "b").out.ends_with("\ngekoppelt: true\n"));
  EXPECT_FALSE(archive::read_archive_settings(entry(archive::kArchiveEntry, "b")))
      << "the desktop program of b has not joined";

  // A finished meeting of b's file mode goes to the archive and opens with a's key.
  const std::uint64_t joined = store::now_millis();
  const records::Meta meeting = file_meeting("m1", "b", joined);
  fake.script("PUT", "/v1/archive/items/m1", {Reply::json(200, "{}")});
  r = run({"hochladen"}, "b");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "1 hochgeladen\n");
  const auto key = archive::load_archive_key(
      archive::read_archive_settings(entry(archive::kArchiveCliEntry)).value());
  ASSERT_TRUE(key);
  const auto opened = testing::open_sealed(
      archive::key_bytes(*key),
      json::parse(body("PUT", "/v1/archive/items/m1"))["data"].get<std::string>(),
      "palvorin-archive-v1|item|t7|m1|meeting");
  EXPECT_EQ(opened, archive::archive_entry_json(meeting, {}).dump());
  EXPECT_EQ(run({"hochladen"}, "b").out, "0 hochgeladen\n");

  // Five more with the third failing: the rerun sends the rest.
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "n" + std::to_string(i);
    file_meeting(id, "b", joined + i);
    fake.script("PUT", "/v1/archive/items/" + id, {Reply::json(200, "{}")});
  }
  fake.script("PUT", "/v1/archive/items/n3",
              {Reply::json(503, R"({"message":"Später nochmal."})"), Reply::json(200, "{}")});
  r = run({"hochladen"}, "b");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "archiv: Später nochmal.\n");
  EXPECT_EQ(archive::read_archive_settings(entry(archive::kArchiveCliEntry, "b")).value().sent,
            (std::vector<std::string>{"m1", "n1", "n2"}));
  r = run({"hochladen"}, "b");
  EXPECT_EQ(r.out, "3 hochgeladen\n");
  EXPECT_EQ(fake.count("PUT", "/v1/archive/items/n1"), 1u);

  // Nothing of the desktop program's start.
  for (const char* computer : {"a", "b"}) {
    for (const char* name :
         {"settings.json", "crash.json", "crash.tmp", "hang.json", "hang.tmp", "native-crashes"})
      EXPECT_FALSE(fs::exists(data(computer) / name)) << computer << " " << name;
  }
}

// A stand-in for the service's team archive that keeps what it is given: the
// state, the parked recovery wrap and pairings. `on_setup` runs once the
// set-up is stored and answers in its place.
struct ArchiveStandIn {
  std::mutex mutex;
  std::string team = "t7";
  bool enabled = false;
  std::string recovery;
  std::map<std::string, std::string> pairs;
  std::function<Reply()> on_setup = [] { return Reply::json(200, "{}"); };

  explicit ArchiveStandIn(fakes::FakeService& fake) {
    fake.serve("GET", "/v1/archive", [this](const fakes::LoggedRequest&) {
      std::lock_guard lock(mutex);
      return Reply::json(200,
                         json{{"team", {{"id", team}}}, {"keyId", 1}, {"enabled", enabled}}.dump());
    });
    fake.serve("POST", "/v1/archive/setup", [this](const fakes::LoggedRequest& r) {
      std::unique_lock lock(mutex);
      if (enabled) return Reply::json(409, R"({"message":"Schon eingeschaltet."})");
      recovery = json::parse(r.body)["recovery"];
      enabled = true;
      lock.unlock();
      return on_setup();
    });
    fake.serve("GET", "/v1/archive/recovery", [this](const fakes::LoggedRequest&) {
      std::lock_guard lock(mutex);
      return Reply::json(200, json{{"recovery", recovery}}.dump());
    });
    fake.serve("POST", "/v1/archive/pair", [this](const fakes::LoggedRequest& r) {
      std::lock_guard lock(mutex);
      const json body = json::parse(r.body);
      pairs[body["id"]] = body["blob"];
      return Reply::json(200, "{}");
    });
    fake.serve("POST", "/v1/archive/pair/claim", [this](const fakes::LoggedRequest& r) {
      std::lock_guard lock(mutex);
      const auto it = pairs.find(json::parse(r.body)["id"]);
      if (it == pairs.end()) return Reply::json(410, R"({"message":"Code schon benutzt."})");
      const std::string blob = it->second;
      pairs.erase(it);
      return Reply::json(200, json{{"blob", blob}}.dump());
    });
  }
  // The archive key that the service holds, as the recovery key opens it.
  std::optional<archive::ArchiveKey> key(const std::string& shown_recovery) {
    std::string typed;
    for (char c : shown_recovery)
      if (c != '-') typed += c;
    std::lock_guard lock(mutex);
    auto key = archive::unwrap_archive_key(recovery, typed, archive::kPurposeRecovery, team, 1);
    if (!key) return std::nullopt;
    return *key;
  }
};

// The service stores the set-up, but the computer never learns that it did:
// the answer is a 502, the connection is lost with the console, or the
// membership record cannot be written. Running the set-up again finishes it
// with the same keys, so that the team can use the archive.
TEST_F(Console, ASetUpWhoseAnswerWasLostIsFinishedByTheRerun) {
  enum class Loss { BadGateway, ConnectionLost, RecordNotWritten };
  for (const Loss loss : {Loss::BadGateway, Loss::ConnectionLost, Loss::RecordNotWritten}) {
    const std::string n = std::to_string(static_cast<int>(loss));
    SCOPED_TRACE("case " + n);
    const std::string a = "a" + n, b = "b" + n, c = "c" + n;
    ArchiveStandIn service(fake);
    const fs::path record = data(a) / "archive-cli.json";
    fs::create_directories(dir.path() / a / "roaming");  // nothing to move from there
    switch (loss) {
      case Loss::BadGateway:
        service.on_setup = [] { return Reply::json(502, R"({"message":"Gateway."})"); };
        break;
      case Loss::ConnectionLost:
        service.on_setup = [] { return Reply::json(200, "{}").held(); };
        break;
      case Loss::RecordNotWritten:
        // The entry's file becomes a folder: the record cannot replace it.
        service.on_setup = [&record] {
          fs::rename(record, record.string() + ".aside");
          fs::create_directories(record / "x");
          return Reply::json(200, "{}");
        };
        break;
    }

    if (loss == Loss::ConnectionLost) {
      ChildProcess p(PALVORIN_BINARY, {"--archiv", "einschalten"},
                     {{"HOME", (dir.path() / a / "home").string()},
                      {"LOCALAPPDATA", (dir.path() / a / "local").string()},
                      {"APPDATA", (dir.path() / a / "roaming").string()},
                      {"PALVORIN_API", fake.base_url()},
                      {"PATH", "/usr/bin:/bin"}});
      ASSERT_TRUE(fake.wait_for_count("POST", "/v1/archive/setup", 1, 30s));
      p.signal(SIGKILL);
      EXPECT_EQ(p.wait(30s), 128 + SIGKILL);
      fake.release();
    } else {
      const Run r = run({"einschalten"}, a);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.out, "") << "no recovery key is shown before the set-up is kept";
      EXPECT_TRUE(r.err.starts_with("archiv: ")) << r.err;
    }
    if (loss == Loss::RecordNotWritten) {
      fs::remove_all(record);
      fs::rename(record.string() + ".aside", record);
    }
    EXPECT_TRUE(run({"status"}, a).out.ends_with("gekoppelt: false\n"));

    service.on_setup = [] { return Reply::json(200, "{}"); };
    Run r = run({"einschalten"}, a);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string shown = r.out.substr(r.out.find(": ") + 2, 39);
    EXPECT_EQ(r.out, "Wiederherstellungsschlüssel: " + shown + "\n");
    const auto key = service.key(shown);
    ASSERT_TRUE(key) << "the service's recovery wrap opens with the key shown";
    // Shown once: the set-up is done now, and the record keeps no recovery key.
    r = run({"einschalten"}, a);
    EXPECT_EQ(r.err, "archiv: Das Archiv ist schon eingeschaltet.\n");
    EXPECT_EQ(r.out, "");
    std::string plain;
    for (char ch : shown)
      if (ch != '-') plain += ch;
    EXPECT_EQ(testing::read_all(record).find(plain), std::string::npos);

    // A second computer joins by code, a third by the recovery key.
    r = run({"code"}, a);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(run({"koppeln", r.out.substr(6, 19)}, b).out, "gekoppelt\n");
    EXPECT_EQ(run({"koppeln", shown}, c).out, "gekoppelt\n");

    // What each of them uploads opens with the key the service holds.
    for (const std::string& computer : {a, b, c}) {
      const std::string id = "m" + computer;
      const records::Meta meeting = file_meeting(id, computer, store::now_millis());
      fake.script("PUT", "/v1/archive/items/" + id, {Reply::json(200, "{}")});
      EXPECT_EQ(run({"hochladen"}, computer).out, "1 hochgeladen\n") << computer;
      const auto opened = testing::open_sealed(
          archive::key_bytes(*key),
          json::parse(body("PUT", "/v1/archive/items/" + id))["data"].get<std::string>(),
          "palvorin-archive-v1|item|t7|" + id + "|meeting");
      EXPECT_EQ(opened, archive::archive_entry_json(meeting, {}).dump()) << computer;
    }
  }
}

// Another computer switched the archive on: an unfinished set-up of this one
// cannot take it over, and is refused as any other.
TEST_F(Console, ASetUpOverAnotherComputersArchiveStaysRefused) {
  ArchiveStandIn service(fake);
  service.on_setup = [] { return Reply::json(502, R"({"message":"Gateway."})"); };
  EXPECT_EQ(run({"einschalten"}, "a").code, 1);
  // The service forgets it; "b" switches the archive on with its own key.
  {
    std::lock_guard lock(service.mutex);
    service.enabled = false;
  }
  service.on_setup = [] { return Reply::json(200, "{}"); };
  ASSERT_EQ(run({"einschalten"}, "b").code, 0);
  const Run r = run({"einschalten"}, "a");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "archiv: Das Archiv ist schon eingeschaltet.\n");
  EXPECT_EQ(fake.count("POST", "/v1/archive/setup"), 2u);
}

// A team id that no key can be derived from is the service's text like any
// other: each step that derives from it fails with its own text, and the
// console ends as on any failure.
TEST_F(Console, ATeamIdTooLongForTheKeyDerivationFailsWithoutACrash) {
  const std::string team(40000, 't');
  fake.script("GET", "/v1/archive",
              {Reply::json(200, json{{"team", {{"id", team}}}, {"enabled", false}}.dump())});
  fake.script("POST", "/v1/archive/setup", {Reply::json(200, "{}")});
  fake.script("POST", "/v1/archive/pair/claim", {Reply::json(200, R"({"blob":""})")});

  Run r = run({"einschalten"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "archiv: Schlüssel ungültig.\n");
  r = run({"koppeln", "ABCD-EFGH-IJKL-MNOP"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "archiv: Der Code passt nicht.\n");
  EXPECT_EQ(fake.count("POST", "/v1/archive/setup") + fake.count("POST", "/v1/archive/pair/claim"),
            0u);

  // The same team id in a stored record.
  ASSERT_TRUE(archive::save_archive_key(entry(archive::kArchiveCliEntry), team, 1,
                                        archive::new_archive_key(), 0));
  r = run({"code"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "archiv: Schlüssel ungültig.\n");
}

}  // namespace
}  // namespace palvorin
