// How fast the terminal memory takes a program's output, and how long a replay takes to build.
//
// Every byte a program writes goes through SessionMemory::append before it reaches the screen, so
// its throughput is set beside memcpy of the same 64 KiB chunks into a buffer of the memory's size:
// the cost of merely keeping the bytes. Three kinds of output: plain text lines, colour-heavy
// output with an SGR sequence every ten bytes or so, and a recording of vim driven through a
// pseudo-terminal (bench/data/record_fullscreen.py made it).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "session_memory.h"

using namespace pevra;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t remembered = 524288;
constexpr std::size_t chunkSize = 65536;
constexpr std::size_t corpusSize = 8 << 20;

void appendText(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Repeats `sample` until the corpus holds `corpusSize` bytes.
Bytes repeatedTo(const Bytes& sample) {
  Bytes corpus;
  corpus.reserve(corpusSize + sample.size());
  while (corpus.size() < corpusSize) corpus.insert(corpus.end(), sample.begin(), sample.end());
  corpus.resize(corpusSize);
  return corpus;
}

const Bytes& plainText() {
  static const Bytes corpus = [] {
    Bytes sample;
    for (int line = 0; line < 5000; ++line) {
      std::string text = "drwxr-xr-x  2 user staff   " + std::to_string(4096 + line * 37) +
                         " Dec 16 01:42 some-file-name-" + std::to_string(line) +
                         ".txt  and a little more text to fill the line\r\n";
      appendText(sample, text);
    }
    return repeatedTo(sample);
  }();
  return corpus;
}

// An SGR sequence every ~10 bytes, as from a syntax highlighter or a coloured `ls`: foreground
// colours in 256-colour and true-colour forms, bold, and resets.
const Bytes& colourHeavy() {
  static const Bytes corpus = [] {
    Bytes sample;
    const char* words[] = {"int", "value", "=", "return", "if", "(x)", "{", "}", "for", "auto&"};
    for (int index = 0; index < 60000; ++index) {
      std::string text;
      switch (index % 6) {
        case 0:
          text = "\033[38;5;" + std::to_string(index % 256) + "m";
          break;
        case 1:
          text = "\033[1;3" + std::to_string(index % 8) + "m";
          break;
        case 2:
          text = "\033[0m";
          break;
        case 3:
          text = "\033[38;2;" + std::to_string(index % 256) + ";100;" + std::to_string(index % 97) +
                 "m";
          break;
        case 4:
          text = "\033[3" + std::to_string(index % 8) + "m";
          break;
        case 5:
          text = "\033[m";
          break;
      }
      text += words[index % 10];
      text += index % 8 == 7 ? "\r\n" : "  ";
      appendText(sample, text);
    }
    return repeatedTo(sample);
  }();
  return corpus;
}

const Bytes& fullScreen() {
  static const Bytes corpus = [] {
    std::ifstream file(PEVRA_BENCH_DATA "/fullscreen.rec", std::ios::binary);
    Bytes sample((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (sample.empty()) sample.push_back('\n');
    return repeatedTo(sample);
  }();
  return corpus;
}

// The memory after it has taken a few trims' worth of `corpus`, so that every measured append
// pays its share of the trims, as on a long-running host.
void warm(SessionMemory& memory, const Bytes& corpus, std::size_t& offset) {
  for (int chunk = 0; chunk < 40; ++chunk) {
    memory.append(corpus.data() + offset, chunkSize);
    offset = (offset + chunkSize) % corpus.size();
  }
}

void append(benchmark::State& state, const Bytes& (*corpusOf)()) {
  const Bytes& corpus = corpusOf();
  SessionMemory memory(remembered);
  std::size_t offset = 0;
  warm(memory, corpus, offset);
  for (auto _ : state) {
    memory.append(corpus.data() + offset, chunkSize);
    offset = (offset + chunkSize) % corpus.size();
  }
  benchmark::DoNotOptimize(memory.recent().data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunkSize));
}

void copy(benchmark::State& state, const Bytes& (*corpusOf)()) {
  const Bytes& corpus = corpusOf();
  Bytes kept(2 * remembered + chunkSize);
  std::size_t offset = 0;
  std::size_t at = 0;
  for (auto _ : state) {
    std::memcpy(kept.data() + at, corpus.data() + offset, chunkSize);
    benchmark::ClobberMemory();
    offset = (offset + chunkSize) % corpus.size();
    at = (at + chunkSize) % (2 * remembered);
  }
  benchmark::DoNotOptimize(kept.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunkSize));
}

// A full memory: twice the limit remembered, the most a replay ever covers.
void showing(benchmark::State& state, const Bytes& (*corpusOf)()) {
  const Bytes& corpus = corpusOf();
  SessionMemory memory(remembered);
  memory.append(corpus.data(), 2 * remembered);
  if (memory.recent().size() != 2 * remembered) state.SkipWithError("memory was trimmed");
  for (auto _ : state) {
    Bytes shown = memory.showing();
    benchmark::DoNotOptimize(shown.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * remembered));
}

}  // namespace

BENCHMARK_CAPTURE(append, plain, plainText);
BENCHMARK_CAPTURE(copy, plain, plainText);
BENCHMARK_CAPTURE(append, colour, colourHeavy);
BENCHMARK_CAPTURE(copy, colour, colourHeavy);
BENCHMARK_CAPTURE(append, fullscreen, fullScreen);
BENCHMARK_CAPTURE(copy, fullscreen, fullScreen);
BENCHMARK_CAPTURE(showing, plain, plainText)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(showing, colour, colourHeavy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(showing, fullscreen, fullScreen)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
