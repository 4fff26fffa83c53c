// meta.json of a two-hour meeting (about 3,000 transcript lines, a protocol
// and a calendar event) through read_meta and write_meta, against plain
// nlohmann-json parse and dump of the same file in the same run. The file
// pairs go through the same disk steps (read whole; temporary file, flush,
// rename), the text pairs show the JSON work alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ratio_reporter.hpp"
#include "records/meta.hpp"

namespace {

using namespace palvorin::records;
namespace fs = std::filesystem;

Meta make_meeting() {
  Meta m;
  m.id = "20261217-090000-meeting";
  m.kind = RecordingKind::Meeting;
  m.state = RecordingState::Done;
  m.createdAt = 1765962000000;
  // 7,200,000 ms after createdAt, so two hours, which the 3,000 lines below fill at 2.4 s each.
  m.endedAt = 1765969200000;
  m.language = "de";
  m.words = {"Ruzazuv", "Grüezi", "Sprechstunde"};
  m.transcribed = 24;
  for (int i = 0; i < 3000; ++i) {
    // The last line, i = 2999, starts at 7197.6 s and ends at 7199.737 s, just inside the two
    // hours.
    const double start = i * 2.4;
    // The speaker number runs from 1 to 5 and round again, so i = 7 gives "Sprecher 3". The
    // umlauts take several bytes in UTF-8 and the quotes must be escaped in JSON, so both sides do
    // real string work.
    m.lines.push_back({"Sprecher " + std::to_string(1 + i % 5), start, start + 2.137,
                       "Das ist Satz Nummer " + std::to_string(i) + ", mit Umlauten wie ä, ö, ü und einem \"Zitat\"."});
  }
  // Numbered from 0 on the left and from 1 on the right: SPEAKER_00 goes with "Sprecher 1", the
  // names the lines use.
  for (int p = 0; p < 5; ++p) m.lastSpeakers.push_back({"SPEAKER_0" + std::to_string(p), "Sprecher " + std::to_string(p + 1)});
  m.speakers = 5;
  m.me = "Sprecher 1";
  Summary s;
  s.title = "Quartalsplanung";
  s.summary = std::string(2000, 'x');
  s.decisions = {"Budget freigegeben", "Termin verschoben"};
  s.todos = {"Protokoll senden", "Raum buchen", "Angebot prüfen"};
  s.questions = {"Wer übernimmt?"};
  s.names = {{"Sprecher 2", "Anna", 0.91}, {"Sprecher 3", "Beat", 0.42}};
  m.summary = s;
  m.event = Event{"Quartalsplanung", {{"Anna Muster", "anna@example.test"}, {"Beat Beispiel", "beat@example.test"}}};
  return m;
}

// The meeting is a member initializer, so it is complete before the constructor body writes it to
// disk.
struct Fixture {
  Meta meta = make_meeting();
  fs::path ours, plain;
  std::string text;
  nlohmann::json dom;

  Fixture() {
    // mkdtemp replaces the six X in place, so it needs a writable string, and tmpl holds the real
    // folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "palvorin-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ours = fs::path(tmpl) / "ours";
    plain = fs::path(tmpl) / "plain";
    fs::create_directories(ours);
    fs::create_directories(plain);
    // Both folders get their first file from write_meta, so the two read benchmarks start from the
    // same content.
    if (!write_meta(ours, meta) || !write_meta(plain, meta)) std::abort();
    text = meta_text(meta);
    // Parsed from the text above, so the plain dumps carry the same data as meta.
    dom = nlohmann::json::parse(text);
  }
  ~Fixture() {
    std::error_code ec;
    // The parent is the mkdtemp folder and takes both subfolders with it. The error_code overload
    // keeps a failed removal from throwing out of a destructor.
    fs::remove_all(ours.parent_path(), ec);
  }
};

Fixture& fx() {
  // Built on the first call, which main makes before the benchmarks run, so no timed loop pays for
  // the setup.
  static Fixture f;
  return f;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same disk steps as write_meta, for the dumped text.
void write_like_meta(const fs::path& folder, const std::string& text) {
  // In the same folder as the target, because rename replaces a file in one step only within a
  // file system.
  const auto tmp = folder / "meta.json.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  // A short write counts as a failure too, since a truncated file would make the comparison
  // meaningless.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::fsync(fd);
  // Comes after the fsync, so the name changes over only once the flush has been asked for; the
  // open descriptor stays valid across the rename.
  std::rename(tmp.c_str(), (folder / "meta.json").c_str());
  ::close(fd);
}

void ReadMeta(benchmark::State& state) {
  for (auto _ : state) {
    auto m = read_meta(fx().ours);
    if (!m) state.SkipWithError("unreadable");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx().text.size()));
}
BENCHMARK(ReadMeta);

void PlainReadParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(read_file(fx().plain / "meta.json"));
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fx().text.size()));
}
BENCHMARK(PlainReadParse);

void WriteMeta(benchmark::State& state) {
  for (auto _ : state) {
    if (!write_meta(fx().ours, fx().meta)) state.SkipWithError("write failed");
  }
}
BENCHMARK(WriteMeta);

void PlainDumpWrite(benchmark::State& state) {
  // The dump belongs inside the loop: WriteMeta also turns its data into text on every pass.
  for (auto _ : state) write_like_meta(fx().plain, fx().dom.dump(2));
}
BENCHMARK(PlainDumpWrite);

void MetaFromText(benchmark::State& state) {
  for (auto _ : state) {
    auto m = from_json_text<Meta>(fx().text);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(MetaFromText);

void PlainParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(fx().text);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(PlainParse);

void MetaText(benchmark::State& state) {
  for (auto _ : state) {
    auto s = meta_text(fx().meta);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(MetaText);

void PlainDump(benchmark::State& state) {
  for (auto _ : state) {
    // The DOM already stands in the fixture, so only the serializing is timed.
    auto s = fx().dom.dump(2);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(PlainDump);

}  // namespace

int main(int argc, char** argv) {
  std::printf("meta.json of %zu lines: %zu bytes\n", fx().meta.lines.size(), fx().text.size());
  // The names must match the registered benchmarks exactly, as a pair with an unknown name is left
  // out without a message. The ratios compare CPU time, so waiting for the disk hardly shows in
  // them.
  return bench::run_with_ratios(argc, argv,
                                {{"ReadMeta", "PlainReadParse"},
                                 {"WriteMeta", "PlainDumpWrite"},
                                 {"MetaFromText", "PlainParse"},
                                 {"MetaText", "PlainDump"}});
}
