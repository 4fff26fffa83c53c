/*
 * Runs the import and suggestion commands from end to end on a small runtime, with real files in a
 * temporary directory, a fake file dialog and a main loop played by threads. The import tests
 * share one fixture: run_file writes the bytes, run hands the path to the dialog as its answer,
 * and the reply comes back as JSON text or as a German refusal. The other tests check how a picked
 * path or URI turns into a local path, and how suggestions follow the stored history and the
 * settings at the moment of each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dictation/word_commands.hpp"
#include "platform/fake/file_dialog.hpp"
#include "store/record_files.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin::dictation {
namespace {

using namespace std::string_literals;
using platform::PickedFile;
using Reply = std::expected<std::string, std::string>;

// UTF-16 of an ASCII-and-Latin-1 text, in either byte order.
std::string utf16(std::string_view latin1, bool little_endian) {
  std::string out;
  for (char c : latin1) {
    // A Latin-1 byte equals its code point, so the high byte is zero: FC becomes FC 00 in little
    // endian and 00 FC in big endian.
    const char hi = '\0', lo = c;
    // Braces build a string of these two characters, the zero byte included; parentheses would
    // take them as a count and a fill character.
    out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
  }
  return out;
}

class ImportCommand : public ::testing::Test {
 protected:
  // Runs the command with the dialog answering `choice`; the dialog's job
  // runs on a thread of its own, as the window system's would.
  Reply run(std::optional<PickedFile> choice, std::string fixups = "", bool main_loop_alive = true) {
    dialog_.answer(std::move(choice));
    std::vector<std::thread> main_jobs;
    ImportPorts ports{dialog_,
                      [&](std::function<void()> job) {
                        // Returning false says that the job was not taken; it is dropped without
                        // having run.
                        if (!main_loop_alive) return false;
                        main_jobs.emplace_back(std::move(job));
                        return true;
                      },
                      [fixups] { return fixups; }, rt_.blocking_executor()};
    auto reply = rt_.block_on(import_dragon_words(std::move(ports)));
    // Destroying a thread that is still joinable would end the process, so every job is joined
    // before main_jobs goes out of scope.
    for (auto& t : main_jobs) t.join();
    // The outer layer tells whether there was an answer at all, the inner Reply whether it was a
    // success or a refusal.
    EXPECT_TRUE(reply.has_value()) << "the command did not answer";
    return reply.value_or(Reply(std::unexpected("no answer"s)));
  }
  Reply run_file(const std::string& bytes, std::string fixups = "") {
    const auto path = dir_.path() / "woerter.txt";
    testing::write_all(path, bytes);
    return run(PickedFile{PickedFile::Kind::Path, path.string()}, std::move(fixups));
  }

  // Declared first, so it is built before the dialog and the directory and destroyed after both.
  service::Runtime rt_{2, 2};
  platform::fake::FakeFileDialog dialog_;
  testing::TempDir dir_;
};

TEST_F(ImportCommand, ReadsEveryEncodingOfTheSameList) {
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the e
  // of "ezi" would become part of it.
  const std::string words = "Gr\xFC" "ezi\r\nBrixel\r\n";  // Latin-1, CRLF lines
  const std::string utf8 = "Gr\xC3\xBC" "ezi\r\nBrixel\r\n";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"UTF-16 LE with mark", "\xFF\xFE"s + utf16(words, true)},
      {"UTF-16 LE without mark", utf16(words, true)},
      {"UTF-16 BE with mark", "\xFE\xFF"s + utf16(words, false)},
      {"UTF-16 BE without mark", utf16(words, false)},
      {"UTF-8 with mark", "\xEF\xBB\xBF"s + utf8},
      {"UTF-8 without mark", utf8},
      {"Windows-1252", words},
  };
  // One expected reply for all encodings: the mark must not end up in the first word, nor a
  // carriage return in any word.
  const std::string want = R"({"words":["Grüezi","Brixel"],"found":2,"known":0,"already":0,"left_out":0})";
  for (const auto& c : cases) EXPECT_EQ(run_file(c.bytes), Reply(want)) << c.name;
}

TEST_F(ImportCommand, ReadsTheXmlExportAgainstTheCurrentWords) {
  // The entries mix the accepted forms: a prefixed element, an attribute in place of element text,
  // a named entity, and ü written both as decimal 252 and as hexadecimal FC.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<Lexicon xmlns:d=\"urn:x\">\n"
      "  <!-- exported words -->\n"
      "  <d:Word>Gross &amp; Klein</d:Word>\n"
      "  <Entry written='M&#252;ller-Th&#xFC;rgau'/>\n"
      "  <Phrase>Projekt</Phrase>\n"
      "  <Word>Brixel</Word>\n"
      "  <Word>Chando</Word>\n"
      "</Lexicon>\n";
  // Two own words leave room for one more (the first 98 hints fill the rest).
  std::string fixups = "brixel\nfalsch => richtig\n";
  // With the two lines above, these 97 make 99 entries.
  for (int i = 0; i < 97; ++i) fixups += "Wort" + std::to_string(i) + "\n";
  // The counts add up to the five entries: one taken, Projekt known, Brixel already there as
  // "brixel", and two left out for lack of room.
  EXPECT_EQ(run_file(xml, fixups),
            Reply(R"({"words":["Gross & Klein"],"found":5,"known":1,"already":1,"left_out":2})"));
  const auto requests = dialog_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Wortliste aus Dragon wählen");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Dragon-Wortliste");
  EXPECT_EQ(requests[0].filters[0].extensions, (std::vector<std::string>{"txt", "xml"}));
  EXPECT_EQ(requests[0].parent, "main");
}

TEST_F(ImportCommand, RefusalsAndNothingChosen) {
  std::string whole;
  // The bound is inclusive, so the list holds 5001 words, Wort0 to Wort5000.
  for (int i = 0; i <= 5000; ++i) whole += "Wort" + std::to_string(i) + "\n";
  EXPECT_EQ(run_file(whole), Reply(std::unexpected(
                                 "Das ist der ganze Dragon-Wortschatz. Bitte in Dragon nur die eigenen Wörter exportieren."s)));

  // Exactly the limit is read; one byte more is refused in Swiss spelling.
  std::string limit = "Brixel\n";
  // 10 times 1024 times 1024 bytes; the padding is blanks, so the file still holds a single word.
  limit.resize(10'485'760, ' ');
  EXPECT_EQ(run_file(limit), Reply(R"({"words":["Brixel"],"found":1,"known":0,"already":0,"left_out":0})"));
  EXPECT_EQ(run_file(limit + " "), Reply(std::unexpected("Die Datei ist zu gross für eine Wortliste."s)));

  EXPECT_EQ(run_file(""), Reply(std::unexpected("In der Datei stehen keine Wörter, die Orlenta lesen kann."s)));

  const std::string unreadable = "Die Datei lässt sich nicht öffnen.";
  // A missing file, a directory and a URI that is not local all end in the same message.
  EXPECT_EQ(run(PickedFile{PickedFile::Kind::Path, (dir_.path() / "fehlt.txt").string()}),
            Reply(std::unexpected(unreadable)));
  EXPECT_EQ(run(PickedFile{PickedFile::Kind::Path, dir_.path().string()}), Reply(std::unexpected(unreadable)));
  EXPECT_EQ(run(PickedFile{PickedFile::Kind::Uri, "sftp://host/woerter.txt"}), Reply(std::unexpected(unreadable)));

  // Closing the dialog without a choice is a success with the JSON value null, not a refusal.
  EXPECT_EQ(run(std::nullopt), Reply("null"));
  // When the main loop does not take the job, the reply is the same as for a cancelled dialog.
  EXPECT_EQ(run(PickedFile{PickedFile::Kind::Path, "/x"}, "", /*main_loop_alive=*/false), Reply("null"));
}

TEST_F(ImportCommand, AcceptsALocalFileUri) {
  testing::write_all(dir_.path() / "eigene Wörter.txt", "Brixel\n");
  // %20 is a blank and %C3%B6 the two UTF-8 bytes of ö, so the file written above is found only if
  // the escapes are decoded.
  std::string uri = "file://" + (dir_.path() / "eigene%20W%C3%B6rter.txt").string();
  EXPECT_EQ(run(PickedFile{PickedFile::Kind::Uri, uri}),
            Reply(R"({"words":["Brixel"],"found":1,"known":0,"already":0,"left_out":0})"));
}

// An empty host and localhost both mean this machine, and the scheme is matched in any case. A
// cut-off escape or an encoded zero byte gives no path at all.
TEST(LocalPathOf, ReadsPathsAndFileUris) {
  const std::pair<PickedFile, std::optional<std::string>> cases[] = {
      {{PickedFile::Kind::Path, "/a/b.txt"}, "/a/b.txt"},
      {{PickedFile::Kind::Path, ""}, std::nullopt},
      {{PickedFile::Kind::Uri, "file:///a/b%2Bc.txt"}, "/a/b+c.txt"},
      {{PickedFile::Kind::Uri, "FILE://localhost/a"}, "/a"},
      {{PickedFile::Kind::Uri, "file://server/a"}, std::nullopt},
      {{PickedFile::Kind::Uri, "file:///a%00b"}, std::nullopt},
      {{PickedFile::Kind::Uri, "file:///a%4"}, std::nullopt},
      {{PickedFile::Kind::Uri, "smb://server/a"}, std::nullopt},
  };
  for (const auto& [file, want] : cases) {
    const auto got = local_path_of(file);
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, want) << file.value;
  }
}

TEST(WordSuggestionsCommand, ReadsTheHistoryAndTheCurrentSettings) {
  testing::TempDir dir;
  service::Runtime rt(1, 1);
  records::Settings settings;
  settings.ignoredWords = {"xaver"};
  // The settings are read through a reference, so the change of fixups further down shows in the
  // next call.
  const auto ask = [&] {
    return rt.block_on(word_suggestions([&] { return settings; }, dir.path(), rt.blocking_executor()));
  };
  EXPECT_EQ(ask(), "[]");  // no history yet
  // Kubernetes stands mid-sentence in both texts and is proposed; Xaver does too but is ignored as
  // "xaver", and Zoom occurs in one text only.
  for (const char* text : {"Mit Kubernetes und Xaver", "Auf Kubernetes mit Xaver und \"Zoom\""}) {
    ASSERT_TRUE(store::add_history_entry(dir.path(), text, std::nullopt, 1));
  }
  EXPECT_EQ(ask(), R"(["Kubernetes"])");
  settings.fixups = "Kubernetes";
  EXPECT_EQ(ask(), "[]");
}

}  // namespace
}  // namespace palvorin::dictation
