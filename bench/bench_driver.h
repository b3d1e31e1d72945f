// The benchmarks' calls to the test driver of a harness node (driver_client.h
// over gsd_cluster.h): one command with its reply, the reply's "key=value"
// words as numbers, and a poll until a value is reached.  One thread (the
// benchmark's) calls them; every wait is bounded.
#pragma once

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "driver_client.h"
#include "gsd_cluster.h"

// The words "key=value" of a driver's reply as numbers.
inline std::map<std::string, long long> driver_reply_values(const std::string& reply) {
  std::map<std::string, long long> v;
  std::istringstream words(reply);
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos && eq > 0)
      v[w.substr(0, eq)] = std::strtoll(w.c_str() + eq + 1, nullptr, 10);
  }
  return v;
}

// One control command to node n's driver; the reply, "" when it failed or
// did not begin with "ok".
inline std::string driver_command(const gsd_cluster::cluster& c, int n, const std::string& text) {
  std::string reply;
  c.as_node(n, [&] {
    if (qdgsd_driver::command(qdgsd_driver::kDefaultControlName, text, &reply, 10000) !=
            qdgsd_driver::call_result::ok ||
        reply.rfind("ok", 0) != 0)
      reply.clear();
  });
  return reply;
}

// Polls node n's command every poll_ms until the reply's value key reaches
// at least want (at most timeout_ms); the last reply's values in *last.
inline bool driver_wait_value(const gsd_cluster::cluster& c, int n, const std::string& command,
                              const std::string& key, long long want, int timeout_ms,
                              std::map<std::string, long long>* last = nullptr, int poll_ms = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const std::string reply = driver_command(c, n, command);
    if (!reply.empty()) {
      auto v = driver_reply_values(reply);
      if (last) *last = v;
      if (v.count(key) && v[key] >= want) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}
