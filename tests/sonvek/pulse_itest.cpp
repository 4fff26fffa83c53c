// Without a sound server the device layer sees no devices and goes on.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/audio_session.hpp"
#include "sonvek/host/wasapi/device.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::sonvek::wasapi {
namespace {

TEST(NoServer, MeansNoDevices) {
  testing::TempDir dir;
  Host host(
      platform::audio_session::pulse_audio_system({"unix:" + (dir.path() / "native").string()}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(default_device(host, DataFlow::Capture).has_value());
  EXPECT_FALSE(default_device(host, DataFlow::Render).has_value());
  auto list = device_list(host);
  ASSERT_TRUE(list.has_value());
  EXPECT_FALSE(device_list_next(*list).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
}  // namespace palvorin::sonvek::wasapi
