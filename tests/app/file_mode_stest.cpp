// The file mode of the built program against a fake service.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_service.hpp"
#include "records/meta.hpp"
#include "store/clock.hpp"
#include "store/io_error.hpp"
#include "test_support/files.hpp"
#include "test_support/process.hpp"
#include "test_support/temp_dir.hpp"

namespace palvorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::Reply;
using testing::ChildProcess;
using testing::read_all;
using testing::write_all;

// WAV numbers are little-endian: 0x1234 becomes the bytes 34 12, on any host.
void put_u16(std::string& s, std::uint16_t v) { s.append({char(v & 0xFF), char(v >> 8)}); }
// The low half goes first, so 16000 (0x3E80) becomes 80 3E 00 00.
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, std::uint16_t(v & 0xFFFF));
  put_u16(s, std::uint16_t(v >> 16));
}

// A PCM WAV file with the given interleaved 16-bit samples.
std::string wav(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples,
                std::uint16_t bits = 16, bool data_chunk = true) {
  // The RIFF size counts everything from "WAVE" on, so this part is built first and measured
  // afterwards.
  std::string body = "WAVEfmt ";
  // A plain PCM format chunk is 16 bytes long, and the format number 1 after it means PCM.
  put_u32(body, 16);
  put_u16(body, 1);
  put_u16(body, channels);
  put_u32(body, rate);
  // Bytes per second, then bytes per frame: 48 kHz stereo with 16 bits gives 192000 and 4.
  put_u32(body, rate * channels * bits / 8);
  put_u16(body, std::uint16_t(channels * bits / 8));
  put_u16(body, bits);
  if (data_chunk) {
    body += "data";
    // Samples are written two bytes wide whatever `bits` says; that parameter changes just the
    // format fields, which is enough for the test of an eight-bit header.
    put_u32(body, std::uint32_t(samples.size() * 2));
    for (auto s : samples) put_u16(body, std::uint16_t(s));
  }
  std::string file = "RIFF";
  // Without samples the body is 36 bytes, which with "RIFF" and this size makes the usual 44-byte
  // header. write_stereo_meeting() relies on that layout.
  put_u32(file, std::uint32_t(body.size()));
  return file + body;
}

// A 440 Hz tone at about -13 dB, or silence, for `seconds` at 16 kHz.
std::vector<std::int16_t> tone(double seconds, bool loud = true) {
  // A fraction of a sample is cut off; 0.4 s gives 6400 samples.
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = loud ? std::int16_t(10000 * std::sin(2 * M_PI * 440 * double(i) / 16000)) : 0;
  return out;
}

// Each test gets its own folder and its own service. Every run() starts a new process on that same
// folder, so recordings, history and settings of one run are still there for the next, and
// the_recording() needs earlier recordings removed first.
struct FileMode : ::testing::Test {
  testing::TempDir dir;
  fakes::FakeService fake;
  std::map<std::string, std::string> extra_env;

  FileMode() {
    fs::create_directories(dir.path() / "roaming");
    // Registration and the /v1/me lookup are answered for all tests, which leaves a test to script
    // just the replies it is about.
    fake.script("POST", "/v1/install", {Reply::json(200, R"({"installId":"cli","token":"tok-cli"})")});
    fake.script("GET", "/v1/me", {Reply::json(200, "{}")});
  }
  fs::path data() const { return dir.path() / "local" / "ch.orlenta.ruzazuv"; }
  fs::path recordings() const { return data() / "recordings-datei"; }

  struct Run {
    // -1 if the program had not ended within the limit.
    int code;
    std::string out, err;
    std::uint64_t peak_kib = 0;  // the most memory the program held resident
  };
  // Runs the program to its end, or up to `limit`, with its folders inside the test's own and
  // `api` as the service.
  Run run(const std::vector<std::string>& args, const std::string& api,
          std::chrono::milliseconds limit = 60s) {
    std::map<std::string, std::string> env = {
        {"HOME", (dir.path() / "home").string()},
        {"LOCALAPPDATA", (dir.path() / "local").string()},
        {"APPDATA", (dir.path() / "roaming").string()},
        {"PALVORIN_API", api},
        {"PALVORIN_UPDATE_FEED", "http://127.0.0.1:9/download/{{target}}.json"},
        {"PATH", "/usr/bin:/bin"}};
    // insert() keeps existing keys, so extra_env can add variables but cannot replace one set
    // above.
    env.insert(extra_env.begin(), extra_env.end());
    ChildProcess p(PALVORIN_BINARY, args, env);
    // The wait comes first, so output and peak memory are those of the whole run.
    const auto code = p.wait(limit);
    return {code.value_or(-1), p.out(), p.err(), p.peak_resident_kib().value_or(0)};
  }
  // Writes `contents` to in.wav and runs the file mode on it. The default address is a local port
  // where the tests expect no answer; a test that needs the service passes fake.base_url().
  Run run_file(const std::string& contents, std::vector<std::string> flags = {},
               const std::string& api = "http://127.0.0.1:9") {
    const auto file = dir.path() / "in.wav";
    write_all(file, contents);
    // The path has to follow --datei directly, so the pair goes in front: {"--meeting"} becomes
    // --datei, the path, --meeting.
    flags.insert(flags.begin(), {"--datei", file.string()});
    return run(flags, api);
  }
  // A 16-bit stereo file of `seconds` at `rate`: the speakers take turns
  // every quarter second, the microphone on the left, the others on the
  // right. Written a second at a time.
  fs::path write_stereo_meeting(std::uint32_t seconds, std::uint32_t rate) const {
    const auto file = dir.path() / "meeting.wav";
    std::ofstream out(file, std::ios::binary);
    // The size field has 32 bits. An hour at 48 kHz is 691,200,000 bytes and fits; at that rate
    // the limit is a little over six hours.
    const std::uint32_t data_bytes = seconds * rate * 2 * 2;
    // wav() without samples yields a header whose last four bytes are a data size of 0. They are
    // cut off and replaced by the real size, so the samples need not be held in memory.
    std::string header = wav(2, rate, {});
    header.resize(header.size() - 4);  // the data chunk's size, given here
    put_u32(header, data_bytes);
    // The 36 bytes are the header after the RIFF size field. The copy goes to offset 4, over the
    // size wav() wrote, and takes the host's byte order, which must be little-endian to match
    // put_u32().
    const std::uint32_t riff = data_bytes + 36;
    std::memcpy(header.data() + 4, &riff, 4);
    out << header;
    std::string second;
    // One second is built once and written again and again. 300 Hz has whole periods in it, so the
    // tone does not jump where the copies meet.
    for (std::uint32_t i = 0; i < rate; ++i) {
      const auto v = std::int16_t(8000 * std::sin(2 * M_PI * 300 * double(i) / rate));
      // At 48 kHz a quarter is 12000 frames: frame 30000 lies in quarter 2, an even one, and goes
      // to the left. A second ends on the right and the next begins on the left, so the turns
      // carry on across copies.
      const bool left = (i / (rate / 4)) % 2 == 0;
      put_u16(second, std::uint16_t(left ? v : 0));
      put_u16(second, std::uint16_t(left ? 0 : v));
    }
    for (std::uint32_t s = 0; s < seconds; ++s) out << second;
    return file;
  }
  // The one recording folder of the file mode.
  fs::path the_recording() const {
    // A wrong count fails the test but does not end it, as a function returning a value cannot use
    // ASSERT. With no recording the result is an empty path.
    const auto names = testing::names_in(recordings());
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : recordings() / names.front();
  }
};

TEST_F(FileMode, RefusalsEndWithTheirLineAndExitCode) {
  // The system's wording is looked up rather than written out, so the test does not depend on it.
  const std::string no_such_file = "datei: " + store::os_error_text(ENOENT) + "\n";
  auto too_slow = tone(1.0);
  struct Case {
    const char* what;
    std::vector<std::string> args;  // empty: the file below
    std::optional<std::string> file;
    std::string err;
    int code;
  };
  // Exit code 2 stands for a file that cannot be opened or used, 1 for a readable file with too
  // little sound in it. --datei takes the next argument as its path even if it looks like a flag,
  // so "--meeting" is looked up as a file, and with nothing behind it the path is empty.
  const std::vector<Case> cases = {
      {"missing file", {"--datei", (dir.path() / "fehlt.wav").string()}, {}, no_such_file, 2},
      {"empty path", {"--datei"}, {}, no_such_file, 2},
      {"a flag as the path", {"--datei", "--meeting", "in.wav"}, {}, no_such_file, 2},
      {"no RIFF", {}, std::string(100, 'x'), "datei: keine WAV-Datei\n", 2},
      {"no data chunk", {}, wav(1, 16000, {}, 16, false), "datei: WAV ohne Daten\n", 2},
      {"eight bits", {}, wav(1, 16000, tone(1.0), 8), "datei: nur 16-Bit-WAV\n", 2},
      {"rate too low",
       {},
       wav(1, 4000, tone(1.0)),
       "datei: Abtastrate 4000 Hz wird nicht unterstützt\n",
       2},
      {"rate too high",
       {},
       wav(1, 800000, tone(1.0)),
       "datei: Abtastrate 800000 Hz wird nicht unterstützt\n",
       2},
      {"empty data", {}, wav(1, 16000, {}), "stille oder zu kurz, nicht gesendet\n", 1},
      {"silence", {}, wav(1, 16000, tone(2.0, false)), "stille oder zu kurz, nicht gesendet\n", 1},
      {"0.4 s of sound", {}, wav(1, 16000, tone(0.4)), "stille oder zu kurz, nicht gesendet\n", 1},
  };
  for (const auto& c : cases) {
    const Run r = c.file ? run_file(*c.file) : run(c.args, "http://127.0.0.1:9");
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    // A refusal must come before anything is stored. The cases share one folder, so a case that
    // creates it makes the later ones fail here too.
    EXPECT_FALSE(fs::exists(recordings())) << c.what;
  }
}

TEST_F(FileMode, AnUnwritableRecordingsFolderEndsWithTheSaveLine) {
  // A regular file where the folder should be makes creating it fail for root as well, which
  // missing write permission would not.
  fs::create_directories(data());
  write_all(recordings(), "a file in the folder's place");
  const Run r = run_file(wav(1, 16000, tone(1.0)));
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.starts_with("speichern: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(")\n")) << r.err;  // the system's text with its code
  EXPECT_EQ(r.out, "");
}

TEST_F(FileMode, AFailedPassKeepsTheRecordingAndNamesIt) {
  // Unreachable: the lookup fails without a word, the pass with its text.
  Run r = run_file(wav(1, 16000, tone(1.0)));
  EXPECT_EQ(r.code, 1);
  // The folder's name is made during the run, so it is read from disk before the message can be
  // compared.
  auto folder = the_recording();
  EXPECT_EQ(r.err, "fehler: Keine Verbindung zum Server. Wird nachgeholt. (aufnahme bleibt in " +
                       folder.string() + ")\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::names_in(folder), (std::vector<std::string>{"meta.json", "seg-00000.wav", "segments.txt"}));
  // The segment's index and its length in seconds.
  EXPECT_EQ(read_all(folder / "segments.txt"), "0 1.000\n");
  auto meta = records::read_meta(folder);
  ASSERT_TRUE(meta);
  // The attempt is counted although no connection came about, and the recording stays pending, in
  // line with the "Wird nachgeholt" of the message.
  EXPECT_EQ(meta->attempts, 1u);
  EXPECT_EQ(meta->state, records::RecordingState::Pending);

  // Refused by the service.
  fs::remove_all(recordings());
  fake.script("POST", "/v1/dictate", {Reply::json(422, R"({"message":"Zu lang."})")});
  r = run_file(wav(1, 16000, tone(1.0)), {}, fake.base_url());
  EXPECT_EQ(r.code, 1);
  folder = the_recording();
  EXPECT_EQ(r.err, "fehler: Der Server nimmt diese Aufnahme nicht an: Zu lang. Die Aufnahme bleibt gespeichert. "
                   "(aufnahme bleibt in " + folder.string() + ")\n");
  // Unlike the lost connection, the service's 422 marks the recording as failed. Its message text
  // is carried into the line printed above.
  EXPECT_TRUE(records::read_meta(folder).value_or(records::Meta{}).failed);
}

TEST_F(FileMode, ARewrittenDictationPrintsItsTextAndItsOriginalAndGoesIntoTheHistory) {
  fs::create_directories(data());
  // Both settings show up in the request below: the right side of the fixup becomes the word list
  // ["Zürich"], and the tone "auto" together with the field "chat" becomes "casual".
  write_all(data() / "settings.json", R"({"fixups":"Zuerich => Zürich","tone":"auto"})");
  // These variables supply the context of the dictation. The blanks around "Vorher" are expected
  // to be trimmed, and "1" to arrive as true.
  extra_env = {{"PALVORIN_TEST_FIELD", "chat"},
               {"PALVORIN_TEST_MATERIAL", "  Vorher "},
               {"PALVORIN_TEST_FORMULATE", "1"}};
  fake.script("POST", "/v1/dictate",
              {Reply::json(200, R"({"text":"Hallo Welt.","kind":"rewrite","original":"hallo welt"})")});
  // 48,000 stereo frames at 48 kHz: one second, averaged, brought to 16 kHz
  // and high-passed.
  std::vector<std::int16_t> stereo;
  // tone() counts at 16 kHz, so 3 s of it are 48,000 samples, and read at 48 kHz they last one
  // second and sound at 1320 Hz. Both channels are equal, so averaging them keeps the level.
  for (auto s : tone(3.0)) stereo.insert(stereo.end(), {s, s});
  const Run r = run_file(wav(2, 48000, stereo), {}, fake.base_url());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Hallo Welt.\n");
  EXPECT_EQ(r.err, "(umgeschrieben; original: hallo welt)\n");

  const auto folder = the_recording();
  std::vector<fakes::LoggedRequest> dictated;
  for (const auto& q : fake.requests())
    if (q.path == "/v1/dictate") dictated.push_back(q);
  // Exactly one request, and the check has to stop the test before dictated[0] is used.
  ASSERT_EQ(dictated.size(), 1u);
  // The parts in the order their bytes stand in the raw body.
  std::vector<std::string> order;
  const std::string marker = "Content-Disposition: form-data; name=\"";
  // Each round moves past the marker it found before it searches on, so the loop ends. The raw
  // body is searched because the map of parts below sorts by name and loses the order.
  for (auto at = dictated[0].body.find(marker); at != std::string::npos; at = dictated[0].body.find(marker, at)) {
    at += marker.size();
    order.push_back(dictated[0].body.substr(at, dictated[0].body.find('"', at) - at));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"audio", "lang", "style", "words", "domains", "recordingId",
                                             "context"}));
  std::map<std::string, fakes::LoggedPart> parts;
  const auto logged = fakes::multipart_parts(dictated[0]);
  ASSERT_TRUE(logged);
  for (const auto& p : *logged) parts[p.name] = p;
  // The 44-byte header and 16000 samples of two bytes, 32044 bytes in all: one channel at 16 kHz,
  // down from the 48,000 stereo frames of the input.
  EXPECT_EQ(parts["audio"].data.size(), 44u + 16000 * 2);
  EXPECT_EQ(parts["audio"].file_name, "audio.wav");
  EXPECT_EQ(parts["lang"].data, "de-CH");
  EXPECT_EQ(parts["words"].data, R"(["Zürich"])");
  // The recording goes by its folder's name at the service too.
  EXPECT_EQ(parts["recordingId"].data, folder.filename().string());
  const auto context = nlohmann::json::parse(parts["context"].data);
  // Compared as parsed JSON, so the order of the keys does not matter.
  EXPECT_EQ(context, nlohmann::json::parse(R"({"field":"chat","formulate":true,"material":"Vorher","tone":"casual"})"));

  const std::string history = read_all(data() / "history.json");
  // The quotes belong to the search: the text must be a whole JSON string, not a piece of a longer
  // one.
  EXPECT_NE(history.find("\"Hallo Welt.\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"hallo welt\""), std::string::npos) << history;
  const auto meta = records::read_meta(folder);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->state, records::RecordingState::Done);
  EXPECT_FALSE(meta->context);  // the collected context is not kept
}

TEST_F(FileMode, AStereoMeetingPrintsItsProtocolAndTheSpeakerHints) {
  // Left, the microphone: 3 s of the user, then 5 s of quiet. Right, the
  // computer's sound: quiet, then 5 s of the others.
  std::vector<std::int16_t> stereo;
  const auto voice = tone(8.0);
  for (std::size_t i = 0; i < voice.size(); ++i) {
    // The first 48,000 frames, 3 s at 16 kHz, are loud on the left alone, the rest on the right
    // alone. That matches the times of speakers A and B in the reply, which is how A can be taken
    // for the user.
    const bool user = i < 3 * 16000;
    stereo.insert(stereo.end(), {user ? voice[i] : std::int16_t(0), user ? std::int16_t(0) : voice[i]});
  }
  fake.script("POST", "/v1/meeting/transcribe",
              {Reply::json(200, R"({"segments":[{"speaker":"A","start":0,"end":3,"text":"Guten Tag"},
                                                {"speaker":"B","start":3,"end":8,"text":"Hallo zusammen"}]})")});
  // The confidences come back rounded to two places: 0.876 is printed as 0.88 and 0.5 as 0.50.
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, R"({"title":"Planung","summary":"Kurz.","todos":["Sprecher 2 schreibt"],
                  "names":[{"speaker":"Sprecher 2","name":"Beat","confidence":0.876},
                           {"speaker":"Sprecher 1","name":"Anna","confidence":0.5}]})")});
  const Run r = run_file(wav(2, 16000, stereo), {"--meeting", "--einfuegen"}, fake.base_url());
  ASSERT_EQ(r.code, 0) << r.err;

  const auto folder = the_recording();
  const auto meta = records::read_meta(folder);
  ASSERT_TRUE(meta);
  // The date is taken from the recording's own meta.json, so the test holds on any day. The user's
  // speaker appears as "Ich", the other keeps the number.
  EXPECT_EQ(r.out, "# Planung\n\n" + store::format_date(meta->createdAt) +
                       "\n\n## Zusammenfassung\n\nKurz.\n\n## To-dos\n\n- Sprecher 2 schreibt\n\n"
                       "## Transkript\n\n\n**Ich** (0:00)  \nGuten Tag\n\n**Sprecher 2** (0:03)  \nHallo zusammen\n\n");
  // The hints go to the error output, so the standard output carries the protocol and nothing
  // else.
  EXPECT_EQ(r.err, "ich: Sprecher 1\nvorschlag: Sprecher 2 = Beat (0.88)\nvorschlag: Sprecher 1 = Anna (0.50)\n");
  // Two bytes, one for each side, for every tenth of a second: 8 s make 80 pairs.
  EXPECT_EQ(read_all(folder / "levels.bin").size(), 2u * 80);
  EXPECT_FALSE(fs::exists(data() / "history.json"));
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 1u);
}

// An hour-long meeting file is read, converted and stored a block at a
// time and sent a part at a time: the memory the program needs for it stays
// within 64 MiB of what it needs for a file of one second (the program's
// code and libraries alone take about 60 MiB).
TEST_F(FileMode, AnHourOfStereoAudioAtFortyEightKilohertzNeedsLittleMemory) {
  constexpr std::uint32_t kRate = 48000;
  fake.script(
      "POST", "/v1/meeting/transcribe",
      {Reply::json(200, R"({"segments":[{"speaker":"A","start":0,"end":1,"text":"Weiter"}]})")});
  fake.script("POST", "/v1/meeting/summary",
              {Reply::json(200, R"({"title":"Lang","summary":"Lang."})")});
  // Runs one meeting of the given length and returns its peak memory in KiB. The input file is
  // deleted at once, as the long one takes about 690 MB, and the time limit is raised from one
  // minute to ten.
  const auto measured = [&](std::uint32_t seconds) {
    const auto file = write_stereo_meeting(seconds, kRate);
    const Run r = run({"--datei", file.string(), "--meeting"}, fake.base_url(), 600s);
    fs::remove(file);
    EXPECT_EQ(r.code, 0) << r.err;
    return r.peak_kib;
  };
  // The short run gives the baseline, so the size of the program and its libraries drops out of
  // the comparison. Its recording is removed so that the_recording() finds just the long one
  // later.
  const std::uint64_t short_file = measured(1);
  fs::remove_all(recordings());
  constexpr std::uint32_t kSeconds = 3600;
  const std::uint64_t hour = measured(kSeconds);
  EXPECT_LT(hour, short_file + 64 * 1024) << "KiB resident at most, against " << short_file;
  std::istringstream segments(testing::read_all(the_recording() / "segments.txt"));
  double seconds = 0, one = 0;
  // Each line of segments.txt holds an index and a length. The loop adds up the lengths until no
  // further pair can be read, and the sum must be the whole hour, so no block was lost between
  // segments.
  for (std::uint32_t index = 0; segments >> index >> one;) seconds += one;
  EXPECT_NEAR(seconds, kSeconds, 0.01);
  // Ten pairs of bytes a second for 3600 s, 72,000 bytes.
  EXPECT_EQ(read_all(the_recording() / "levels.bin").size(), 2u * kSeconds * 10);
  // One summary for each of the two runs, however many parts the hour was sent in.
  EXPECT_EQ(fake.count("POST", "/v1/meeting/summary"), 2u);
}

// What the program writes is the user's alone, and a data folder left open
// by an earlier version is closed at the start.
TEST_F(FileMode, TheDataFolderAndWhatIsWrittenThereArePrivate) {
  fs::create_directories(data() / "recordings" / "alt");
  write_all(data() / "settings.json", R"({"history":true})");
  write_all(data() / "recordings" / "alt" / "meta.json", "{}");
  // The modes are set by hand to 0755 for the folders and 0644 for the files further down.
  // Otherwise a strict umask could make them private already, and the test would pass without the
  // program doing anything.
  for (const auto& p : {data(), data() / "recordings", data() / "recordings" / "alt"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const auto& p : {data() / "settings.json", data() / "recordings" / "alt" / "meta.json"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  fake.script("POST", "/v1/dictate", {Reply::json(200, R"({"text":"Geheim."})")});
  const Run r = run_file(wav(1, 16000, tone(1.0)), {}, fake.base_url());
  ASSERT_EQ(r.code, 0) << r.err;
  const auto folder = the_recording();
  // Folders that were there before stand beside those this run created: the first must be
  // tightened, the second made private from the start.
  for (const auto& p :
       {data(), data() / "recordings", data() / "recordings" / "alt", recordings(), folder})
    EXPECT_EQ(testing::mode_of(p), 0700u) << p;
  // The old recording's meta.json is not part of this run, so its mode shows that the closing
  // reaches down into existing recordings.
  for (const auto& p : {data() / "settings.json", data() / "recordings" / "alt" / "meta.json",
                        data() / "history.json", folder / "meta.json", folder / "segments.txt",
                        folder / "seg-00000.wav"})
    EXPECT_EQ(testing::mode_of(p), 0600u) << p;
}

}  // namespace
}  // namespace palvorin
