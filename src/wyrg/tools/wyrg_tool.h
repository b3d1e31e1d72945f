// What the four registry tools share: the program's file name (without its
// directory) and the end of a run with a 32-bit exit code.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qdgl_exc.h"
#include "qdwin/winproc.h"
#include "wyrg.h"

// argv[0] without its directory.
inline std::string wyrg_tool_name(const char* argv0) {
  const char* p = argv0 ? argv0 : "";
  const char* slash = strrchr(p, '/');
  const char* back = strrchr(p, '\\');
  if (back && (!slash || back > slash)) slash = back;
  return slash ? slash + 1 : p;
}

// Ends the process with code (the streams flushed).
[[noreturn]] inline void wyrg_tool_exit(uint32_t code) {
  fflush(stdout);
  qdwin::exit_process(code);
}

// The library reports through its result and its trace: the exceptions it
// catches stay off the terminal.
inline void wyrg_tool_start() { exc_t::be_quiet(true); }

// The usage of wyrg_start and wyrg_stop; then exit -1.
[[noreturn]] inline void wyrg_service_tool_usage(const std::string& p) {
  const char* s = p.c_str();
  printf("Usage: %s <service> [optionally a specific node name]\n", s);
  printf("\t Example 1) %s clussvc\n", s);
  printf("\t Example 2) %s clussvc node1\n", s);
  printf("\t Example 3) %s MVQD\n", s);
  printf("\t Example 4) %s MVQD node1\n", s);
  printf("\t Other NT services are not supported!\n");
  wyrg_tool_exit(static_cast<uint32_t>(-1));
}

// The command line of wyrg_start and wyrg_stop: the service word (without
// case) and its parameters, the node (null for every node); the usage
// otherwise.  Starts of clussvc take "-noquorumlogging".
struct wyrg_service_words {
  const wchar_t* service;
  uint32_t timeout_s;
  const wchar_t* argument;
  wyrg_service::mode mode;
  const char* node;
};
inline wyrg_service_words wyrg_service_tool_words(int argc, char** argv, const std::string& p) {
  if (argc < 2 || argc > 3) wyrg_service_tool_usage(p);
  const char* node = argc == 3 ? argv[2] : nullptr;
  if (strcasecmp(argv[1], "clussvc") == 0)
    return {L"clussvc", 360, L"-noquorumlogging", wyrg_service::demand_start, node};
  if (strcasecmp(argv[1], "MVQD") == 0) return {L"MVQD", 500, nullptr, wyrg_service::keep_start_type, node};
  wyrg_service_tool_usage(p);
}

// The result line of wyrg_start, wyrg_stop and wyrg_init; then exit rc.
[[noreturn]] inline void wyrg_tool_result(const std::string& p, uint32_t rc) {
  if (rc != 0)
    printf("%s failed rc = %x(%d)\n", p.c_str(), rc, static_cast<int>(rc));
  else
    printf("%s Successful!\n", p.c_str());
  wyrg_tool_exit(rc);
}
