// qdtrfmt: prints trace dumps and trace files as text.
//
//   qdtrfmt [--check] FILE...
//
// For each file: a header summary, then one line per record from the oldest
// to the newest (fillers included).  The record area is walked forward and
// backward; any inconsistency is reported with its offset.  --check prints
// the summary and the outcome of the walks only.
// Exit code: 0 all files sound, 1 a file is inconsistent, 2 usage or I/O.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "trace_reader.h"

int main(int argc, char** argv) {
  bool check_only = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0)
      check_only = true;
    else if (std::strcmp(argv[i], "--help") == 0 || argv[i][0] == '-') {
      std::fprintf(stderr, "usage: qdtrfmt [--check] FILE...\n");
      return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
    } else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: qdtrfmt [--check] FILE...\n");
    return 2;
  }
  int rc = 0;
  for (const std::string& f : files) {
    std::vector<uint8_t> image;
    std::string error;
    if (!trace_cmd::load_file(f, image, error)) {
      std::fprintf(stderr, "qdtrfmt: %s\n", error.c_str());
      rc = 2;
      continue;
    }
    trace_cmd::trace_listing listing;
    bool ok = trace_cmd::read_trace(image, listing, error);
    std::printf("file: %s (%zu bytes)\n", f.c_str(), image.size());
    if (listing.header.magic == "@TRACE@")
      std::fputs(trace_cmd::format_header(listing.header).c_str(), stdout);
    if (!ok) {
      std::fflush(stdout);
      std::fprintf(stderr, "qdtrfmt: %s: inconsistent trace: %s\n", f.c_str(), error.c_str());
      if (rc == 0) rc = 1;
      continue;
    }
    size_t records = listing.records.size() - listing.fillers;
    std::printf("records: %zu  fillers: %zu  wrapped: %s  newest ends at 0x%x\n", records,
                listing.fillers, listing.wrapped ? "yes" : "no", listing.write_offset);
    if (check_only) {
      std::printf("check: forward and backward walks agree\n");
      continue;
    }
    size_t i = 0;
    for (const auto& r : listing.records)
      std::printf("%s\n", trace_cmd::format_record(r, i++).c_str());
  }
  return rc;
}
