/*
 * Covers the way from a crash to its report: trace text is turned into frames, demangled symbols
 * into paths, a live trace is captured, and broken contracts must end the process with code 101.
 * The first tests feed fixed text to the parsers, while the capture test joins the real trace to
 * the same frame parser. The death tests run their statements in a child process and check its
 * exit code and standard error. The last test measures the stack that the big-stack runner gives
 * its work.
 */
#include <exception>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/big_stack.hpp"
#include "guards/crash.hpp"
#include "guards/print.hpp"
#include "platform/fatal.hpp"

namespace palvorin::guards {
namespace {

using std::nullopt;
using ::testing::ExitedWithCode;
using Text = std::optional<std::string>;
using Line = std::optional<std::uint32_t>;

// Arguments left out stand for values the frame must not have, so an unexpected file or line fails
// the comparison.
Frame at(Text module, Text function, Text file = nullopt, Line line = nullopt) {
  return Frame{std::move(module), std::move(function), std::move(file), line};
}

struct TraceCase {
  const char* name;
  const char* trace;
  std::vector<Frame> after_location;  // the frames after the location frame
};

TEST(PanicFrames, TraceLinesBecomeFrames) {
  // A trailing h with exactly 16 hex digits is a hash and is cut off; with 15 digits or another
  // letter it stays as the function name. A frame line needs a number, a colon and a name,
  // otherwise it is dropped. A line number out of range or unreadable is lost alone, and the file
  // name stays.
  const TraceCase cases[] = {
      {"hash and closures cut off",
       "0: palvorin_lib::queue::send::{{closure}}::{closure#1}::h0123456789abcdef\n",
       {at("palvorin_lib::queue", "send")}},
      {"no path: a function alone", "3: main\n", {at(nullopt, "main")}},
      {"15 hex digits stay", "0: a::b::h0123456789abcde\n", {at("a::b", "h0123456789abcde")}},
      {"16 non-hex characters stay",
       "0: a::b::h0123456789abcdeg\n",
       {at("a::b", "h0123456789abcdeg")}},
      {"a C++ lambda is named by its function",
       "0: palvorin::app::run::{lambda()#2}\n",
       {at("palvorin::app", "run")}},
      {"location lines attach to the frame before",
       "0: palvorin::x::f\n   at /src/guards/x.cpp:12:5\n   at /src/other.cpp:99:1\n",
       {at("palvorin::x", "f", "x.cpp", 12)}},
      {"location after a dropped frame goes nowhere",
       "0: palvorin::x::f\n1: std::vector<int>::at\n   at /usr/include/vector:7:1\n",
       {at("palvorin::x", "f")}},
      {"location line without column gives neither",
       "0: f\n   at /src/x.cpp:12\n",
       {at(nullopt, "f")}},
      {"line above 10000000", "0: f\n   at /src/x.cpp:10000001:1\n", {at(nullopt, "f", "x.cpp")}},
      {"line not a number", "0: f\n   at /src/x.cpp:zwölf:1\n", {at(nullopt, "f", "x.cpp")}},
      {"line with plus", "0: f\n   at C:\\src\\x.rs:+7:1\n", {at(nullopt, "f", "x.rs", 7)}},
      {"runtime, unresolved and hook frames dropped",
       "0: palvorin::guards::crash_hook::capture_trace\n1: palvorin::platform::fatal\n2: "
       "__cxa_throw\n"
       "3: <std::thread as X>::run\n4: <unknown>\n5: _start\n6: start_thread\n7 no separator\nx7: "
       "not an index\n"
       ": empty index\n9: palvorin::a::b\n",
       {at("palvorin::a", "b")}},
      {"spaces, umlauts and length cleaned", "0: ä::the fn\n", {at("?", "the_fn")}},
  };
  for (const auto& c : cases) {
    // Each result starts with the crash location itself, its path cut to the file name, whatever
    // the trace holds.
    std::vector<Frame> want{at(nullopt, nullopt, "run_app.cpp", 42)};
    want.insert(want.end(), c.after_location.begin(), c.after_location.end());
    EXPECT_EQ(panic_frames("/w/src/app/run_app.cpp", 42, c.trace), want) << c.name;
  }
}

TEST(PanicFrames, LocationFrameAndTheFiftyFrameCut) {
  // No symbol resolved: the location frame alone.
  EXPECT_EQ(panic_frames("src/x.cpp", 3, "0: <unknown>\n1: <unknown>\n"),
            std::vector<Frame>{at(nullopt, nullopt, "x.cpp", 3)});
  // A line beyond belief gives a location frame without line; without a file
  // name as well, no location frame at all.
  EXPECT_EQ(panic_frames("x.cpp", 10000001, ""), std::vector<Frame>{at(nullopt, nullopt, "x.cpp")});
  // "dir/" ends in a separator and so has no file name; the frame from the trace is kept all the
  // same.
  EXPECT_EQ(panic_frames("dir/", 10000001, "0: f\n"), std::vector<Frame>{at(nullopt, "f")});

  std::string trace;
  for (int i = 0; i < 60; ++i) trace += std::to_string(i) + ": m::f" + std::to_string(i) + "\n";
  const auto frames = panic_frames("x.cpp", 1, trace);
  ASSERT_EQ(frames.size(), 50u);
  EXPECT_EQ(frames.front(), at(nullopt, nullopt, "x.cpp", 1));
  // The location frame takes one of the 50 places, which leaves 49 for the trace: f0 to f48.
  EXPECT_EQ(frames.back(), at("m", "f48"));
}

TEST(SymbolPath, DemangledNamesBecomePaths) {
  // Return types, parameter lists, qualifiers, clone marks and anonymous namespaces go, while
  // template arguments stay. A lambda is cut back to the function around it. The parentheses and
  // angle brackets in operator names belong to the name and must survive.
  const std::pair<const char*, const char*> cases[] = {
      {"palvorin::app::run_app(std::vector<std::string> const&, int)", "palvorin::app::run_app"},
      {"palvorin::x::Y::get() const &", "palvorin::x::Y::get"},
      {"void palvorin::x::f<int>(int)", "palvorin::x::f<int>"},
      {"palvorin::app::(anonymous namespace)::on_terminate()", "palvorin::app::on_terminate"},
      {"palvorin::app::run(int)::{lambda()#1}::operator()() const", "palvorin::app::run"},
      {"palvorin::app::run(int)::{lambda(int)#3}::_FUN(int)", "palvorin::app::run"},
      {"palvorin::x::Y::operator()(int)", "palvorin::x::Y::operator()"},
      {"palvorin::x::operator<<(std::ostream&, palvorin::x::Y const&)", "palvorin::x::operator<<"},
      {"palvorin::x::f(int) [clone .cold]", "palvorin::x::f"},
      {"main", "main"},
  };
  for (const auto& [demangled, path] : cases) EXPECT_EQ(symbol_path(demangled), path) << demangled;
}

// Inlined into the test, the function could lose its own frame, and the name checked below would
// be missing.
[[gnu::noinline]] std::string trace_of_this_function() {
  return crash_hook::capture_trace();
}

TEST(CaptureTrace, NamesOurFunctionsWithTheirSourceFile) {
  const std::string trace = trace_of_this_function();
  const auto frames = panic_frames(__FILE__, __LINE__, trace);
  // The capture itself is the hook's own frame and left out.
  ASSERT_GE(frames.size(), 2u) << trace;
  // Index 0 is the location frame made from the file and line passed in, so the trace itself
  // begins at index 1.
  EXPECT_EQ(frames[1].module, "palvorin::guards") << trace;
  EXPECT_EQ(frames[1].function, "trace_of_this_function") << trace;
  EXPECT_EQ(frames[1].file, "crash_test.cpp") << trace;
}

TEST(CrashDeathTest, BrokenContractsEndWith101AndOneLine) {
  // This style runs the test program anew for each death statement instead of going on from a bare
  // fork, which matters when threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors require that standard error holds this one line and nothing else.
  EXPECT_EXIT(platform::fatal("kaputt"), ExitedWithCode(101), "^palvorin: fatal: kaputt\n$");
  // The exception leaves the thread's function, which makes the runtime call std::terminate; the
  // join never returns. The path given to install does not exist, and the exit code must be 101
  // even so.
  EXPECT_EXIT(
      {
        install("/nonexistent");
        // An exception no one catches, as on any thread of the program.
        std::thread([] { throw std::runtime_error("nicht gefangen"); }).join();
      },
      ExitedWithCode(101), "nicht gefangen");
  // No exception is active here, so there is no message of one to look for, only the word "fatal".
  EXPECT_EXIT(
      {
        install("/nonexistent");
        std::terminate();
      },
      ExitedWithCode(101), "fatal");
}

TEST(CrashDeathTest, AFailingContextBuildEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // install is not called in this test, so the code 101 has to come about without it. The second
  // argument names the work in the message.
  EXPECT_EXIT(
      app::run_on_big_stack([] { throw std::runtime_error("x"); }, "the application context"),
      ExitedWithCode(101), "the application context panicked during creation");
}

TEST(BigStack, RunsTheWorkOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The work writes to a local variable of the test, so the call must not return before the work
  // is done. If it never ran, the size would still be 0 and the check would fail.
  app::run_on_big_stack(
      [&] {
        pthread_attr_t attr;
        // Fills attr with the values of the running thread, not the defaults, and sets it up as
        // well, so it has to be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      },
      "work");
  // At least 8,388,608 bytes; the system may report a larger size than was asked for.
  EXPECT_GE(stack, 8u * 1024 * 1024);
}

}  // namespace
}  // namespace palvorin::guards
