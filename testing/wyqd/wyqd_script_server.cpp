// wyqd_script_server: a cluster service that answers from a script, for the
// tests of the cluster API library.
//
//   wyqd_script_server SERVICE LOG SCRIPT [T SLEEP RETRIES]
//
// Listens on SERVICE (a port or a services-file name) of the node's
// address.  Every request's values are appended to LOG as one line, each
// value in its text form separated by one blank: a number in decimal, a
// text in double quotes (UTF-8), bytes as "#" and hexadecimal digits.  The
// first request of each connection is the handshake: it is answered with
// "0 T SLEEP RETRIES" (130 30 2 unless given).  Every other request takes
// the next line of SCRIPT as its reply text, read again at each request so
// that a test may append to it; past the last line the reply is "0".  A
// line "exit" ends the process after logging the request, without an
// answer (a server that died after the request came).  LOG.ready appears
// once the server listens.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_rpc.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"

namespace {

std::string g_log, g_script;
int g_t = 130, g_sleep = 30, g_retries = 2;
std::mutex g_lock;
size_t g_next_line = 0;

std::string text_of(const qdgl_value& v) {
  if (v.is_int()) return std::to_string(v.as_int());
  if (v.is_uni()) {
    return std::string("\"") +
           static_cast<const char*>(qdgl_uni_to_qdgl_str(v.as_unicharp())) + "\"";
  }
  if (v.is_bin()) {
    std::string s = "#";
    char hex[3];
    const auto b = v.as_bin();
    const unsigned char* bytes = b;
    for (unsigned i = 0; i < b.length(); ++i) {
      snprintf(hex, sizeof(hex), "%02x", bytes[i]);
      s += hex;
    }
    return s;
  }
  if (v.is_value_array()) {
    std::string s = "(";
    const auto& items = v.as_value_array();
    for (unsigned i = 0; i < items.get_size(); ++i) s += (i ? ", " : "") + text_of(items[i]);
    return s + ")";
  }
  return "?";
}

// The next scripted reply; "0" past the end.
std::string next_reply() {
  std::ifstream in(g_script);
  std::string line;
  for (size_t i = 0; std::getline(in, line); ++i)
    if (i == g_next_line) {
      ++g_next_line;
      return line;
    }
  return "0";
}

void serve(qdgl_rpc_server* server) {
  bool first = true;
  for (;;) {
    try {
      qdgl_rpc_server_request r(*server);
      std::vector<std::string> values;
      for (;;) {
        qdgl_value v;
        r >> v;
        if (v.is_null()) break;
        values.push_back(text_of(v));
      }
      if (values.empty()) break;
      std::string reply;
      {
        std::lock_guard<std::mutex> hold(g_lock);
        std::string line;
        for (const std::string& v : values) line += (line.empty() ? "" : " ") + v;
        FILE* f = fopen(g_log.c_str(), "a");
        if (f) {
          fprintf(f, "%s\n", line.c_str());
          fclose(f);
        }
        reply = first ? "0 " + std::to_string(g_t) + " " + std::to_string(g_sleep) + " " +
                            std::to_string(g_retries)
                      : next_reply();
      }
      if (reply == "exit") _exit(0);
      first = false;
      r << reply.c_str();
    } catch (...) {
      break;
    }
    if (server->is_client_dead()) break;
  }
  delete server;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    fprintf(stderr, "usage: wyqd_script_server SERVICE LOG SCRIPT [T SLEEP RETRIES]\n");
    return 2;
  }
  g_log = argv[2];
  g_script = argv[3];
  if (argc == 7) {
    g_t = atoi(argv[4]);
    g_sleep = atoi(argv[5]);
    g_retries = atoi(argv[6]);
  }
  qdgl_rpc_server_factory factory(argv[1], static_cast<const char*>(nullptr));
  fclose(fopen((g_log + ".ready").c_str(), "w"));
  for (;;) {
    qdgl_rpc_server* s = nullptr;
    try {
      s = new qdgl_rpc_server(factory);
    } catch (...) {
      return 1;
    }
    std::thread(serve, s).detach();
  }
}
