#include <gtest/gtest.h>

#include "platform/linux/gtk_file_dialog.hpp"

namespace palvorin::platform {
namespace {

// GTK's patterns are case-sensitive; a file saved as "WORTE.TXT" must still
// pass the "txt" filter.
TEST(AnyCasePattern, MatchesEveryCaseOfLetters) {
  EXPECT_EQ(any_case_pattern("txt"), "*.[tT][xX][tT]");
  EXPECT_EQ(any_case_pattern("Mp3"), "*.[mM][pP]3");
}

}  // namespace
}  // namespace palvorin::platform
