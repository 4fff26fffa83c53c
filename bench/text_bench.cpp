// The clean-up of a transcript on hostile and on large inputs:
// - noise annotations on text full of unclosed "(", "[" and "*", at 100 KB and
//   1 MB; the printed ratio shows the growth (linear: about 10);
// - snippet expansion with 1,000 snippets over 500 sentences, and with one
//   team cue as long as the sentence it is compared with (40,000 characters
//   each, one slip apart, so no early end cuts the comparison short);
// - word fixes with 500 pairs over a 15 KB transcript.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "ratio_reporter.hpp"
#include "service/snippets.hpp"
#include "service/text_cleanup.hpp"

namespace {

using namespace palvorin;

// No closing ")" or "]" until the very end, where a long run of spaces comes
// before them; the stars stand further apart than an annotation may be long.
std::string adversarial_text(std::size_t bytes) {
  const std::string unit = "Grüsse (ein [Test * mit offenen Klammern, Sternen und Wörtern ";
  std::string text;
  text.reserve(bytes + 4096);
  while (text.size() < bytes) text += unit;
  text += std::string(2000, ' ');
  text += ")]";
  return text;
}

void StripNoiseAdversarial(benchmark::State& state) {
  const std::string text = adversarial_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = service::strip_noise_annotations(text);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(StripNoiseAdversarial)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

const char* const kWords[] = {"Projekt", "Sitzung", "Grüsse", "Termin",  "Bericht", "Änderung",
                              "Kunde",   "Angebot", "Straße", "Rechnung", "Woche",  "Überblick",
                              "Team",    "Frage",   "Antwort", "morgen",  "heute",  "nächste"};
constexpr std::size_t kWordCount = std::size(kWords);

// Sentences from 1 to 12 words, so many have the length of some cue and the
// edit distance is really computed, not only ruled out by the lengths; every
// seventh sentence is a spoken cue with its full stop.
std::string sentences(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 7 == 3) {
      text += std::string(kWords[i % kWordCount]) + " " + kWords[(i + 7) % kWordCount] + ". ";
      continue;
    }
    const std::size_t words = 1 + (i * 7) % 12;
    for (std::size_t w = 0; w < words; ++w) {
      if (w > 0) text += ' ';
      text += kWords[(i * 5 + w * 3) % kWordCount];
    }
    text += i % 10 == 9 ? "?\n" : ". ";
  }
  return text;
}

records::Snippets make_snippets(std::size_t count, std::size_t offset) {
  records::Snippets list;
  for (std::size_t i = offset; i < offset + count; ++i) {
    std::string cue = kWords[i % kWordCount];
    for (std::size_t w = 1; w <= i % 4; ++w) cue += std::string(" ") + kWords[(i + w * 7) % kWordCount];
    list.push_back({cue, "Baustein " + std::to_string(i) + (i % 5 == 0 ? "\nmit Absatz" : "")});
  }
  return list;
}

void ExpandSnippets(benchmark::State& state) {
  const std::string text = sentences(500);
  const records::Snippets own = make_snippets(100, 0);
  const records::Snippets team = make_snippets(900, 100);
  for (auto _ : state) {
    auto out = service::expand_snippets(text, own, team);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ExpandSnippets)->Unit(benchmark::kMillisecond);

void ExpandSnippetsLongCue(benchmark::State& state) {
  std::string sentence;
  for (std::size_t i = 0; sentence.size() < 40'000; ++i) {
    if (i > 0) sentence += ' ';
    sentence += kWords[(i * 5) % kWordCount];
  }
  const records::Snippets team = {{sentence + "n", "Baustein"}};
  for (auto _ : state) {
    auto out = service::expand_snippets(sentence, {}, team);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ExpandSnippetsLongCue)->Unit(benchmark::kMillisecond);

void ApplyFixups(benchmark::State& state) {
  std::string transcript;
  for (std::size_t i = 0; transcript.size() < 15'000; ++i) {
    transcript += kWords[(i * 11) % kWordCount];
    transcript += i % 13 == 12 ? ".\n" : " ";
  }
  std::string fixups;
  for (std::size_t i = 0; i < 500; ++i) {
    if (i % 10 == 0) {
      // Every tenth pair hits words that occur all over the transcript.
      fixups += std::string(kWords[i / 10 % kWordCount]) + " => " + kWords[(i / 10 + 1) % kWordCount];
    } else if (i % 10 == 5) {
      fixups += "Fachwort " + std::to_string(i);
    } else {
      fixups += "gesagt" + std::to_string(i) + " => geschrieben " + std::to_string(i);
    }
    fixups += '\n';
  }
  const auto pairs = service::parse_fixups(fixups);
  for (auto _ : state) {
    auto out = service::apply_fixups(transcript, pairs);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * transcript.size()));
}
BENCHMARK(ApplyFixups)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"StripNoiseAdversarial/1000000", "StripNoiseAdversarial/100000"}});
}
