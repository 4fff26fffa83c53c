// The hang guard watching a real GTK main loop on this process's main thread.
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guards/hang.hpp"
#include "guards/own_modules.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::guards {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name of the function of this test program at `offset` from its start,
// a return address (so the call before it is looked up).
std::string symbol_of_offset(std::uint64_t offset) {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&symbol_of_offset), &info) == 0) return "?";
  const auto address = reinterpret_cast<Dwarf_Addr>(info.dli_fbase) + offset - 1;
  const OwnModules modules = own_modules();
  Dwfl_Module* module = modules ? dwfl_addrmodule(modules.get(), address) : nullptr;
  const char* symbol = module ? dwfl_module_addrname(module, address) : nullptr;
  if (symbol == nullptr) return "?";
  int status = 0;
  char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : symbol;
  std::free(plain);
  return name;
}

// The main loop as the guard reaches it; posting fails once the loop has ended.
struct Loop {
  std::mutex mutex;
  bool alive = true;
  platform::Shell* shell;
};

// Runs the shell's loop with the guard and the test hook set to `value`
// until hang.json appears or `limit` has passed; gives the time it ran.
std::chrono::steady_clock::duration run_guarded(platform::Shell& shell, const fs::path& data,
                                                const std::string& value,
                                                std::chrono::seconds limit) {
  auto loop = std::make_shared<Loop>();
  loop->shell = &shell;
  const PostToMain post = [loop](std::function<void()> task) {
    std::lock_guard lock(loop->mutex);
    if (!loop->alive) return false;
    loop->shell->post_to_main(std::move(task));
    return true;
  };
  const auto begun = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration seen{};
  std::thread stopper([&] {
    while (std::chrono::steady_clock::now() - begun < limit && !fs::exists(data / "hang.json"))
      std::this_thread::sleep_for(50ms);
    seen = std::chrono::steady_clock::now() - begun;
    shell.quit(0);
  });
  start_hang_guard(MainThread{post, ::pthread_self()}, data,
                   test_failure_setting(platform::fixed_env({{"WENDRAGO_TEST_FAILURE", value}})));
  shell.run();
  stopper.join();
  std::lock_guard lock(loop->mutex);
  loop->alive = false;
  return seen;
}

TEST(HangGuardDesktop, ABlockedMainLoopLeavesOneHangReport) {
  if (!std::getenv("HARNESS")) GTEST_SKIP() << "needs the desktop harness";
  testing::TempDir dir;
  auto shell =
      platform::make_gtk_shell(platform::PageHost{"app", dir.path() / "web", "", "", {}, {}, {}});
  ASSERT_TRUE(shell) << shell.error();

  // Any value but "hang" leaves the loop alone.
  run_guarded(**shell, dir.path(), "Hang", 15s);
  EXPECT_FALSE(fs::exists(dir.path() / "hang.json"));

  const auto seen = run_guarded(**shell, dir.path(), "hang", 20s);
  ASSERT_TRUE(fs::exists(dir.path() / "hang.json"));
  EXPECT_GE(seen, 10s);
  EXPECT_LE(seen, 14s);
  EXPECT_FALSE(fs::exists(dir.path() / "hang.tmp"));
  const auto report = nlohmann::json::parse(testing::read_all(dir.path() / "hang.json"));
  EXPECT_EQ(report["type"], "AppHang");
  EXPECT_EQ(report["kind"], "hang");
  EXPECT_EQ(report["appVersion"], "1.3.10");
  ASSERT_FALSE(report["frames"].empty()) << report;
  std::vector<std::string> symbols;
  for (const auto& f : report["frames"]) {
    EXPECT_TRUE(f["function"].get<std::string>().starts_with("0x")) << report;
    EXPECT_FALSE(f.contains("file")) << report;
    symbols.push_back(
        f.value("module", "") == "guards_dtests"
            ? symbol_of_offset(std::stoull(f["function"].get<std::string>(), nullptr, 16))
            : "[" + f.value("module", "") + "]");
  }
  std::string listed;
  for (const auto& s : symbols) listed += "\n  " + s;
  // The task that blocks, the event loop's libraries that ran it (built
  // without frame pointers), and the shell's loop beyond them: the walk
  // reads unwind tables, it does not stop at the first library.
  const auto at = [&](const std::string& part) {
    return std::find_if(symbols.begin(), symbols.end(),
                        [&](const std::string& s) { return s.find(part) != std::string::npos; });
  };
  const auto blocking = at("test_failure_thread");
  const auto glib = at("[libglib-2.0.so");
  const auto loop = at("GtkShell::run");
  ASSERT_NE(blocking, symbols.end()) << listed;
  ASSERT_NE(glib, symbols.end()) << listed;
  ASSERT_NE(loop, symbols.end()) << listed;
  EXPECT_LT(blocking, glib) << listed;
  EXPECT_LT(glib, loop) << listed;
}

}  // namespace
}  // namespace palvorin::guards
