// The start-up's report task against the fake service, with real files.
#include <csignal>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/native.hpp"
#include "guards/print.hpp"
#include "guards/upload.hpp"
#include "service/service_fixture.hpp"
#include "test_support/files.hpp"

namespace palvorin::guards {
namespace {

namespace fs = std::filesystem;
using fakes::Reply;
using std::nullopt;
using testing::read_all;
using testing::write_all;

// Runs the report task on a real data folder against the fake service, then looks at the requests
// sent and the files left behind. Native crash records newer than the marker become a crash
// report, which is posted to /v1/crash together with reports that already wait, and a report's
// file goes once the service has received it. Files, the stored installation and the list of
// requests last through a whole test, so a second run acts as the next start and request counts
// add up. The death tests at the end get their records from a forked child that really crashes.
class ReportCrashes : public service::ServiceTest {
 protected:
  // One scripted reply goes on answering until the next script call, so tests that need no failure
  // can rely on 200.
  ReportCrashes() {
    fake.script("POST", "/v1/crash", {Reply::json(200, "{}")});
    fs::create_directories(records_dir());
  }
  fs::path data() const { return dir.path(); }
  fs::path records_dir() const { return data() / kNativeCrashFolder; }
  fs::path marker() const { return data() / kNativeCrashMarker; }
  bool pending(const char* name) const { return fs::exists(data() / name); }

  // Stands for one start of the program. The lambda and its captures live only until the end of
  // this statement, so the coroutine has to finish inside run.
  void run_task() {
    run([&]() -> service::Task<bool> {
      co_await report_crashes(client, entry, data());
      co_return true;
    }());
  }

  // A crash record of this program at `secs`, as the signal handler leaves it.
  void crash_record(std::uint64_t secs, const std::string& code = "c0000005") {
    // The record's time is written in UTC, matching the Z at the end of the stamp; local time
    // would shift it against the marker.
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000000000Z", &tm);
    std::string name = std::to_string(secs);
    // Pads the seconds to 20 digits, the longest a 64-bit number can be, so the subtraction cannot
    // wrap and names sort by time. A ten-digit time gets ten zeros in front. Two records of the
    // same second would share one name.
    name.insert(0, 20 - name.size(), '0');
    write_all(records_dir() / (name + "-77.xml"),
              std::string("<Event signal='11'><System><TimeCreated SystemTime='") + stamp +
                  "'/></System><EventData><Data>palvorin-ruzazuv.exe</Data><Data>1.3.10</"
                  "Data><Data>0</Data>"
                  "<Data>/opt/palvorin/palvorin</Data><Data>0</Data><Data>0</Data><Data>" +
                  code + "</Data><Data>00000000000001f0</Data></EventData></Event>\n");
  }
  // Gives the bodies in order of arrival, including those the service answered with an error, so
  // this counts attempts and not deliveries.
  std::vector<nlohmann::json> sent() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& r : fake.requests())
      if (r.path == "/v1/crash") bodies.push_back(nlohmann::json::parse(r.body));
    return bodies;
  }
  // A failed ASSERT leaves only this helper, not the test that called it.
  void waiting(const char* name, const std::string& type) {
    ASSERT_TRUE(write_report_file(data(), "x.tmp", name, make_report(type, nullopt, 9, {})));
  }
};

// There is no marker yet, so the scan reaches back kScanWindowSecs; the record lies 100 seconds
// before that.
TEST_F(ReportCrashes, FirstStartLooksBackSevenDaysAndMarksThatStart) {
  crash_record(now_secs() - kScanWindowSecs - 100);  // too old for the window
  const std::uint64_t before = now_secs();
  run_task();
  const auto mark = read_marker(data());
  ASSERT_TRUE(mark);
  // The task reads the clock itself, somewhere between `before` and now, so the marker is checked
  // against both ends instead of one exact value.
  EXPECT_GE(*mark, before - kScanWindowSecs);
  EXPECT_LE(*mark, now_secs() - kScanWindowSecs);
  EXPECT_FALSE(pending(kCrashFile));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(testing::names_in(records_dir()).empty()) << "a record older than the marker is gone";
}

TEST_F(ReportCrashes, TheNewestOwnCrashAfterTheMarkerIsSentOnce) {
  const std::uint64_t now = now_secs();
  // The marker is read despite the leading space, the plus sign and the line break; the task later
  // writes it back as plain digits.
  write_all(marker(), " +" + std::to_string(now - 100) + "\n");
  crash_record(now - 50, "c0000094");
  crash_record(now - 20);
  // This one is older than the marker at now - 100. Of the two newer ones, at now - 50 and now -
  // 20, only the latter is reported.
  crash_record(now - 200, "c000001d");
  store(install("i"));
  run_task();
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  const auto& body = bodies.front();
  EXPECT_EQ(body["type"], "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(body["time"], now - 20);
  // The module is the last part of the path in the record, and the offset 00000000000001f0 loses
  // its leading zeros.
  EXPECT_EQ(body["frames"], nlohmann::json::parse(R"([{"module":"palvorin","function":"0x1f0"}])"));
  const auto request = fake.requests().front();
  EXPECT_EQ(request.header("Authorization"), "Bearer i.tok-i");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"), "Palvorin-Ruzazuv/1.3.10");
  // The marker moves to the time of the reported crash, not to the time of the run.
  EXPECT_EQ(read_all(marker()), std::to_string(now - 20));
  EXPECT_FALSE(pending(kCrashFile));
  // The records that were passed over are deleted as well, so the crash at now - 50 is not sent by
  // a later start.
  EXPECT_TRUE(testing::names_in(records_dir()).empty());

  // The next start finds nothing new.
  run_task();
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_EQ(read_all(marker()), std::to_string(now - 20));
}

// Against a marker one hour ahead, a crash one second ago counts as old. The marker is also not
// pulled back to the present.
TEST_F(ReportCrashes, AMarkerInTheFutureTakesNothingOlder) {
  const std::uint64_t now = now_secs();
  write_all(marker(), std::to_string(now + 3600));
  crash_record(now - 1);
  store(install("i"));
  run_task();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(read_all(marker()), std::to_string(now + 3600));
}

// A crash report still waiting from an earlier run keeps its place; the
// native crash since then is taken as well, and both go out, oldest first.
TEST_F(ReportCrashes, AWaitingCrashReportDoesNotCostTheNextNativeCrash) {
  const std::uint64_t now = now_secs();
  write_all(marker(), std::to_string(now - 100));
  crash_record(now - 10);
  // This report has the time 9, far before the native crash, and therefore has to be sent first.
  waiting(kCrashFile, "panic");
  store(install("i"));
  run_task();
  const auto bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["type"], "panic");
  EXPECT_EQ(bodies[1]["type"], "EXCEPTION_ACCESS_VIOLATION");
  EXPECT_EQ(read_all(marker()), std::to_string(now - 10));
  EXPECT_FALSE(pending(kCrashFile));
  EXPECT_TRUE(waiting_reports(data()).empty());
  EXPECT_TRUE(testing::names_in(records_dir()).empty());
}

// While the service fails, every crash waits for its delivery; none is
// pushed out by the next one.
TEST_F(ReportCrashes, CrashesDuringAnOutageAreAllDeliveredLater) {
  const std::uint64_t now = now_secs();
  write_all(marker(), std::to_string(now - 1000));
  store(install("i"));
  fake.script("POST", "/v1/crash", {Reply::status_only(500)});
  crash_record(now - 500, "c0000094");
  run_task();
  crash_record(now - 100, "c000001d");
  run_task();
  // The first run makes one request. The second offers the first crash again and then the new one,
  // which gives 1 + 2 = 3.
  EXPECT_EQ(sent().size(), 3u) << "the first crash was offered twice";
  EXPECT_TRUE(pending(kCrashFile));
  // Of the two undelivered crashes one sits in kCrashFile and the other in the waiting queue.
  EXPECT_EQ(waiting_reports(data()).size(), 1u);

  fake.script("POST", "/v1/crash", {Reply::json(200, "{}")});
  run_task();
  const auto bodies = sent();
  // The three failed attempts are still in the list, so the two deliveries are at indexes 3 and 4,
  // the older crash first.
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3]["type"], "EXCEPTION_INT_DIVIDE_BY_ZERO");
  EXPECT_EQ(bodies[4]["type"], "EXCEPTION_ILLEGAL_INSTRUCTION");
  EXPECT_FALSE(pending(kCrashFile));
  EXPECT_TRUE(waiting_reports(data()).empty());
  run_task();
  EXPECT_EQ(sent().size(), 5u) << "each is delivered once";
}

TEST_F(ReportCrashes, TheWaitingQueueIsBoundedAndDropsTheOldest) {
  // kCrashFile holds the newest report and the queue up to kMaxWaitingReports older ones. Of
  // kMaxWaitingReports + 3 reports one more than the queue's limit survives, so those with times 1
  // and 2 are dropped and 3 is the oldest left.
  for (std::uint64_t t = 1; t <= kMaxWaitingReports + 3; ++t)
    ASSERT_TRUE(write_crash_report(data(), make_report("panic", nullopt, t, {})));
  const auto queue = waiting_reports(data());
  ASSERT_EQ(queue.size(), kMaxWaitingReports);
  EXPECT_EQ(
      read_report_json(queue.front().parent_path(), queue.front().filename().string())->second.time,
      3u);
  EXPECT_EQ(read_report_json(data(), kCrashFile)->second.time, kMaxWaitingReports + 3);
}

// A report file far larger than any report is refused unread and removed.
TEST_F(ReportCrashes, AHugeReportFileIsRefusedAndRemoved) {
  const std::string report = write_report_json(make_report("panic", nullopt, 9, {}));
  // JSON allows leading white space, so this would parse as a good report; its size is the only
  // reason to refuse it.
  std::string huge = std::string(50 * 1024 * 1024, ' ') + report;
  write_all(data() / kCrashFile, huge);
  // clear() alone keeps the 50 MiB allocated; the second call asks for the memory back before the
  // task runs.
  huge.clear();
  huge.shrink_to_fit();
  waiting(kHangFile, "AppHang");
  store(install("i"));
  run_task();
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_EQ(sent().front()["type"], "AppHang");
  EXPECT_FALSE(pending(kCrashFile));
  // Just within the limit, the same report is still read.
  write_all(data() / kCrashFile, std::string(kMaxReportBytes - report.size(), ' ') + report);
  // Padding and report together are exactly kMaxReportBytes long, so the limit itself is still
  // accepted.
  EXPECT_TRUE(read_report_json(data(), kCrashFile));
}

TEST_F(ReportCrashes, BothReportsGoCrashFirstAndStayWhenNotReceived) {
  struct Case {
    const char* name;
    bool installed;
    bool same_service;
    int status;
    std::size_t requests;
    bool removed;
  };
  // A 400 removes the files just as a 200 does, while a 500 keeps them. After the failed crash
  // report the hang report is still tried, hence two requests. Without an installation for this
  // service nothing is sent and both files stay.
  const Case cases[] = {
      {"received", true, true, 200, 2, true},
      {"a client error is received too", true, true, 400, 2, true},
      {"server error", true, true, 500, 2, false},
      {"no installation", false, true, 200, 0, false},
      {"installation of another service", true, false, 200, 0, false},
  };
  for (const auto& c : cases) {
    // The stored installation outlives a pass of the loop, so it is deleted first; otherwise the
    // case without one would find the record of the case before.
    store::delete_secret_entry(entry.provider(), entry.name());
    if (c.installed) {
      auto record = install("i");
      if (!c.same_service) record.server = "https://elsewhere.example";
      store(record);
    }
    fake.script("POST", "/v1/crash", {Reply::json(c.status, "{}")});
    // Requests of earlier cases stay in the list, so each case looks only at what was added after
    // this count.
    const std::size_t before = sent().size();
    // Files kept by the previous case are overwritten under the same names, so there are again
    // exactly two reports.
    waiting(kCrashFile, "panic");
    waiting(kHangFile, "AppHang");
    run_task();
    const auto bodies = sent();
    ASSERT_EQ(bodies.size() - before, c.requests) << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(bodies[before]["type"], "panic") << c.name;
      EXPECT_EQ(bodies[before + 1]["type"], "AppHang") << c.name;
    }
    EXPECT_EQ(pending(kCrashFile), !c.removed) << c.name;
    EXPECT_EQ(pending(kHangFile), !c.removed) << c.name;
  }
}

TEST_F(ReportCrashes, AnUnreadableReportIsRemovedAndTheOtherStillSent) {
  // Three ways to be unreadable: an object without its members, JSON that is cut off, and an array
  // where an object is expected.
  for (const char* broken : {"{}", R"({"platform":"windows","process")", "[]"}) {
    write_all(data() / kCrashFile, broken);
    waiting(kHangFile, "AppHang");
    store(install("i"));
    const std::size_t before = sent().size();
    run_task();
    EXPECT_FALSE(pending(kCrashFile)) << broken;
    ASSERT_EQ(sent().size(), before + 1) << broken;
    EXPECT_EQ(sent().back()["type"], "AppHang");
  }
  EXPECT_FALSE(read_report_json(data(), kCrashFile)) << "a missing file is no error";
}

TEST_F(ReportCrashes, WithoutConnectionTheReportsStay) {
  service::ApiClient offline = service::build_api_client(
      platform::fixed_env({{"PALVORIN_API", "http://127.0.0.1:9"}}), rt.blocking_executor());
  auto record = install("i");
  // The installation has to belong to the offline client's address. Otherwise the report would
  // stay because of the foreign service, and the failed connection would not be tested.
  record.server = offline.base_url();
  store(record);
  waiting(kCrashFile, "panic");
  run([&]() -> service::Task<bool> {
    co_await report_crashes(offline, entry, data());
    co_return true;
  }());
  EXPECT_TRUE(pending(kCrashFile));
}

// Runs `crash` in a forked child (not started anew: it writes into this
// test's folder) that has the fatal-signal handlers, expects it to die by
// `signal`, and gives the crash log it left in `folder`.
template <class Crash>
std::string crash_log_of(const fs::path& folder, Crash crash, int signal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The handlers are installed in the child, so the test process keeps its own. KilledBySignal
  // also demands that the child really ends by the signal after the record is written; a plain
  // exit would fail.
  EXPECT_EXIT(
      {
        install_fatal_signal_handlers(folder);
        crash();
      },
      ::testing::KilledBySignal(signal), "");
  // The parent reads what the child left on disk, looking back 60 seconds.
  return query_native_crashes(folder, now_secs(), 60);
}

TEST(NativeCrashDeathTest, AFatalSignalLeavesARecordOfItsModuleAndOffset) {
  testing::TempDir dir;
  const std::uint64_t before = now_secs();
  const std::string log = crash_log_of(
      dir.path(),
      [] {
        // volatile keeps the compiler from dropping the write to the null pointer.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
      },
      SIGSEGV);
  // The scan starts one second before `before`, so a crash within the very second the test began
  // still lies after that mark.
  const auto found = scan_crash_events(log, before - 1, kOsLabel);
  ASSERT_TRUE(found) << log;
  EXPECT_GE(found->first, before);
  EXPECT_EQ(found->second.type, "EXCEPTION_ACCESS_VIOLATION");
  ASSERT_EQ(found->second.frames.size(), 1u) << log;
  // This is the name of the test program itself, so renaming its build target means changing this
  // line.
  EXPECT_EQ(found->second.frames[0].module, "guards_itests");
  // The offset moves with each build, so only its hexadecimal form is checked.
  EXPECT_TRUE(found->second.frames[0].function->starts_with("0x")) << log;

  // An abort is a native crash as well.
  EXPECT_NE(crash_log_of(dir.path(), [] { std::abort(); }, SIGABRT).find("<Data>40000015</Data>"),
            std::string::npos);
}

// Recursion without end (the flag only hides that from the compiler); the
// volatile array keeps every frame on the stack.
volatile bool deeper = true;
// The addition after the call prevents a tail call, which could reuse one frame and never exhaust
// the stack. A frame takes at least 1 KiB, so a stack of 8 MiB, for example, is used up in fewer
// than 8192 calls.
[[gnu::noinline]] int overflow(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return deeper ? overflow(depth + 1) + frame[0] : frame[0];
}

// A thread that runs out of stack has no room left for the handler on its
// own stack: every thread gets a stack of its own for it.
TEST(NativeCrashDeathTest, AStackOverflowOnAWorkerThreadLeavesARecord) {
  testing::TempDir dir;
  const std::uint64_t before = now_secs();
  // The handlers are installed on the child's main thread before the worker exists, so the worker
  // needs its own handler stack without a further call here. The process dies inside overflow, and
  // join never returns.
  const std::string log = crash_log_of(
      dir.path(), [] { std::thread([] { (void)overflow(0); }).join(); }, SIGSEGV);
  const auto found = scan_crash_events(log, before - 1, kOsLabel);
  ASSERT_TRUE(found) << "no record";
  // Running off the stack raises SIGSEGV like the write to null does, so both get the same type.
  EXPECT_EQ(found->second.type, "EXCEPTION_ACCESS_VIOLATION");
}

}  // namespace
}  // namespace palvorin::guards
