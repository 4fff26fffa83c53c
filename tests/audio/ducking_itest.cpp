#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio/ducking.hpp"
#include "platform/fake/output_volume.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

struct LeftoverCase {
  const char* name;
  const char* file;  // nullptr: no volume.json
  float current;
  float expected;
};

TEST(RestoreLeftoverVolume, RestoresOnlyNearTheLevelItSetAndAlwaysDeletes) {
  const LeftoverCase cases[] = {
      {"0.03 away restores", R"({"device":"spk","original":0.8,"set":0.5})", 0.53f, 0.8f},
      {"0.05 away stays", R"({"device":"spk","original":0.8,"set":0.5})", 0.55f, 0.55f},
      {"array form", R"(["spk",0.8,0.5])", 0.5f, 0.8f},
      {"extra member ignored", R"({"x":[1],"device":"spk","original":0.8,"set":0.5})", 0.5f, 0.8f},
      {"set missing", R"({"device":"spk","original":0.8})", 0.5f, 0.5f},
      {"member twice", R"({"device":"spk","original":0.8,"set":0.5,"set":0.5})", 0.5f, 0.5f},
      {"trailing text", R"({"device":"spk","original":0.8,"set":0.5} x)", 0.5f, 0.5f},
      {"other device", R"({"device":"gone","original":0.8,"set":0.5})", 0.5f, 0.5f},
      {"level beyond float range", R"({"device":"spk","original":1e39,"set":0.5})", 0.5f, 0.5f},
      {"not json", "kaputt", 0.5f, 0.5f},
      {"no file", nullptr, 0.5f, 0.5f},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.file) std::ofstream(dir.path() / "volume.json") << c.file;
    platform::fake::FakeOutputVolume out;
    out.add_device("spk", c.current);
    DuckingState state;
    restore_leftover_volume(state, out, dir.path());
    EXPECT_FLOAT_EQ(*out.level("spk"), c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "volume.json")) << c.name;
    EXPECT_EQ(state.path, dir.path() / "volume.json") << c.name;
    EXPECT_FALSE(state.ducked) << c.name;
  }
}

}  // namespace
}  // namespace palvorin::audio
