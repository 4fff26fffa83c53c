// The web pages open in whatever program the desktop names for web
// addresses: here a stand-in handler registered in the test's own XDG
// folders, which writes down every address it is given and the file-creation
// mask it was started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "app/page_links.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::app {
namespace {

namespace fs = std::filesystem;
using palvorin::testing::read_all;
using palvorin::testing::write_all;

// The addresses written down, sorted (each handler runs on its own), once
// `count` arrived or after a few seconds.
std::vector<std::string> handled(const fs::path& log, std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100 && lines.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines.clear();
    std::istringstream text(read_all(log));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(Pages, OpenInTheDesktopsHandlerForWebAddresses) {
  if (std::getenv("HARNESS") == nullptr) GTEST_SKIP() << "needs the desktop harness";
  palvorin::testing::TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "config";
  const auto log = dir.path() / "opened.txt";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  const auto script = dir.path() / "capture.sh";
  write_all(script, "#!/bin/sh\nprintf '%s %s\\n' \"$(umask)\" \"$1\" >> '" + log.string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  write_all(data / "applications" / "palvorin-capture.desktop",
            "[Desktop Entry]\nType=Application\nName=Capture\nExec=" + script.string() +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  write_all(config / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=palvorin-capture.desktop\n"
            "x-scheme-handler/https=palvorin-capture.desktop\n");
  // Read by the desktop's lookup at its first use, which comes below.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);

  // The program keeps its own files private; the browser it starts gets the
  // user's mask back.
  const mode_t before = ::umask(077);
  const auto opener = platform::desktop_opener(022);
  EXPECT_TRUE(open_help_page(*opener));
  EXPECT_TRUE(open_account_page(*opener, "https://api.orlenta.ch"));
  EXPECT_TRUE(open_legal_page(*opener, "widerruf"));
  EXPECT_EQ(open_review_page(*opener, "http://bewertung.example/").error(),
            "Die Seite für Bewertungen ist gerade nicht bekannt.");
  EXPECT_EQ(handled(log, 3), (std::vector<std::string>{"0022 https://api.orlenta.ch/konto",
                                                       "0022 https://www.orlenta.ch/hilfe/",
                                                       "0022 https://www.orlenta.ch/widerruf/"}));
  ::umask(before);
}

}  // namespace
}  // namespace palvorin::app
