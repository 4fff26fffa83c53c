/*
 * Checks the values that the request builders and the overlap formatter return, without a client,
 * a runtime or a fake service: nothing is sent, and a case fails only when a returned field or
 * text differs from the table.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "records/meta.hpp"
#include "service/server.hpp"

namespace palvorin::service {
namespace {

using namespace std::chrono_literals;

TEST(ServerRequests, UploadsWaitTenMinutesAndTheProtocolFive) {
  const AudioUpload audio{"RIFF", "audio.wav", "audio/wav", 0.5};
  records::Meta meta;
  const std::vector<std::string> none;
  struct Case {
    HttpRequest request;
    std::string url;
    std::chrono::milliseconds timeout;
  };
  // The summary case passes an empty base address and expects the bare path, so the base is put in
  // front as given, with no default filled in.
  const Case cases[] = {
      {dictation_request("https://zh.example.ch", audio, meta), "https://zh.example.ch/v1/dictate",
       600s},
      {meeting_part_request("http://127.0.0.1:9", audio,
                            TranscribePart{"m", "de", none, none, 0, {}, 0}),
       "http://127.0.0.1:9/v1/meeting/transcribe", 600s},
      {summary_request("", "t", "de", "m", std::nullopt), "/v1/meeting/summary", 300s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.method, "POST") << c.url;
    EXPECT_EQ(c.request.url, c.url);
    EXPECT_EQ(c.request.timeout, c.timeout) << c.url;
    // The connection time-out stays the client's.
    EXPECT_EQ(c.request.connect_timeout, std::nullopt) << c.url;
  }
}

TEST(ServerRequests, OverlapHasTwoDecimalsRoundedToTheNearest) {
  // 2.996 carries into the whole part and gives 3.00, while 0.004 drops to 0.00. Whole numbers
  // still get both decimals, and 3600.25 has no thousands separator.
  const std::pair<double, std::string> cases[] = {
      {0, "0.00"},     {5, "5.00"},     {7.5, "7.50"},   {12, "12.00"},
      {2.996, "3.00"}, {0.004, "0.00"}, {1.234, "1.23"}, {3600.25, "3600.25"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(overlap_text(seconds), text) << seconds;
}

}  // namespace
}  // namespace palvorin::service
