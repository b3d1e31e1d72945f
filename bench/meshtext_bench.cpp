// The alert text library against plain C formatting, in the same run:
//
//   BM_meshtext          processTarrowAlert on a table of alert lines of
//                        every class (and freeBuffer of each text)
//   BM_sscanf_snprintf   the same lines' hex fields read with sscanf and
//                        the same texts written with snprintf
//
// Ratio: ours / baseline, target <= 1.0.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "meshtext.h"

namespace {

const std::vector<std::string> kLines = {
    "02 0505000000FB SW1",                      // power, all off
    "02 0505000401F6 SW1",                      // power on, supply 1B failed
    "02 06061F1F1F1F7E SW1",                    // supplies
    "02 070E0000191E1F9C SW1",                  // temperatures, normal
    "02 070E050232331E68 SW1",                  // warm and hot
    "02 0C0F08000FA00FA00FA00000DC SW1",        // fans, 2B failed
    "02 0555010000AA SW1",                      // self test passed
    "02 06C10008000037 SW1",                    // completion
    "02 0505000000FA SW1",                      // bad checksum
};

void BM_meshtext(benchmark::State& state) {
  std::vector<std::string> work(kLines);
  size_t chars = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < kLines.size(); ++i) {
      // The library gets a writable pointer, so each call starts from a restored line. Copying
      // into the existing string of equal size avoids an allocation in the measured loop.
      std::memcpy(work[i].data(), kLines[i].data(), kLines[i].size());
      // Set anew for each call, because it is passed by pointer and read back afterwards.
      int length = static_cast<int>(work[i].size());
      char* text = nullptr;
      int severity = 0;
      processTarrowAlert(work[i].data(), &length, &text, &severity);
      chars += static_cast<size_t>(length);
      freeBuffer(text);
    }
  }
  // Keeps the summed lengths in use, so the compiler cannot drop the work behind them.
  benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_meshtext)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The baseline: the same fields, the same texts, C's own calls.
size_t baseline(const std::string& line, char* out, size_t size) {
  unsigned type = 0, length = 0;
  // Zero-filled, so a case that reads past the line's own length sees zeros.
  unsigned char f[32] = {};
  char name[17] = "";
  // Returns 0 when either header field is missing or the data would not fit in f.
  if (std::sscanf(line.c_str(), "%2x %2x", &type, &length) != 2 || length > sizeof f) return 0;
  for (unsigned i = 0; i < length; ++i) {
    unsigned b = 0;
    // Data starts at offset 5, after two type digits, a space and two length digits. In the second
    // line i = 2 reads offset 9, "04".
    std::sscanf(line.c_str() + 5 + 2 * i, "%2x", &b);
    f[i] = static_cast<unsigned char>(b);
  }
  // Skips the data and the space behind it: with length 5 the name starts at offset 16. The width
  // 16 leaves room in name for the terminating null.
  std::sscanf(line.c_str() + 6 + 2 * length, "%16s", name);
  unsigned sum = 0;
  for (unsigned i = 0; i < length; ++i) sum += f[i];
  // Spelling, double spaces and the mix of "SwitchBoard" and "Switchboard" below must stay as they
  // are, since same_texts compares the result with the library's text byte for byte.
  size_t n = static_cast<size_t>(std::snprintf(out, size, "Mervox Solvane Tarn Switch %s.  ", name));
  // Appends at out + n, over the previous terminating null, and moves n on, so the pieces join
  // into one text.
  auto put = [&](const char* fmt, auto... args) {
    n += static_cast<size_t>(std::snprintf(out + n, size - n, fmt, args...));
  };
  static const char* const units[4] = {"1A", "2A", "1B", "2B"};
  // Only the low byte of the sum counts. A bad checksum ends the text here, before any field is
  // interpreted.
  if (sum & 0xFF) {
    put("%s", "Received an alert with a bad checksum.");
    return n;
  }
  switch (f[0]) {
    case 0x05:
      put("%s", (f[3] & 1) ? "The switch enclosure is powered on.  " : "The switch enclosure is powered off.  ");
      put((f[3] & 2) ? "SwitchBoard %s is powered on.  " : "SwitchBoard %s is powered off.  ", "A");
      put((f[3] & 4) ? "SwitchBoard %s is powered on.  " : "SwitchBoard %s is powered off.  ", "B");
      // Bits 0 to 3 of f[2] mark failed supplies in the order of units. 1B and 2B are reported
      // only while the enclosure is on: f[2] = 04 with f[3] = 01 gives "Power Supply 1B has
      // failed."
      for (int i = 0; i < 4; ++i)
        if ((i < 2 || (f[3] & 1)) && (f[2] & (1 << i))) put("Power Supply %s has failed.  ", units[i]);
      break;
    case 0x06: put("%s", "A power supply status packet was received."); break;
    // Hot bits in f[2] win over warm bits in f[1], and the wording follows these bits, not the
    // temperature. With f[1] = 05, f[2] = 02 the ambient value 0x32 prints as 50, WARM.
    case 0x0E:
      if (f[2] & 1)
        put("Ambient Box Temperature: %d.  This  is HOT.  (> 48 deg. Celcius).  ", f[3]);
      else if (f[1] & 1)
        put("Ambient Box Temperature: %d.  This is WARM.  (42-48 deg Celcius).  ", f[3]);
      else
        put("Ambient Box Temperature: %d.  ", f[3]);
      for (int b = 0; b < 2; ++b) {
        // Bit 2 belongs to board A and bit 4 to board B. With the same flags A is HOT at 51 and B
        // is WARM at 30.
        const int bit = 2 << b, t = f[4 + b];
        const char* board = b ? "B" : "A";
        if (f[2] & bit)
          put("SwitchBoard %s temperature:  %d.  This is HOT.  (> 48 degrees Celcius).  ", board, t);
        else if (f[1] & bit)
          put("Switchboard %s temperature:  %d.  This is WARM ( 42-48 deg Celcius).  ", board, t);
        else
          put("Switchboard %s temperature:  %d.  ", board, t);
      }
      break;
    case 0x0F:
      // Each speed is two bytes, high byte first, from f[3] on: 0F A0 prints as 4000 RPM. A set
      // failure bit replaces the speed, so f[1] = 08 reports only 2B as failed.
      for (int i = 0; i < 4; ++i) {
        if (f[1] & (1 << i))
          put("Fan %s has failed.  ", units[i]);
        else
          put("Fan %s is currently reporting a speed of %d RPM.  ", units[i], f[3 + 2 * i] << 8 | f[4 + 2 * i]);
      }
      break;
    case 0x55:
      // Any bit of 0x4E means an error, even when bit 0 is set too.
      put("%s", (f[1] & 0x4E) ? "Error detected during service processor self test."
                : (f[1] & 1)  ? "The service processor has successfully completed its self test."
                              : "A system status packet was received.");
      break;
    case 0xC1: put("%s", "A command completion information packet was received."); break;
    default: put("%s", "Unknown or invalid alert received."); break;
  }
  return n;
}

void BM_sscanf_snprintf(benchmark::State& state) {
  char out[1024];
  size_t chars = 0;
  for (auto _ : state) {
    for (const std::string& line : kLines) chars += baseline(line, out, sizeof out);
  }
  benchmark::DoNotOptimize(chars);
}
BENCHMARK(BM_sscanf_snprintf)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The two produce the same texts (else the comparison means nothing).
bool same_texts() {
  for (const std::string& l : kLines) {
    // A copy, because kLines is const and the library takes a writable pointer.
    std::string work = l;
    int length = static_cast<int>(work.size());
    char* text = nullptr;
    int severity = 0;
    processTarrowAlert(work.data(), &length, &text, &severity);
    char out[1024];
    const size_t n = baseline(l, out, sizeof out);
    // A null text counts as a difference, and the check comes before the string is built from it.
    const bool same = text && std::string(text) == std::string(out, n);
    if (!same) std::fprintf(stderr, "meshtext_bench: texts differ for %s:\n  %s\n  %.*s\n", l.c_str(),
                            text ? text : "(none)", static_cast<int>(n), out);
    // Freed only after the message above has printed it, and before the early return.
    freeBuffer(text);
    if (!same) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything is measured, so differing texts end the program with status 1 and no
  // ratio.
  if (!same_texts()) return 1;
  return bench_ratio_main(argc, argv, {{"meshtext / sscanf and snprintf", "BM_meshtext/real_time",
                                        "BM_sscanf_snprintf/real_time", "<= 1.0", false}});
}
