// Our record forms against plain nlohmann-json on the shape of a long
// meeting's transcript: one record holding 5,000 nested entries.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ratio_reporter.hpp"
#include "records/record.hpp"

namespace bench {

struct Line {
  std::string speaker;
  std::string text;
  double start = 0;
  double end = 0;
};

struct Transcript {
  std::string id;
  std::uint64_t created = 0;
  std::vector<Line> lines;
};

}  // namespace bench

namespace palvorin::records {
// Ties each JSON key to its member. As an explicit specialization it must stand before the first
// use that would instantiate the general template, so before the constants below.
template <>
struct Record<bench::Line> {
  static constexpr std::string_view name = "Line";
  static constexpr RecordKind kind = RecordKind::RequiresMembers;
  static constexpr auto fields =
      std::tuple{field("speaker", &bench::Line::speaker), field("text", &bench::Line::text),
                 field("start", &bench::Line::start), field("end", &bench::Line::end)};
};
template <>
struct Record<bench::Transcript> {
  static constexpr std::string_view name = "Transcript";
  static constexpr RecordKind kind = RecordKind::AllDefaults;
  static constexpr auto fields =
      std::tuple{field("id", &bench::Transcript::id), field("created", &bench::Transcript::created),
                 field("lines", &bench::Transcript::lines)};
};
}  // namespace palvorin::records

namespace {

using namespace palvorin::records;

bench::Transcript make_transcript() {
  bench::Transcript t{"m-20261217-0001", 1'765'929'600'000, {}};
  // For example, i = 5 gives "Sprecher 1" from 11.85 to 13.95. The umlaut in the text puts
  // non-ASCII characters in every entry.
  for (int i = 0; i < 5000; ++i) {
    t.lines.push_back({"Sprecher " + std::to_string(i % 4),
                       "Das ist Satz Nummer " + std::to_string(i) + " mit ein paar Wörtern mehr darin.",
                       i * 2.37, i * 2.37 + 2.1});
  }
  return t;
}

// These three are built in the order written, each from the one before, so the order must stay.
// They are ready before main runs and their cost is in no benchmark.
const bench::Transcript kTranscript = make_transcript();
const std::string kText = to_json_pretty(kTranscript);
const nlohmann::json kDom = nlohmann::json::parse(kText);

void OursRead(benchmark::State& state) {
  for (auto _ : state) {
    // Goes from text to typed records, and the result is also destroyed within the iteration, so
    // freeing 5,000 entries counts.
    auto r = from_json_text<bench::Transcript>(kText);
    benchmark::DoNotOptimize(r);
  }
  // Text size times iterations, which lets the library report bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(OursRead);

void PlainParse(benchmark::State& state) {
  for (auto _ : state) {
    // Stops at the generic JSON tree; no typed records are filled from it.
    auto j = nlohmann::json::parse(kText);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kText.size()));
}
BENCHMARK(PlainParse);

void OursWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto s = to_json_pretty(kTranscript);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(OursWrite);

void PlainDump(benchmark::State& state) {
  for (auto _ : state) {
    // The tree was parsed beforehand, so only the writing is timed, with an indent of two spaces.
    auto s = kDom.dump(2);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(PlainDump);

}  // namespace

int main(int argc, char** argv) {
  // Registered without Name, the benchmarks go by their function names, so renaming a function
  // means changing its pair here.
  return bench::run_with_ratios(argc, argv, {{"OursRead", "PlainParse"}, {"OursWrite", "PlainDump"}});
}
