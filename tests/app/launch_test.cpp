/*
 * Pins down how the command line picks one of three starts: the desktop program, the archive
 * console or the file mode. has_flag() is tested for comparing whole arguments, and
 * decide_launch() against a table of argument lists and the variant each must yield.
 */
#include <gtest/gtest.h>

#include "app/launch.hpp"

namespace palvorin::app {
namespace {

using Args = std::vector<std::string>;

TEST(HasFlag, WholeArgumentsOnly) {
  EXPECT_FALSE(has_flag({}, "--datei"));
  EXPECT_TRUE(has_flag({"--datei"}, "--datei"));  // the program path is searched too
  EXPECT_FALSE(has_flag({"p", "--Datei", "--datei=x", "--datei "}, "--datei"));
}

TEST(DecideLaunch, ArgumentTable) {
  struct Case {
    Args args;
    Launch expected;
  };
  // --archiv wins wherever it stands and takes the arguments after it. The first --datei takes its
  // neighbour as the path, while --meeting counts anywhere, so in "--datei --meeting" it is both
  // path and flag.
  const Case cases[] = {
      {{"p"}, Desktop{}},
      {{"p", "--archiv"}, ArchiveConsole{{}}},
      {{"p", "--archiv", "status"}, ArchiveConsole{{"status"}}},
      {{"p", "--datei", "a.wav", "--archiv", "code"}, ArchiveConsole{{"code"}}},
      {{"p", "--datei", "a.wav"}, FileMode{"a.wav", false, false}},
      {{"p", "--datei"}, FileMode{"", false, false}},
      {{"p", "--datei", "--meeting"}, FileMode{"--meeting", true, false}},
      {{"p", "--einfuegen", "--meeting", "--datei", "x"}, FileMode{"x", true, true}},
      {{"p", "--datei", "a", "--datei", "b"}, FileMode{"a", false, false}},
      {{"p", "--Datei", "x"}, Desktop{}},
      {{"p", "--datei=x"}, Desktop{}},
      {{"p", "--ARCHIV"}, Desktop{}},
  };
  for (const auto& c : cases) {
    const Launch got = decide_launch(c.args);
    // The kinds must match first, or std::get on the expected value would throw.
    ASSERT_EQ(got.index(), c.expected.index()) << c.args.size();
    if (auto* a = std::get_if<ArchiveConsole>(&got)) {
      EXPECT_EQ(a->args, std::get<ArchiveConsole>(c.expected).args);
    }
    if (auto* f = std::get_if<FileMode>(&got)) {
      const auto& e = std::get<FileMode>(c.expected);
      EXPECT_EQ(f->path, e.path);
      EXPECT_EQ(f->meeting, e.meeting);
      EXPECT_EQ(f->paste, e.paste);
    }
  }
}

}  // namespace
}  // namespace palvorin::app
