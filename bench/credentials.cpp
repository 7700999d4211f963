// The credential filter (redaction, encoded-run re-scan, withholding) over
// page-sized results: realistic page JSON and adversarial runs that a
// backtracking pattern would rescan from every position. Each benchmark
// reports its time per byte and its ratio to a plain copy of the same bytes,
// measured side by side; the summary at the end compares 256 KB against
// 32 KB per input, where 8.0 means linear growth.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "controller/safety/redaction.hpp"

namespace {

using agent::JsonValue;

std::string rep(std::string_view s, size_t bytes) {
  std::string out;
  out.reserve(bytes + s.size());
  while (out.size() < bytes) out += s;
  out.resize(bytes);
  return out;
}

// Scrape-like records: titles, links, prices, descriptions, with a
// credential now and then, as a page script would return them.
JsonValue page_json(size_t bytes) {
  static const char* kWords[] = {"fresh", "organic", "limited", "edition", "cotton", "shirt",
                                 "delivery", "tomorrow", "review", "stars", "price", "drop",
                                 "the", "and", "with", "for", "café", "größe", "новый", "ok"};
  JsonValue records = JsonValue::array();
  size_t size = 2;
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(seed >> 33);
  };
  auto words = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[next() % 20];
    }
    return s;
  };
  for (size_t i = 0; size < bytes; ++i) {
    JsonValue r = JsonValue::object();
    r["title"] = words(4 + next() % 6);
    r["url"] = "https://shop.example.com/p/" + std::to_string(100000 + next() % 900000) +
               "?ref=list&page=" + std::to_string(i % 40);
    r["price"] = "$" + std::to_string(next() % 200) + "." + std::to_string(10 + next() % 90);
    r["rating"] = static_cast<double>(next() % 50) / 10.0;
    r["description"] = words(20 + next() % 40);
    r["image"] = "/img/" + std::to_string(next()) + "_large.jpg";
    r["tags"] = JsonValue::array({words(1), words(1), words(2)});
    if (i % 25 == 7) r["note"] = "session_id=abc" + std::to_string(next()) + "def";
    if (i % 40 == 13) r["debug"] = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx" + std::to_string(next());
    size += r.dump().size() + 1;
    records.push_back(std::move(r));
  }
  return records;
}

// Two halves of one run, so the joined-text re-scan runs as well.
// `tail` supplies the characters a pattern requires after the run, so the
// engine cannot rule the run out before trying it.
JsonValue run_json(std::string_view unit, size_t bytes, std::string_view tail = "") {
  std::string text = rep(unit, bytes / 2 - tail.size()) + std::string(tail);
  return JsonValue::array({text, text});
}

struct Input {
  const char* name;
  std::function<JsonValue(size_t)> make;
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> list = {
      {"page_json", page_json},
      {"letters", [](size_t n) { return run_json("a", n); }},
      {"digits", [](size_t n) { return run_json("7", n); }},
      {"semicolons", [](size_t n) { return run_json(";", n); }},
      {"percents", [](size_t n) { return run_json("%", n); }},
      {"percent_escapes", [](size_t n) { return run_json("%41", n); }},
      {"cookie_pieces", [](size_t n) { return run_json("k=abcdefgh12;", n); }},
      {"digits_spaced", [](size_t n) { return run_json("1 ", n); }},
      {"jwt_starts", [](size_t n) { return run_json("-eyJ", n, ".x"); }},
      {"secure_names", [](size_t n) { return run_json("__Secure-", n, " =x"); }},
      {"alnum", [](size_t n) { return run_json("a1", n, "://h/@"); }},
      {"scheme_starts", [](size_t n) { return run_json("a://", n); }},
      {"base64_readable", [](size_t n) { return run_json("aGVsbG8gd29ybGQsIG5vdGhpbmc= ", n); }},
      {"hex_run", [](size_t n) { return run_json("0123456789abcdef", n); }},
      // Printed forms the filter reads: JSON escapes, wrapped base64,
      // grouped bank and card numbers, spaced national numbers.
      {"json_escapes", [](size_t n) { return run_json("a\\/\\u0041", n); }},
      {"base64_wrapped", [](size_t n) { return run_json(rep("QUJD", 64) + "\n", n); }},
      {"iban_groups", [](size_t n) { return run_json("DE89 3704 ", n); }},
      {"card_dots", [](size_t n) { return run_json("4111.\u00A0", n); }},
      {"ssn_spaced", [](size_t n) { return run_json("123 45 ", n); }},
  };
  return list;
}

constexpr size_t kSizes[] = {32 * 1024, 64 * 1024, 128 * 1024, 256 * 1024};

double seconds_of(const std::function<void()>& fn, int reps) {
  double best = 1e99;
  for (int i = 0; i < reps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_Filter(benchmark::State& state, const Input* input) {
  const size_t size = static_cast<size_t>(state.range(0));
  const JsonValue value = input->make(size);
  const std::string bytes = value.dump();
  bool unchecked = false;
  double filter_s = 0, copy_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    JsonValue copy = value;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto verdict = agent::withhold_verdict(std::move(copy));
    filter_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unchecked = unchecked || verdict.tally.unchecked;
    benchmark::DoNotOptimize(verdict);
    state.PauseTiming();
    // The baseline: a plain copy of the same bytes.
    copy_s += seconds_of([&] {
      std::string plain(bytes);
      benchmark::DoNotOptimize(plain.data());
      benchmark::ClobberMemory();
    }, 1);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["ns_per_byte"] = filter_s * 1e9 / static_cast<double>(state.iterations() * bytes.size());
  state.counters["x_copy"] = copy_s > 0 ? filter_s / copy_s : 0;
  if (unchecked) state.SkipWithError("a search hit the match limit");
}

void register_all() {
  for (const auto& input : inputs()) {
    auto* b = benchmark::RegisterBenchmark((std::string("filter/") + input.name).c_str(), BM_Filter,
                                           &input);
    for (size_t s : kSizes) b->Arg(static_cast<int64_t>(s));
    b->Unit(benchmark::kMillisecond);
  }
}

// Growth from 32 KB to 256 KB per input, best of three runs each.
void print_growth() {
  std::printf("\n%-18s %12s %12s %8s\n", "input", "32KB ms", "256KB ms", "growth");
  for (const auto& input : inputs()) {
    double t[2];
    size_t sizes[2] = {32 * 1024, 256 * 1024};
    for (int i = 0; i < 2; ++i) {
      const JsonValue value = input.make(sizes[i]);
      t[i] = seconds_of([&] { benchmark::DoNotOptimize(agent::withhold_verdict(value)); }, 3);
    }
    std::printf("%-18s %12.3f %12.3f %8.2f\n", input.name, t[0] * 1e3, t[1] * 1e3, t[1] / t[0]);
  }
  std::printf("(8.00 is linear growth for 8 times the bytes)\n");
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_growth();
  return 0;
}
