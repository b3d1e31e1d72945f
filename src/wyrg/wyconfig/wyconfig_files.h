// wyconfig_files.h: the files that the cluster registry tools wyconfig,
// wyregistry and wy_nodeid_sync share, and their error log.  Nothing here
// uses the cluster API (wy_nodeid_sync links none).
//
//   wyconfig.txt   <base>/config/ (qdcf_get_name kind 6), UTF-8 read as
//                  wide text, one line at a time; line 1 the cluster name,
//                  line 2 "address:mask:network", lines 3 on the nodes'
//                  host names (their order is the node numbering).  Only a
//                  line end (LF, a CR before it) is dropped from a line, so
//                  a last line without one keeps every character.
//   wyschema.txt   the same directory: words separated by blanks or line
//                  ends, each the path of a key below the cluster root.
//   wyconfig_errors.txt  <base>/trc/ (kind 4): one appended line a report,
//                  "ErrorCode:%d ErrorMsg:%s File:%s Line:%d\n", the file
//                  opened for appending and closed each time; never
//                  truncated.
//
// Threads: any thread; the log's lines are written whole (one write each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Longest line of either file, in characters before the line end; a longer
// line is refused (13) rather than split.
constexpr size_t kWyconfigMaxLine = 98;
// Longest path of a configuration file, in characters.
constexpr size_t kWyconfigMaxPath = 259;

// Appends one report to the error log.  No log path: "qdcf_get_name
// failure, rc = %x\n" on standard output and the report is dropped; a log
// that does not open or close: "Unable to open (close) the error messages
// file wyconfig_errors.txt\n".
void wyconfig_log(uint32_t code, const char* message, const char* file, int line);
#define WYCONFIG_LOG(code, message) wyconfig_log((code), (message), __FILE__, __LINE__)

// The start and end notes of a run: " <tool> execution started
// .........." with code 0, " <tool> execution completed .........." with
// the given code.
void wyconfig_note_started(const char* tool);
void wyconfig_note_completed(const char* tool, uint32_t code);

// The path of a file of the configuration directory: 0; or the failure
// (qdcf's, or 206 for a path over 259 characters), logged as
// "locate_config_file() failed".
uint32_t wyconfig_locate(const char* name, std::string* path);

// Every line of wyconfig.txt without its line end: 0; a failure logged as
// "locate_config_file() failed", "unable to open wyconfig.txt file" (2, 3,
// 5: the file's error), "wyconfig.txt: a line is longer than 98
// characters" or "wyconfig.txt: not UTF-8 text" (13 both), or, when it
// has fewer than min_lines lines, "wyconfig.txt: fewer than three lines
// (cluster name, address, a node)" (13).
uint32_t wyconfig_read_config(std::vector<std::wstring>* lines, size_t min_lines = 3);

// Every key path of wyschema.txt, in file order: 0; logged failures
// "Unable to open wyschema.txt file" (its error), "wyschema.txt: a key
// path is longer than 99 characters" (13) or "wyschema.txt: not UTF-8
// text" (13).
uint32_t wyconfig_read_schema(std::vector<std::wstring>* keys);

// Line 2 cut at ':' into up to three fields (address, mask, network);
// further fields are ignored, missing ones are empty.
struct wyconfig_address {
  std::wstring address, mask, network;
};
wyconfig_address wyconfig_split_address(const std::wstring& line);

// UTF-8 and wide text (wchar_t holds one code point).  from_utf8: false
// for bytes that are not UTF-8.
bool wyconfig_from_utf8(const std::string& bytes, std::wstring* text);
std::string wyconfig_to_utf8(const std::wstring& text);
