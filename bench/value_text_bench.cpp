// The value text form (compatibility build): writing and reading about 1 MB
// of mixed values (integers, strings with quotes, byte strings, nested
// arrays), against a baseline of std::to_chars / std::from_chars over the
// same integers plus a plain copy of the same number of bytes.  After the
// runs the ratios writing / baseline and reading / baseline are printed
// with their targets, and beside them the floor that the values' layout
// sets any writer (one call on each value's kind object, nothing written).
#include <benchmark/benchmark.h>
#include <string.h>

#include <charconv>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "qdgl_input.h"
#include "qdgl_output.h"
#include "qdgl_value.h"

namespace {

// A sink over a buffer of fixed size made up front, as a message buffer
// would be.
class buffer_sink : public qdgl_output_imp {
 public:
  explicit buffer_sink(size_t size) : buffer_(size), length_(0) {}
  std::string text() const { return std::string(buffer_.data(), length_); }
  const char* data() const { return buffer_.data(); }
  // Empties the sink for the next round, keeping its buffer.
  void reset() { length_ = 0; }

 private:
  void really_put_char(char c) override {
    if (length_ < buffer_.size()) buffer_[length_++] = c;
  }
  // The sink's own run output, as a sink over a buffer provides it.
  void really_put_run(const char* s, size_t n) override {
    const size_t take = n < buffer_.size() - length_ ? n : buffer_.size() - length_;
    memcpy(buffer_.data() + length_, s, take);
    length_ += take;
  }
  std::vector<char> buffer_;
  size_t length_;
};

struct workload {
  std::vector<qdgl_value> values;
  std::vector<int> integers;  // every integer of the mix, for the baseline
  std::string text;           // the values' text form
};

const workload& mix() {
  static const workload w = [] {
    workload m;
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    std::string text;
    while (text.size() < (1u << 20)) {
      const unsigned kind = next() % 4;
      qdgl_value v;
      if (kind == 0) {
        const int i = static_cast<int>(next()) >> (next() % 31);
        m.integers.push_back(i);
        v = i;
      } else if (kind == 1) {
        std::string s = "it's a 'quoted' text number " + std::to_string(next() % 100000);
        s.append(next() % 40, 'x');
        v = s.c_str();
      } else if (kind == 2) {
        unsigned char b[64];
        const int n = 16 + static_cast<int>(next() % 48);
        for (int i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(next());
        v = qdgl_refcounted_vector_of<unsigned char>(b, n);
      } else {
        const int i = static_cast<int>(next() % 1000);
        m.integers.push_back(i);
        qdgl_value_array inner;
        inner += qdgl_value(i);
        inner += qdgl_value("name's");
        qdgl_value_array outer;
        outer += qdgl_value(-1);
        m.integers.push_back(-1);
        outer += qdgl_value();
        outer[1] = inner;  // nested, not flattened
        v = outer;
      }
      buffer_sink out(4096);
      v.stream_out(out);
      text += out.text();
      m.values.push_back(v);
    }
    m.text = text;
    return m;
  }();
  return w;
}

void BM_WriteValues(benchmark::State& state) {
  const workload& m = mix();
  buffer_sink out(m.text.size() + 16);  // made once, as the baseline's buffer is
  for (auto _ : state) {
    out.reset();
    for (const qdgl_value& v : m.values) v.stream_out(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

void BM_WriteBaseline(benchmark::State& state) {
  const workload& m = mix();
  std::string buffer(m.text.size() + 16, '\0');
  for (auto _ : state) {
    char* p = buffer.data();
    char* end = p + buffer.size();
    for (int i : m.integers) p = std::to_chars(p, end, i).ptr;
    memcpy(buffer.data(), m.text.data(), m.text.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

void BM_ReadValues(benchmark::State& state) {
  const workload& m = mix();
  size_t count = 0;
  for (auto _ : state) {
    qdgl_input_str in(m.text.c_str());
    qdgl_value v;
    count = 0;
    for (;;) {
      in >> v;
      if (v.is_null() && !v.is_same_type(qdgl_value())) break;  // the end of the text
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  if (count != m.values.size()) state.SkipWithError("read a different number of values");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

void BM_ReadBaseline(benchmark::State& state) {
  const workload& m = mix();
  std::string digits;
  for (int i : m.integers) digits += std::to_string(i) + ' ';
  std::string copy(m.text.size(), '\0');
  for (auto _ : state) {
    const char* p = digits.data();
    const char* end = p + digits.size();
    long sum = 0;
    while (p < end) {
      int i = 0;
      p = std::from_chars(p, end, i).ptr + 1;
      sum += i;
    }
    memcpy(copy.data(), m.text.data(), m.text.size());
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

// The floor that the streams' one-character-at-a-time interface sets: the
// same number of characters through put_char / get_char, nothing else.
void BM_PutCharOnly(benchmark::State& state) {
  const workload& m = mix();
  buffer_sink out(m.text.size() + 16);
  for (auto _ : state) {
    out.reset();
    qdgl_output& o = out;
    for (char c : m.text) o.put_char(c);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

void BM_GetCharOnly(benchmark::State& state) {
  const workload& m = mix();
  for (auto _ : state) {
    qdgl_input_str in(m.text.c_str());
    qdgl_input& i = in;
    unsigned sum = 0;
    for (size_t n = 0; n < m.text.size(); ++n) sum += static_cast<unsigned char>(i.get_char());
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

// The floor that the value layout sets a writer: each value is a pointer to
// a kind object of its own, so any writer loads every kind object, calls it
// and reads every text, wherever they lie.  output_length does no more: one
// call on each value's kind object, which counts a text's characters (a
// byte string's bytes, which a writer reads too, are not even touched).
// Nothing is written.
void BM_VisitValues(benchmark::State& state) {
  const workload& m = mix();
  for (auto _ : state) {
    size_t sum = 0;
    for (const qdgl_value& v : m.values) sum += v.output_length();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.text.size()));
}

BENCHMARK(BM_PutCharOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VisitValues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCharOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteValues)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadValues)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return bench_ratio_main(
      argc, argv,
      {{"writing values / to_chars + copy", "BM_WriteValues", "BM_WriteBaseline", "<= 3", false},
       {"reading values / from_chars + copy", "BM_ReadValues", "BM_ReadBaseline", "<= 4", false},
       {"one call on each value's kind object, nothing written / to_chars + copy",
        "BM_VisitValues", "BM_WriteBaseline", "none", false}});
}
