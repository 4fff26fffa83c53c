/*
 * Follows the output volume as it is lowered and brought back, on a fake device and with a real
 * volume.json in a temporary directory. Lowering saves the original and the lowered level to the
 * file before it touches the device, and keeps the same record in `DuckingState`. Restoring works
 * from that record and removes the file; `restore_leftover_volume` works from a file that is
 * already there. Both put the original back only when the device is still near the level that was
 * set, so a change by the user stands.
 */
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "audio/ducking.hpp"
#include "platform/fake/output_volume.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::audio {
namespace {

namespace fs = std::filesystem;
using testing::read_all;

struct Ducking : ::testing::Test {
  testing::TempDir dir;
  platform::fake::FakeOutputVolume out;
  DuckingState state;
  // The path is set in the body because it needs `dir`, which has been constructed by then.
  Ducking() { state.path = file(); }
  fs::path file() const { return dir.path() / "volume.json"; }
  // Returns a copy taken under the state's lock, so the tests can look at it after the lock is
  // released.
  std::optional<records::Ducked> ducked() {
    std::lock_guard lock(state.lock);
    return state.ducked;
  }
};

TEST_F(Ducking, WritesTheFileBeforeLoweringToThirtyPercent) {
  out.add_device("spk", 0.5f);
  std::string at_set;
  // Reads the file at the moment the device is set. This is what proves the order: were the file
  // written afterwards, `at_set` would not hold the record.
  out.on_set([&](const std::string&, float) { at_set = read_all(file()); });
  duck_output_volume(state, out);
  EXPECT_EQ(at_set, R"({"device":"spk","original":0.5,"set":0.15})");
  EXPECT_EQ(read_all(file()), at_set);
  EXPECT_FLOAT_EQ(*out.level("spk"), 0.15f);
  ASSERT_TRUE(ducked());
  EXPECT_EQ(ducked()->set, 0.3f * 0.5f);

  // Lowered already: a second call changes nothing.
  duck_output_volume(state, out);
  EXPECT_EQ(out.sets().size(), 1u);

  restore_output_volume(state, out);
  EXPECT_FLOAT_EQ(*out.level("spk"), 0.5f);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(ducked());
}

TEST_F(Ducking, LowersOnlyAboveATenth) {
  // The bound itself is not lowered: 0.1 stays, the next case just above it goes down. At 1.5 the
  // target is 0.45, and the restore has to bring back exactly 1.5.
  struct Case {
    float level;
    bool lowered;
  } const cases[] = {{0.1f, false}, {0.1000001f, true}, {0.0f, false}, {1.5f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    platform::fake::FakeOutputVolume dev;
    dev.add_device("spk", c.level);
    DuckingState st;
    st.path = file();
    duck_output_volume(st, dev);
    EXPECT_EQ(st.ducked.has_value(), c.lowered);
    EXPECT_EQ(fs::exists(file()), c.lowered);
    EXPECT_EQ(dev.sets().size(), c.lowered ? 1u : 0u);
    // A level above 100 % comes back as it was.
    restore_output_volume(st, dev);
    EXPECT_EQ(*dev.level("spk"), c.level);
  }
}

TEST_F(Ducking, KeepsTheLevelTheDeviceSettledOnWhenItIsNearerTheTarget) {
  struct Case {
    const char* name;
    // Gets the old level and the requested one and returns where the device ends up; null leaves
    // the requested level.
    std::function<float(float, float)> settle;
    bool read_fails;
    // The target is 0.3 * 0.5 = 0.15. A device that reports 0.16 is nearer to it than to the old
    // 0.5, so 0.16 is recorded. One that still reports 0.5 has not followed, and the target stays
    // in the record.
    float set;
  } const cases[] = {
      {"rounded up", [](float, float) { return 0.16f; }, false, 0.16f},
      {"change ignored", [](float old, float) { return old; }, false, 0.15f},
      {"exactly the target", nullptr, false, 0.15f},
      {"read-back fails", [](float, float) { return 0.16f; }, true, 0.15f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeOutputVolume dev;
    dev.add_device("spk", 0.5f);
    dev.settle_sets_at(c.settle);
    // Reads fail only from the set on: the first read, which supplies the original level, must
    // still succeed.
    if (c.read_fails) dev.on_set([&](const std::string&, float) { dev.fail_reads(true); });
    DuckingState st;
    st.path = file();
    duck_output_volume(st, dev);
    ASSERT_TRUE(st.ducked);
    EXPECT_FLOAT_EQ(st.ducked->set, c.set);
    // The file was written with the target before the set, so a differing settled level has to be
    // written to it again.
    EXPECT_EQ(read_all(file()), records::to_json(*st.ducked));
    // Nothing is restored here, so the file would otherwise still be there for the next case.
    fs::remove(file());
  }
}

TEST_F(Ducking, RestoresOnlyNearTheLevelItSet) {
  struct Case {
    const char* name;
    float user_level;  // where the user has put the device meanwhile
    bool read_fails;
    float after;
  } const cases[] = {
      {"untouched", 0.15f, false, 0.5f},
      {"0.04 away", 0.19f, false, 0.5f},
      {"raised by the user", 0.6f, false, 0.6f},
      {"unreadable", 0.15f, true, 0.15f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeOutputVolume dev;
    dev.add_device("spk", 0.5f);
    DuckingState st;
    st.path = file();
    duck_output_volume(st, dev);
    // Adding the device again under the same name replaces its level, which stands in for the user
    // moving the volume.
    dev.add_device("spk", c.user_level);
    dev.fail_reads(c.read_fails);
    restore_output_volume(st, dev);
    EXPECT_FLOAT_EQ(*dev.level("spk"), c.after);
    // The record goes in every case, even when the level is left as the user set it or cannot be
    // read.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(st.ducked);
  }
}

// Restoring goes by the state in memory. With no record there, even a file that matches the
// device's level is neither used nor deleted.
TEST_F(Ducking, RestoreWhileNotLoweredLeavesEverythingAlone) {
  out.add_device("spk", 0.15f);
  testing::write_all(file(), R"({"device":"spk","original":0.5,"set":0.15})");
  restore_output_volume(state, out);
  EXPECT_TRUE(out.sets().empty());
  EXPECT_TRUE(fs::exists(file()));
}

TEST_F(Ducking, FailuresLeaveTheVolumeAndNoFileBehind) {
  // volume.json cannot be written: the volume is not touched.
  out.add_device("spk", 0.5f);
  state.path = dir.path() / "missing" / "volume.json";
  duck_output_volume(state, out);
  EXPECT_TRUE(out.sets().empty());
  EXPECT_FALSE(ducked());

  // The set fails: the file written before it goes again.
  state.path = file();
  out.fail_sets(true);
  duck_output_volume(state, out);
  // The failed attempt is counted too, so a size that is still 1 further down means no second
  // attempt was made.
  EXPECT_EQ(out.sets().size(), 1u);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(ducked());
  EXPECT_FLOAT_EQ(*out.level("spk"), 0.5f);

  // No output can be read: nothing happens.
  out.fail_sets(false);
  out.fail_reads(true);
  duck_output_volume(state, out);
  EXPECT_EQ(out.sets().size(), 1u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Ducking, WithoutAPathLowersAndRestoresWithoutAFile) {
  state.path.reset();
  out.add_device("spk", 0.8f);
  // Having no path counts as a successful save; a failed one would keep the volume from being
  // lowered.
  EXPECT_TRUE(save_ducked_state(std::nullopt, {"spk", 0.8f, 0.24f}));
  duck_output_volume(state, out);
  EXPECT_FLOAT_EQ(*out.level("spk"), 0.24f);
  restore_output_volume(state, out);
  EXPECT_FLOAT_EQ(*out.level("spk"), 0.8f);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

struct LeftoverCase {
  const char* name;
  const char* file;  // nullptr: no volume.json
  // The device's level when the leftover file is found. `expected` is the level afterwards; where
  // it equals this one, the file was not acted on.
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
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is read.
    if (c.file) std::ofstream(dir.path() / "volume.json") << c.file;
    platform::fake::FakeOutputVolume out;
    out.add_device("spk", c.current);
    DuckingState state;
    restore_leftover_volume(state, out, dir.path());
    EXPECT_FLOAT_EQ(*out.level("spk"), c.expected) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "volume.json")) << c.name;
    // The state starts without a path and gets it from this call, whether or not a file was found,
    // so later lowering saves to the same place.
    EXPECT_EQ(state.path, dir.path() / "volume.json") << c.name;
    EXPECT_FALSE(state.ducked) << c.name;
  }
}

}  // namespace
}  // namespace palvorin::audio
