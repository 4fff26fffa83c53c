// The built program leaves crash reports and sends them at its next start.
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/program_fixture.hpp"
#include "fakes/fake_service.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using testing::ChildProcess;
using testing::eventually;
using testing::read_all;
using testing::write_all;

constexpr char kWaitingCrash[] =
    R"({"platform":"windows","process":"app","appVersion":"1.3.10","osVersion":"unknown","device":"computer",)"
    R"("type":"panic","time":1700000000,"frames":[{"file":"run_app.cpp","line":7}]})";
constexpr char kWaitingHang[] =
    R"({"platform":"windows","process":"app","appVersion":"1.3.10","osVersion":"unknown","device":"computer",)"
    R"("type":"AppHang","kind":"hang","time":1700000001,"frames":[{"module":"palvorin","function":"0x1a2b"}]})";

// The program starts as on a desktop (the harness's display and session
// bus, its own runtime folder), against the fake service.
struct Reports : testing::ProgramFolders {
  fakes::FakeService fake;

  Reports() {
    fake.script("POST", "/v1/crash", {Reply::json(200, "{}")});
  }

  std::map<std::string, std::string> env() const {
    auto vars = ProgramFolders::env();
    vars["PALVORIN_API"] = fake.base_url();
    return vars;
  }

  // A first start, then this installation's registration with the fake
  // service, stored in the plain form the program uses without a keyring.
  void registered() {
    ASSERT_EQ(run_until([&] { return fs::exists(data() / "native-crash-seen"); }), 0);
    write_all(data() / "install.json",
              R"({"installId":"i1","token":"t1","server":")" + fake.base_url() + R"("})");
  }

  // The program also asks for the account's features at start.
  std::vector<fakes::LoggedRequest> crash_requests() const {
    std::vector<fakes::LoggedRequest> out;
    for (const auto& r : fake.requests())
      if (r.method == "POST" && r.path == "/v1/crash") out.push_back(r);
    return out;
  }
  std::vector<nlohmann::json> sent() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& r : crash_requests()) bodies.push_back(nlohmann::json::parse(r.body));
    return bodies;
  }

  // Starts the program, waits for `done`, then stops it; gives the exit code.
  template <class F>
  std::optional<int> run_until(F done) {
    ChildProcess p(PALVORIN_BINARY, {}, env());
    EXPECT_TRUE(eventually(done)) << p.err();
    p.signal(SIGTERM);
    return p.wait(10s);
  }
};

TEST_F(Reports, ABrokenContractEndsWith101AndLeavesAPanicReport) {
#ifdef PALVORIN_SANITIZED
  GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
  auto vars = env();
  vars["LD_PRELOAD"] = BIG_STACK_REFUSED;
  ChildProcess p(PALVORIN_BINARY, {}, vars);
  ASSERT_EQ(p.wait(20s), 101) << p.err();
  EXPECT_EQ(p.err(), "palvorin: fatal: unable to create thread with 8MiB stack\n");
  const auto report = nlohmann::json::parse(read_all(data() / "crash.json"));
  EXPECT_EQ(report["type"], "panic");
  EXPECT_EQ(report["platform"], "windows");
  EXPECT_FALSE(report.contains("kind"));
  const auto& frames = report["frames"];
  ASSERT_GE(frames.size(), 2u) << report;
  EXPECT_EQ(frames[0]["file"], "big_stack.cpp") << report;
  EXPECT_GT(frames[0]["line"].get<int>(), 0);
  // The trace goes on with the start-up that called it, with its source file.
  bool start_up = false;
  for (const auto& f : frames)
    start_up =
        start_up || (f.value("module", "") == "palvorin::app" &&
                     f.value("function", "") == "run_app" && f.value("file", "") == "run_app.cpp");
  EXPECT_TRUE(start_up) << report;
  EXPECT_FALSE(fs::exists(data() / "crash.tmp"));
}

TEST_F(Reports, ASegmentationFaultIsSentAtTheNextStartAsANativeCrash) {
  registered();
  {
    // The hook makes its record folder when it is installed.
    fs::remove_all(data() / "native-crashes");
    ChildProcess p(PALVORIN_BINARY, {}, env());
    ASSERT_TRUE(eventually([&] { return fs::exists(data() / "native-crashes"); })) << p.err();
    p.signal(SIGSEGV);
    EXPECT_EQ(p.wait(10s), 128 + SIGSEGV);
  }
  ASSERT_EQ(testing::names_in(data() / "native-crashes").size(), 1u);
  EXPECT_TRUE(sent().empty());

  EXPECT_EQ(run_until([&] { return sent().size() == 1 && !fs::exists(data() / "crash.json"); }), 0);
  const auto report = sent().front();
  EXPECT_EQ(report["type"], "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(report["appVersion"], "1.3.10");
  ASSERT_EQ(report["frames"].size(), 1u) << report;
  EXPECT_TRUE(report["frames"][0]["function"].get<std::string>().starts_with("0x")) << report;
  EXPECT_TRUE(testing::names_in(data() / "native-crashes").empty());
  EXPECT_EQ(crash_requests().front().header("Authorization"), "Bearer i1.t1");
}

TEST_F(Reports, WaitingReportsAreSentAndRemovedUnlessTheServiceFails) {
  registered();
  write_all(data() / "native-crash-seen", "0");
  write_all(data() / "crash.json", kWaitingCrash);
  write_all(data() / "hang.json", kWaitingHang);

  fake.script("POST", "/v1/crash", {Reply::json(500, "{}")});
  EXPECT_EQ(run_until([&] { return sent().size() == 2; }), 0);
  EXPECT_EQ(read_all(data() / "crash.json"), kWaitingCrash);
  EXPECT_EQ(read_all(data() / "hang.json"), kWaitingHang);

  fake.script("POST", "/v1/crash", {Reply::json(200, "{}")});
  EXPECT_EQ(run_until([&] { return sent().size() == 4 && !fs::exists(data() / "hang.json"); }), 0);
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2].dump(), nlohmann::json::parse(kWaitingCrash).dump());
  EXPECT_EQ(bodies[3].dump(), nlohmann::json::parse(kWaitingHang).dump());
  EXPECT_FALSE(fs::exists(data() / "crash.json"));
  for (const auto& r : crash_requests()) EXPECT_EQ(r.body.front(), '{');
}

}  // namespace
}  // namespace palvorin
