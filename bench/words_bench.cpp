// The own-word suggestions and the built-in word list:
// - building the lookup table from the embedded list (target: under 50 ms),
//   with the bytes the table holds beyond the list's own text;
// - the suggestions over a full history of 200 dictations (target: under
//   5 ms), with the table already built.
// Run the release build: build/release/bench/words_bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "dictation/word_list.hpp"
#include "dictation/words.hpp"

namespace {

using namespace palvorin;

void BuildWordMap(benchmark::State& state) {
  std::size_t bytes = 0, words = 0;
  for (auto _ : state) {
    dictation::WordMap map(dictation::german_word_list());
    bytes = map.memory_bytes();
    words = map.size();
    benchmark::DoNotOptimize(map);
  }
  state.counters["table_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.counters["list_MiB"] = static_cast<double>(dictation::german_word_list().size()) / (1024.0 * 1024.0);
  state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BuildWordMap)->Unit(benchmark::kMillisecond);

// 200 dictations of 60 words each: words of the list itself, drawn in a
// fixed pseudo-random order by Zipf's law over their rank in the list (which
// is ordered by frequency), as words occur in real text: mostly everyday
// words, now and then a rare noun that is split as a compound. Names,
// products and special forms are mixed in, with a full stop every eight
// words, so that every filter step is reached.
records::History full_history() {
  std::vector<std::string_view> pool;
  const std::string_view list = dictation::german_word_list();
  for (std::size_t pos = 0; pos < list.size();) {
    const std::size_t end = list.find('\n', pos);
    const std::string_view line = list.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with('#')) pool.push_back(line.substr(0, line.find('\t')));
  }
  const char* const own[] = {"Kubernetes", "Xaver", "Brixel", "iOS", "KI-Modell", "B2B", "Win10",
                             "Grafana", "PostgreSQL", "Öztürk", "Rechnungsadresse", "Projektplanung"};
  std::uint64_t seed = 42;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  records::History history;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int k = 0; k < 60; ++k) {
      if (next() % 6 == 0) {
        text += own[next() % std::size(own)];
      } else {
        // P(rank r) ~ 1/r: the rank is log-uniform over 1 .. pool size.
        const double u = static_cast<double>(next() % 1'000'000) / 1e6;
        const auto rank = static_cast<std::size_t>(std::exp(u * std::log(static_cast<double>(pool.size()))));
        text += pool[std::min(rank, pool.size()) - 1];
      }
      text += k % 8 == 7 ? ". " : " ";
    }
    history.push_back({static_cast<std::uint64_t>(i), text, std::nullopt});
  }
  return history;
}

void WordSuggestions(benchmark::State& state) {
  const records::History history = full_history();
  std::string fixups;
  for (int i = 0; i < 60; ++i) fixups += "Eigenwort" + std::to_string(i) + "\n";
  const std::vector<std::string> ignored = {"Grafana", "Zürich"};
  dictation::word_map();  // built once, as in the running program
  for (auto _ : state) {
    auto words = dictation::suggest_own_words(fixups, ignored, history);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(WordSuggestions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
