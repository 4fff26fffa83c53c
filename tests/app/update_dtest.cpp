// The program updating itself on the harness's desktop: a copy of the
// program built with a test key, a feed and a download on loopback (through
// PALVORIN_UPDATE_FEED), and as the newer version a small program that
// reports how it was started.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "app/program_fixture.hpp"
#include "app/test_update_key.hpp"
#include "app/tray_bus.hpp"
#include "fakes/fake_service.hpp"
#include "platform/minisign_signer.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using testing::ChildProcess;
using testing::eventually;
using testing::read_all;

constexpr char kFeedPath[] = "/download/linux.json";
constexpr char kFilePath[] = "/files/palvorin-9.0.0";
constexpr char kUpdatesItem[] = "Nach Updates suchen \u2026";
constexpr char kInstallItem[] = "Update installieren und neu starten";
// The signed comment of the offered version on this platform.
constexpr char kSignedAs[] = "palvorin 9.0.0 linux-x86_64";

struct SelfUpdate : testing::ProgramFolders {
  fakes::FakeService site;
  testing::MinisignSigner signer{testing::kTestUpdateSeed, testing::kTestUpdateKeyId};
  const std::string old_program = read_all(PALVORIN_TEST_KEY_BINARY);
  const std::string new_program = read_all(UPDATE_HELPER_NEW);

  SelfUpdate() {
    fs::create_directories(program().parent_path());
    fs::copy_file(PALVORIN_TEST_KEY_BINARY, program());
    fs::permissions(program(), fs::perms::owner_all);
    fs::create_directories(dir.path() / "helper");
  }
  fs::path program() const { return dir.path() / "bin" / "palvorin"; }

  std::map<std::string, std::string> env() const {
    auto e = ProgramFolders::env();
    e["PALVORIN_UPDATE_FEED"] = site.base_url() + "/download/{{target}}.json";
    // The newer version claims this folder as its single instance.
    e["UPDATE_HELPER_INSTANCE"] = (dir.path() / "helper").string();
    return e;
  }

  // The feed offers 9.0.0: `file` (the new program), signed with `signature`.
  void offer(const std::string& signature, const std::string& file) {
    site.script("GET", kFeedPath,
                {Reply::json(200, R"({"version":"9.0.0","notes":"","pub_date":"",)"
                                  R"("platforms":{"linux-x86_64":{"url":")" +
                                      site.base_url() + kFilePath + R"(","signature":")" +
                                      signature + R"("}}})")});
    site.script("GET", kFilePath, {Reply::text(200, file, "application/octet-stream")});
  }
  void offer(const std::string& signature) { offer(signature, new_program); }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(program(), std::vector<std::string>{}, env());
  }

  // Waits for the first feed request; gives the seconds since the start.
  double seconds_to_first_check(const std::chrono::steady_clock::time_point started) {
    EXPECT_TRUE(site.wait_for_count("GET", kFeedPath, 1, 30s));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }

  // The tray's "updates" row once the menu is on the bus.
  std::optional<testing::MenuRow> updates_row(const std::string& bus) {
    for (const auto& row : testing::menu_layout(bus))
      if (row.label == kUpdatesItem || row.label == kInstallItem) return row;
    return std::nullopt;
  }
  std::optional<testing::MenuRow> row_labelled(const std::string& bus, const std::string& label) {
    for (const auto& row : testing::menu_layout(bus))
      if (row.label == label) return row;
    return std::nullopt;
  }
  std::string bus_of(const ChildProcess& p) {
    std::string name;
    EXPECT_TRUE(eventually([&] { return !(name = testing::bus_name(p.pid())).empty(); }, 20s));
    return name;
  }

  // The tray still offers the check, so nothing waits: quitting ends the
  // program with its file as it was.
  void quit_with_nothing_waiting(ChildProcess& p, const std::string& bus) {
    const auto row = updates_row(bus);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->label, kUpdatesItem);
    testing::click_menu_item(bus, row_labelled(bus, "Orlenta beenden")->id);
    EXPECT_EQ(p.wait(10s), 0);
    EXPECT_EQ(read_all(program()), old_program);
  }

  void installed() {
    fs::create_directories(data());
    testing::write_all(data() / "settings.json", "{}");
  }
};

TEST_F(SelfUpdate, ABadSignatureReplacesNothing) {
  installed();
  offer(signer.sign_as("another program", kSignedAs));
  const auto started = std::chrono::steady_clock::now();
  auto p = start();
  const double first = seconds_to_first_check(started);
  EXPECT_GE(first, 8.0);
  EXPECT_LT(first, 15.0);
  ASSERT_TRUE(site.wait_for_count("GET", kFilePath, 1, 10s)) << p->err();
  EXPECT_TRUE(eventually([&] { return p->err().find("update: ") != std::string::npos; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(site.count("GET", kFeedPath), 1u);
  EXPECT_EQ(site.count("GET", kFilePath), 1u);

  quit_with_nothing_waiting(*p, bus_of(*p));
  // The one line names the failure; nothing else was said.
  const std::string err = p->err();
  EXPECT_EQ(err.rfind("update: ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST_F(SelfUpdate, ADownloadWaitsAndTheQuitPutsItInPlace) {
  installed();
  offer(signer.sign_as(new_program, kSignedAs));
  auto p = start();
  ASSERT_TRUE(site.wait_for_count("GET", kFilePath, 1, 30s)) << p->err();
  const std::string bus = bus_of(*p);
  EXPECT_TRUE(eventually([&] {
    const auto row = updates_row(bus);
    return row && row->label == kInstallItem;
  })) << p->err();
  // The main window is hidden: nothing goes in before three idle minutes.
  EXPECT_EQ(read_all(program()), old_program);

  testing::click_menu_item(bus, row_labelled(bus, "Orlenta beenden")->id);
  EXPECT_EQ(p->wait(10s), 0) << p->err();
  EXPECT_EQ(read_all(program()), new_program);
  EXPECT_EQ(site.count("GET", kFilePath), 1u);
  EXPECT_FALSE(fs::exists(data() / "reopen-window"));
  EXPECT_EQ(p->err(), "");
}

// On the first start the main window is shown; the tray's item installs the
// downloaded update at once and the new program runs in the same process.
TEST_F(SelfUpdate, TheTrayInstallsAndTheProgramStartsAgainAsTheNewVersion) {
  offer(signer.sign_as(new_program, kSignedAs));
  auto p = start();
  ASSERT_TRUE(site.wait_for_count("GET", kFilePath, 1, 30s)) << p->err();
  const std::string bus = bus_of(*p);
  std::optional<testing::MenuRow> row;
  ASSERT_TRUE(eventually([&] {
    row = updates_row(bus);
    return row && row->label == kInstallItem;
  })) << p->err();
  testing::click_menu_item(bus, row->id);

  EXPECT_TRUE(eventually([&] { return p->out().find("start version=2.0.0") != std::string::npos; }))
      << p->out() << p->err();
  EXPECT_NE(p->out().find("start version=2.0.0 pid=" + std::to_string(p->pid()) +
                          " args=" + program().string() + "\n"),
            std::string::npos)
      << p->out();
  EXPECT_EQ(p->wait(10s), 0) << p->out();
  EXPECT_EQ(read_all(program()), new_program);
  // The main window was shown: the next start brings it back.
  EXPECT_EQ(read_all(data() / "reopen-window"), "1");
}

// Lines of standard error that report an update failure.
std::size_t failure_lines(const std::string& err) {
  std::size_t n = 0;
  for (auto at = err.find("update: "); at != std::string::npos; at = err.find("update: ", at + 1))
    ++n;
  return n;
}

// What the installation would refuse: a file signed for another version or
// platform, or without the comment, and a signed file that is no program
// for this computer. Each is refused as it is downloaded, the tray keeps
// offering the check, and nothing is replaced.
TEST_F(SelfUpdate, WhatTheInstallationWouldRefuseNeverWaits) {
  installed();
  std::string foreign = new_program;
  foreign[18] = static_cast<char>(foreign[18] ^ 0x40);  // e_machine
  const struct {
    const char* what;
    std::string file;
    std::string signed_as;
    const char* error;
  } cases[] = {
      {"an older build", new_program, "palvorin 8.0.0 linux-x86_64", "nicht für diese Version"},
      {"another platform", new_program, "palvorin 9.0.0 linux-aarch64", "nicht für diese Version"},
      {"no comment", new_program, "", "nicht für diese Version"},
      {"a script", "#!/bin/sh\necho neu\n" + std::string(100, '#'), kSignedAs, "kein ELF"},
      {"another machine", foreign, kSignedAs, "anderer Prozessor"},
  };
  offer(signer.sign_as(cases[0].file, cases[0].signed_as), cases[0].file);
  auto p = start();
  const std::string bus = bus_of(*p);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (i > 0) {
      offer(signer.sign_as(cases[i].file, cases[i].signed_as), cases[i].file);
      // A click just as the check before ends may find it still running.
      ASSERT_TRUE(eventually(
          [&] {
            const auto row = updates_row(bus);
            if (row) testing::click_menu_item(bus, row->id);
            return site.wait_for_count("GET", kFilePath, i + 1, 3s);
          },
          60s));
    }
    ASSERT_TRUE(eventually([&] { return failure_lines(p->err()) == i + 1; }, 40s)) << p->err();
    const std::string err = p->err();
    const std::string last = err.substr(err.rfind("update: "));
    EXPECT_NE(last.find(cases[i].error), std::string::npos) << last;
  }
  quit_with_nothing_waiting(*p, bus);
  EXPECT_EQ(site.count("GET", kFilePath), std::size(cases));
}

// Busy processes, one more than the computer has cores, each ending by
// itself after `limit` at the latest.
struct Load {
  std::vector<std::unique_ptr<ChildProcess>> busy;
  explicit Load(std::chrono::seconds limit) {
    const std::string loop =
        "while [ $SECONDS -lt " + std::to_string(limit.count()) + " ]; do :; done";
    for (unsigned i = 0; i <= std::thread::hardware_concurrency(); ++i)
      busy.push_back(std::make_unique<ChildProcess>(
          "/bin/bash", std::vector<std::string>{"-c", loop}, std::map<std::string, std::string>{}));
  }
};

// A feed that never answers, asked twice 5 s apart while the computer is
// loaded: the second click finds the first check running and does nothing.
TEST_F(SelfUpdate, ASecondAskedCheckWhileOneRunsDoesNothingUnderLoad) {
  installed();
  // The start's own check fails at once; every later request gets no answer.
  site.script("GET", kFeedPath, {Reply::status_only(500), Reply::json(200, "{}").held()});
  auto p = start();
  ASSERT_TRUE(eventually([&] { return failure_lines(p->err()) == 1; }, 60s)) << p->err();
  const std::string bus = bus_of(*p);
  const auto row = updates_row(bus);
  ASSERT_TRUE(row);

  const Load load(150s);
  const auto first = std::chrono::steady_clock::now();
  testing::click_menu_item(bus, row->id);
  ASSERT_TRUE(site.wait_for_count("GET", kFeedPath, 2, 20s)) << p->err();
  std::this_thread::sleep_until(first + 5s);
  testing::click_menu_item(bus, row->id);

  ASSERT_TRUE(eventually([&] { return failure_lines(p->err()) == 2; }, 100s)) << p->err();
  const double failed_after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
  EXPECT_GE(failed_after, 29.0);
  EXPECT_LT(failed_after, 50.0);
  // A check held back behind the first would ask the feed now.
  EXPECT_FALSE(site.wait_for_count("GET", kFeedPath, 3, 5s));
  EXPECT_EQ(failure_lines(p->err()), 2u) << p->err();
}

}  // namespace
}  // namespace palvorin
