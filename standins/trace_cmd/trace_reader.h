// Reader of trace dumps and trace files.
//
// A trace image is the 3008-byte buffer header followed by the circular
// record area of length L (a multiple of 64 KB).  The reader decodes the
// header by its documented offsets (independently of the trace client's own
// structures) and lists every record from the oldest to the newest.  It
// walks the area twice, forward by leading lengths and backward from the
// write offset by trailing lengths, and reports the first inconsistency:
// a length that is too short, runs past the area or disagrees with its
// trailing copy, a record that crosses or touches a 64 KB boundary, a filler
// that does not end on one, a missing zero word, or walks that disagree.
//
// Where the records of the current lap begin: an area that has not wrapped
// since trace was turned on or cleared starts with the empty record {8, 8};
// otherwise the oldest intact records start at the first 64 KB boundary
// after the write offset.  A file-mode trace file does not carry a current
// write offset in its header; it is found as the zero word that ends the
// current lap.
//
// Pure functions, no state: callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trace_cmd {

struct trace_header {
  std::string magic, version, system, system_version, processor;
  uint32_t size_extra = 0;
  std::vector<std::pair<int, std::string>> components;  // slots in use
  uint32_t closed = 0, generation = 0, stopped = 0;
  int32_t pid_filter = 0, tid_filter = 0, cpid_filter = 0;
  uint32_t value_filter = 0;
  int32_t spare = 0, countdown = 0, max_data = 0;
  uint32_t flags = 0, mask_levels = 0;
  uint32_t length = 0, write_offset = 0;
  std::string file_name;
  uint32_t map_size = 0, wanted_size = 0;
  int32_t keeper_pid = 0;
  uint8_t masks[6][32] = {};
  uint8_t exit_masks[6][32] = {};
};

struct trace_record {
  uint32_t offset = 0;  // in the record area
  uint32_t length = 0;  // T (or F for a filler)
  bool filler = false;
  uint32_t hook = 0, id = 0, value = 0;
  std::vector<uint8_t> data;  // T - 20 bytes, the record head included
  // Record head (when the data holds at least 16 bytes).
  bool has_head = false;
  uint32_t pid = 0, tid = 0, reserved = 0, tick = 0;
};

struct trace_listing {
  trace_header header;
  bool wrapped = false;               // the current lap does not start at 0
  uint32_t write_offset = 0;          // as found by the walk
  std::vector<trace_record> records;  // oldest first, fillers included
  size_t fillers = 0;
};

// Decodes an image (header plus record area; a shorter area reads as zeros).
// Returns false with a message naming the offset of the first fault.
bool read_trace(const std::vector<uint8_t>& image, trace_listing& out, std::string& error);

// Reads a file into memory; false with a message when it cannot be read.
bool load_file(const std::string& path, std::vector<uint8_t>& image, std::string& error);

// The text forms that qdtrfmt prints.
std::string format_header(const trace_header& h);
std::string format_record(const trace_record& r, size_t index);

}  // namespace trace_cmd
