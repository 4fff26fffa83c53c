/*
 * Checks how a start chooses between sealed and plain storage for secret entries, and how entries
 * are then written, read and deleted. choose_secret_provider gives either "dpapi", with .dpapi
 * files in the local folder, or "json", with .json files in the data folder. On the way to "dpapi"
 * it seals the .json entries it finds; if a step fails, the plain files stay and "json" is used. A
 * fake protector supplies the sealing and the failures, while files, names and mode bits are real.
 */
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/fake/protect_fake.hpp"
#include "records/install.hpp"
#include "store/secret_store.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::store {
namespace {

namespace fs = std::filesystem;
using platform::FakeProtector;
using testing::mode_of;
using testing::names_in;
using testing::read_all;

// Migration decides by modification time which copy of an entry wins, so the age is set
// explicitly. The stream is closed before that, as a later flush would move the time to now again.
void write_raw(const fs::path& p, std::string_view content, fs::file_time_type::duration age) {
  std::ofstream(p, std::ios::binary) << content;
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

using namespace std::chrono_literals;

// A sealed file written before the start: its content, or damaged bytes.
struct SealedBefore {
  // Sealed before it is written, or written as it stands when damaged is set.
  std::string content;
  // Read against the legacy files, which are one hour old: 0h makes the sealed file the newer one,
  // 5h the older one.
  std::chrono::hours age;
  bool damaged = false;
};

// One start of the program: what lies on disk, which call fails, and what must be there
// afterwards. The defaults let a case name only the fields it is about, in the order declared
// here.
struct MigrationCase {
  const char* name;
  bool local_folder_known = true;
  std::map<std::string, std::string> legacy = {};        // entry -> content, one hour old
  std::map<std::string, SealedBefore> sealed = {};       // entry -> sealed file
  std::vector<std::string> unreadable_legacy = {};       // entries whose .json is a folder
  int failing_protect_call = 0;                          // 1 is the start check
  // Expected afterwards.
  std::string_view provider;
  std::vector<std::string> data_files;                   // names left in the data folder
  // Also the complete list of files expected in the sealed folder; an entry missing here must have
  // no file there.
  std::map<std::string, std::optional<std::string>> opens = {};  // sealed entry -> content, none = does not open
};

TEST(SecretProviderChoice, MigratesLegacyEntriesOrFallsBackToPlainFiles) {
  // In the case of the fourth entry, protect call 1 is the start check, calls 2 to 4 seal install,
  // install-cli and calendar, and call 5 fails on archive. Three sealed files remain, yet all four
  // .json files do too, because plain files may go only once every entry is sealed. The fallback
  // therefore still finds everything.
  const MigrationCase cases[] = {
      {.name = "no local folder",
       .local_folder_known = false,
       .legacy = {{"install", "I"}},
       .provider = "json",
       .data_files = {"install.json"}},
      {.name = "nothing to migrate", .provider = "dpapi", .data_files = {}},
      {.name = "legacy only",
       .legacy = {{"calendar", "C"}},
       .provider = "dpapi",
       .data_files = {},
       .opens = {{"calendar", "C"}}},
      {.name = "legacy older than the sealed file",
       .legacy = {{"install", "alt"}},
       .sealed = {{"install", {"neu", 0h}}},
       .provider = "dpapi",
       .data_files = {},
       .opens = {{"install", "neu"}}},
      {.name = "legacy newer than the sealed file",
       .legacy = {{"install", "neu"}},
       .sealed = {{"install", {"alt", 5h}}},
       .provider = "dpapi",
       .data_files = {},
       .opens = {{"install", "neu"}}},
      {.name = "sealed file that does not open, with legacy",
       .legacy = {{"archive", "A"}},
       .sealed = {{"archive", {"fremd", 0h, true}}},
       .provider = "dpapi",
       .data_files = {},
       .opens = {{"archive", "A"}}},
      {.name = "sealed file that does not open, without legacy",
       .sealed = {{"archive", {"fremd", 0h, true}}},
       .provider = "dpapi",
       .data_files = {},
       .opens = {{"archive", std::nullopt}}},
      {.name = "failure at the fourth entry",
       .legacy = {{"install", "I"}, {"install-cli", "L"}, {"calendar", "C"}, {"archive", "A"}},
       .failing_protect_call = 5,
       .provider = "json",
       .data_files = {"archive.json", "calendar.json", "install-cli.json", "install.json"},
       .opens = {{"install", "I"}, {"install-cli", "L"}, {"calendar", "C"}}},
      {.name = "unreadable legacy file",
       .legacy = {{"install", "I"}},
       .unreadable_legacy = {"archive-cli"},
       .provider = "json",
       .data_files = {"archive-cli.json", "install.json"},
       .opens = {{"install", "I"}}},
      {.name = "start check fails",
       .legacy = {{"install", "I"}},
       .failing_protect_call = 1,
       .provider = "json",
       .data_files = {"install.json"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const fs::path data = tmp.path() / "data";
    const fs::path local = tmp.path() / "local";
    const fs::path sealed_dir = local / "ch.orlenta.ruzazuv";
    fs::create_directories(data);
    fs::create_directories(sealed_dir);
    // A protector of its own, so that preparing files doesn't use up calls counted by
    // failing_protect_call. What one default fake seals, another can open.
    FakeProtector before;
    for (const auto& [entry, s] : c.sealed)
      write_raw(sealed_dir / (entry + ".dpapi"), s.damaged ? s.content : *before.protect(s.content), s.age);
    for (const auto& [entry, content] : c.legacy) write_raw(data / (entry + ".json"), content, 1h);
    for (const auto& entry : c.unreadable_legacy) fs::create_directory(data / (entry + ".json"));
    // Kept to tell an untouched sealed file from one sealed again with the same content.
    std::map<std::string, std::string> sealed_bytes_before;
    for (const auto& [entry, s] : c.sealed) sealed_bytes_before[entry] = read_all(sealed_dir / (entry + ".dpapi"));

    auto protector = std::make_shared<FakeProtector>();
    // Must be set before the choice, which already makes call 1.
    if (c.failing_protect_call) protector->fail_protect_call(c.failing_protect_call, "Zugriff verweigert");
    const auto env = c.local_folder_known ? platform::fixed_env({{"LOCALAPPDATA", local.string()}})
                                          : platform::fixed_env({});
    const auto provider = choose_secret_provider(data, {env, protector});

    EXPECT_EQ(provider.name(), c.provider);
    EXPECT_EQ(provider.folder(), c.provider == "json" ? data : sealed_dir);
    EXPECT_EQ(names_in(data), c.data_files);
    std::vector<std::string> sealed_names;
    for (const auto& [entry, content] : c.opens) {
      sealed_names.push_back(entry + ".dpapi");
      const fs::path path = sealed_dir / (entry + ".dpapi");
      // For a damaged file both sides are empty. Opening with a new fake shows that the result
      // doesn't depend on the instance that sealed it.
      EXPECT_EQ(FakeProtector().unprotect(read_all(path)), content) << entry;
      // Only where the sealed copy was the one to keep. With "alt" sealed and "neu" expected, the
      // file has to change.
      if (content && c.sealed.contains(entry) && c.sealed.at(entry).content == *content) {
        EXPECT_EQ(read_all(path), sealed_bytes_before[entry]) << entry << " was rewritten";
      }
    }
    // The map's order doesn't survive the suffix: "install" sorts before "install-cli", but
    // "install-cli.dpapi" sorts before "install.dpapi", as '-' comes before '.'.
    std::sort(sealed_names.begin(), sealed_names.end());
    EXPECT_EQ(names_in(sealed_dir), sealed_names);
    if (!c.local_folder_known) {
      // With no folder to seal into, not even the start check may run.
      EXPECT_EQ(protector->protect_calls(), 0);
    }
    if (c.provider == "json") {
      EXPECT_EQ(mode_of(data), 0700u);
    }
  }
}

TEST(SecretProviderChoice, CreatesTheSealedFolderEvenWhenTheCheckFails) {
  testing::TempDir tmp;
  auto protector = std::make_shared<FakeProtector>();
  protector->fail_protect("kein Schlüssel");
  const auto provider = choose_secret_provider(
      tmp.path() / "data", {platform::fixed_env({{"HOME", tmp.path().string()}}), protector});
  EXPECT_EQ(provider.name(), "json");
  // With only HOME given, the sealed folder lies under .local/share. It is made before the check,
  // so it exists although plain files are used.
  EXPECT_TRUE(fs::is_directory(tmp.path() / ".local/share/ch.orlenta.ruzazuv"));
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);
}

TEST(SecretProviderChoice, FallsBackWhenTheSealedFolderCannotBeMade) {
  testing::TempDir tmp;
  // A regular file in the way makes creating the folder fail. The protector itself works, so the
  // fallback comes from the folder alone.
  std::ofstream(tmp.path() / "local") << "a file where a folder belongs";
  const auto provider = choose_secret_provider(
      tmp.path() / "data",
      {platform::fixed_env({{"LOCALAPPDATA", (tmp.path() / "local").string()}}),
       std::make_shared<FakeProtector>()});
  EXPECT_EQ(provider.name(), "json");
}

TEST(SecretEntries, PlainFilesAreTheIndentedJsonAndPrivate) {
  testing::TempDir tmp;
  // The protector may be null here because no local folder is known and so none is asked.
  const auto provider = choose_secret_provider(tmp.path() / "data", {platform::fixed_env({}), nullptr});
  ASSERT_EQ(provider.name(), "json");
  // The two empty members and the false one are left out of the JSON and come back unchanged when
  // read.
  const records::Install rec{"i-1", "geheim", "https://api.example", "a@b.ch", {}, {}, false};
  ASSERT_TRUE(write_secret_record(provider, "install", rec));

  const fs::path file = tmp.path() / "data" / "install.json";
  EXPECT_EQ(secret_entry_path(provider, "install"), file);
  EXPECT_EQ(read_all(file),
            "{\n  \"installId\": \"i-1\",\n  \"token\": \"geheim\",\n  \"server\": \"https://api.example\",\n"
            "  \"email\": \"a@b.ch\"\n}");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);
  // A single name also means that no temporary file stays behind after the write.
  EXPECT_EQ(names_in(tmp.path() / "data"), std::vector<std::string>{"install.json"});
  EXPECT_EQ(read_secret_record<records::Install>(provider, "install"), rec);
}

TEST(SecretEntries, PlainFolderIsMadePrivateWhenItExistedOpen) {
  testing::TempDir tmp;
  const fs::path data = tmp.path() / "data";
  fs::create_directory(data);
  ::chmod(data.c_str(), 0755);
  std::ofstream(data / "install.json") << "{}";
  ::chmod((data / "install.json").c_str(), 0644);
  const auto provider = choose_secret_provider(data, {platform::fixed_env({}), nullptr});
  // Checked before anything is written: choosing the provider alone must close the folder.
  EXPECT_EQ(mode_of(data), 0700u);
  // A rewrite replaces the open file with a private one.
  ASSERT_TRUE(write_secret_text(provider, "install", "{}"));
  EXPECT_EQ(mode_of(data / "install.json"), 0600u);
}

TEST(SecretEntries, SealedEntriesReadBackAndMissingOrDamagedOnesReadAsAbsent) {
  testing::TempDir tmp;
  auto protector = std::make_shared<FakeProtector>();
  // Built directly, without a start check or migration.
  const auto provider = ProtectionProvider::sealed(tmp.path(), protector);
  ASSERT_TRUE(write_secret_text(provider, "calendar", R"({"refreshToken":"rt"})"));
  const fs::path file = tmp.path() / "calendar.dpapi";
  EXPECT_EQ(read_all(file).find("rt"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_secret_text(provider, "calendar"), R"({"refreshToken":"rt"})");

  EXPECT_EQ(read_secret_text(provider, "archive"), std::nullopt);
  // A fake made with another name can't open the file, and the entry then reads as absent instead
  // of raising an error.
  EXPECT_EQ(read_secret_text(ProtectionProvider::sealed(tmp.path(), std::make_shared<FakeProtector>("ben")),
                             "calendar"),
            std::nullopt);
  // This one opens but doesn't parse, which a record read reports as absent too.
  ASSERT_TRUE(write_secret_text(provider, "install", "kein json"));
  EXPECT_EQ(read_secret_record<records::Install>(provider, "install"), std::nullopt);

  delete_secret_entry(provider, "calendar");
  delete_secret_entry(provider, "calendar");  // already gone: nothing happens
  EXPECT_FALSE(fs::exists(file));
}

TEST(SecretEntries, AFailedProtectKeepsTheOldFile) {
  testing::TempDir tmp;
  auto protector = std::make_shared<FakeProtector>();
  const auto provider = ProtectionProvider::sealed(tmp.path(), protector);
  ASSERT_TRUE(write_secret_text(provider, "install", "alt"));
  protector->fail_protect("Zugriff verweigert (os error 5)");
  auto r = write_secret_text(provider, "install", "neu");
  ASSERT_FALSE(r);
  // The write puts "DPAPI: " in front of the protector's own text.
  EXPECT_EQ(r.error(), "DPAPI: Zugriff verweigert (os error 5)");
  // Only protecting fails, so the old file can still be opened. It survives because sealing comes
  // before the file is touched.
  EXPECT_EQ(read_secret_text(provider, "install"), "alt");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"install.dpapi"});
}

}  // namespace
}  // namespace palvorin::store
