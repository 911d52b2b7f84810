// Cost of drawing a long Markdown answer, against md4c's parse alone and a plain word wrap of the same text.
#include <benchmark/benchmark.h>
#include <md4c.h>

#include <string>

#include "ui/markdown/markdown.h"
#include "ui/term/text.h"

namespace {

using namespace skarnolith::ui;

std::string LongAnswer() {
  std::string md;
  for (int i = 0; i < 40; ++i) {
    md += "## Step " + std::to_string(i) + "\n\n";
    md += "The **function** `parse_" + std::to_string(i) +
          "` reads the *input* and returns a [result](https://example.com/docs). It handles errors, retries "
          "and logs what it did so that a later run can resume.\n\n";
    md += "- first point with some words\n- second point\n  - nested detail\n- [x] done item\n\n";
    md += "```cpp\nint parse(const std::string& s) {\n  // count the fields\n  int n = 0;\n\n"
          "  for (char c : s) n += c == ',';\n  return n + 1;\n}\n```\n\n";
    md += "| name | value |\n|---|---:|\n| alpha | 1 |\n| beta | 22 |\n\n";
  }
  return md;
}

const std::string& Answer() {
  static const std::string a = LongAnswer();
  return a;
}

void BM_RenderMarkdownAtWidth(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(markdown::RenderMarkdownAtWidth(Answer(), 100));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_RenderMarkdownAtWidth);

int Nothing(MD_BLOCKTYPE, void*, void*) { return 0; }
int NothingSpan(MD_SPANTYPE, void*, void*) { return 0; }
int NothingText(MD_TEXTTYPE, const MD_CHAR*, MD_SIZE, void*) { return 0; }

// Baseline: md4c's parse with no output.
void BM_Md4cParseOnly(benchmark::State& state) {
  MD_PARSER p{};
  p.flags = MD_DIALECT_GITHUB;
  p.enter_block = p.leave_block = Nothing;
  p.enter_span = p.leave_span = NothingSpan;
  p.text = NothingText;
  for (auto _ : state) benchmark::DoNotOptimize(md_parse(Answer().data(), Answer().size(), &p, nullptr));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_Md4cParseOnly);

// Baseline: word wrap of the raw text, no Markdown.
void BM_PlainWrap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(term::Wrap(Answer(), 100));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Answer().size()));
}
BENCHMARK(BM_PlainWrap);

// A streaming answer: one paragraph-sized delta rendered as the whole growing text.
void BM_RenderShortAnswer(benchmark::State& state) {
  std::string text = Answer().substr(0, 600);
  for (auto _ : state) benchmark::DoNotOptimize(markdown::RenderMarkdownAtWidth(text, 100));
}
BENCHMARK(BM_RenderShortAnswer);

}  // namespace

BENCHMARK_MAIN();
