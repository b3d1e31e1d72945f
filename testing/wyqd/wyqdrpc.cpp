// wyqdrpc: one request to a cluster service daemon, for tests and the demo.
//
//   wyqdrpc [--ha] [--hold SECONDS] [--first] [--raw TEXT]
//           [--repeat COUNT [--clients K]] SERVICE HOST
//           [COMMAND [int:N | uni:TEXT | unis:TEXT,TEXT | bin:HEX] ...]
//
// COMMAND is a request's name in the table of requests (wyqd_requests.def,
// "CLUSTER_REG_SET_VALUE", with or without its WYQD_CMD_ prefix) or its
// code ("0x1020000"); an unknown name ends wyqdrpc with status 2.
//   wyqdrpc [--ha] --script FILE SERVICE HOST
//
// --script sends the requests of FILE one after the other on the one
// connection, one a line, the command and its arguments separated by tabs
// (so that a text may hold blanks); each reply is printed as below.  An
// argument "uni:@" there is the last UNI value of the reply before (a new
// object's uuid, for the request that names it next).
// Default: a plain connection (the CONNECT_PLAIN handshake), then the
// request; --ha an HA connection (pings, re-sends, goodbye), --hold keeps it
// that many seconds after the reply (pinging).  --first sends the request
// as the connection's first command, --raw TEXT sends TEXT (values in the
// text form) as the first message.  Prints "handshake: rc T sleep retries"
// (not with --first or --raw), "reply: " and the reply's bytes (a NUL as
// \0), and "values: " with the values read from it.  --repeat (for the
// benchmarks): K connections (1 unless --clients), each on a thread of its
// own, send the request COUNT times one after the other once all are
// connected; prints "repeated: K COUNT NS FAILED" (the nanoseconds from the
// start to the last reply, the requests whose result was not 0).  Exit
// status 0, or 1 when the connection or the request failed ("failed: ..."
// on stderr).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qdgl_exc.h"
#include "qdgl_rpc.h"
#include "qdgl_thread.h"
#include "qdgl_timer.h"
#include "qdgl_utf.h"
#include "qdgl_value.h"
#include "wyqd_ha_rpc_client.h"

namespace {

std::string printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == 0)
      out += "\\0";
    else
      out.push_back(c);
  }
  return out;
}

qdgl_value argument(const std::string& a) {
  if (a.rfind("int:", 0) == 0) return qdgl_value(static_cast<int>(strtol(a.c_str() + 4, nullptr, 0)));
  if (a.rfind("uni:", 0) == 0) return qdgl_value(qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>(a.c_str() + 4)));
  if (a.rfind("unis:", 0) == 0) {
    // An array of UNI values, separated by commas ("unis:" the empty one).
    qdgl_value_array list;
    std::string rest = a.substr(5);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      list += qdgl_value(qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>(rest.substr(0, comma).c_str())));
      rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    }
    return qdgl_value(list);
  }
  if (a.rfind("bin:", 0) == 0) {
    std::string hex = a.substr(4), bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<char>(strtol(hex.substr(i, 2).c_str(), nullptr, 16)));
    return qdgl_value(qdgl_refcounted_vector_of<unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size())));
  }
  return qdgl_value(static_cast<int>(strtol(a.c_str(), nullptr, 0)));
}

// Reads the whole reply of an exchange (to its NUL), as bytes.
template <class R>
std::string reply_bytes(R& r) {
  std::string bytes;
  while (!r.empty()) bytes.push_back(r.get_char());
  return bytes;
}

// The values of a reply's bytes (at most 64).
std::vector<qdgl_value> values_of(const std::string& bytes) {
  std::string text = bytes;
  while (!text.empty() && text.back() == 0) text.pop_back();
  qdgl_input_str in(text.c_str());
  std::vector<qdgl_value> out;
  for (int i = 0; i < 64; ++i) {
    qdgl_value v;
    in >> v;
    if (v.is_null()) break;
    out.push_back(v);
  }
  return out;
}

void print_values(const std::string& bytes) {
  printf("values:");
  for (const qdgl_value& v : values_of(bytes)) {
    if (v.is_int())
      printf(" %d", v.as_int());
    else if (v.is_uni())
      printf(" \"%s\"", static_cast<const char*>(qdgl_uni_to_qdgl_str(v.as_unicharp())));
    else if (v.is_bin())
      printf(" bin:%u", v.as_bin().length());
    else
      printf(" ?");
  }
  printf("\n");
}

// The code of a request named by its table name or given as a number; an
// unknown name ends the program (status 2).
int command_of(const std::string& word) {
  char* end = nullptr;
  const long code = strtol(word.c_str(), &end, 0);
  if (!word.empty() && end && *end == '\0') return static_cast<int>(code);
  const int named = wyqd_command_code(word.c_str());
  if (named < 0) {
    fprintf(stderr, "wyqdrpc: no request named %s (see wyqd_requests.def)\n", word.c_str());
    exit(2);
  }
  return named;
}

// --repeat: K connections, each sending the request count times.
int repeat(const char* service, const char* host, bool ha, int count, int clients,
           const std::vector<std::string>& words) {
  if (words.empty()) {
    fprintf(stderr, "wyqdrpc: --repeat needs a command\n");
    return 2;
  }
  const int command = command_of(words[0]);
  std::vector<std::unique_ptr<wyqd_ha_rpc_client>> connections;
  for (int k = 0; k < clients; ++k) connections.push_back(std::make_unique<wyqd_ha_rpc_client>(service, host, ha));
  std::atomic<int> failed{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      for (int n = 0; n < count; ++n) {
        try {
          wyqd_ha_rpc_client_request r(command, *connections[k]);
          for (size_t a = 1; a < words.size(); ++a) r << argument(words[a]);
          r.end_of_request();
          qdgl_value rc;
          r >> rc;
          if (!rc.is_int() || rc.as_int() != 0) ++failed;
        } catch (...) {
          ++failed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  printf("repeated: %d %d %lld %d\n", clients, count, ns, failed.load());
  fflush(stdout);
  connections.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool ha = false, first = false;
  int hold = 0, repeat_count = 0, clients = 1;
  const char* raw = nullptr;
  const char* script = nullptr;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--ha") == 0) {
      ha = true;
    } else if (strcmp(argv[i], "--first") == 0) {
      first = true;
    } else if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
      hold = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat_count = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--clients") == 0 && i + 1 < argc) {
      clients = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--raw") == 0 && i + 1 < argc) {
      raw = argv[++i];
    } else if (strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script = argv[++i];
    } else {
      fprintf(stderr, "wyqdrpc: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (argc - i < 2) {
    fprintf(stderr, "usage: wyqdrpc [--ha] [--hold S] [--first] [--raw TEXT] SERVICE HOST [COMMAND ARGS...]\n");
    return 2;
  }
  const char* service = argv[i];
  const char* host = argv[i + 1];
  std::vector<std::vector<std::string>> requests;
  requests.emplace_back(argv + i + 2, argv + argc);
  if (script) {
    requests.clear();
    FILE* f = fopen(script, "r");
    if (!f) {
      fprintf(stderr, "wyqdrpc: cannot read %s\n", script);
      return 2;
    }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
      std::string l(line);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l.empty()) continue;
      std::vector<std::string> w;
      for (size_t at = 0;;) {
        size_t tab = l.find('\t', at);
        w.push_back(l.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      requests.push_back(w);
    }
    fclose(f);
  }
  if (requests.empty()) requests.emplace_back();
  const std::vector<std::string>& words = requests.front();
  try {
    if (raw || first) {
      qdgl_rpc_client c(service, host);
      qdgl_rpc_client_request r(c);
      if (raw) {
        for (const char* p = raw; *p; ++p) r.put_char(*p);
      } else {
        const qdgl_client_id& id = qdgl_client_id::getClientID();
        r << command_of(words.at(0)) << 1;
        qdgl_client_id(id.get_UUID(), 1).stream_out(r);
        for (size_t k = 1; k < words.size(); ++k) r << argument(words[k]);
      }
      r.end_of_request();
      std::string bytes = reply_bytes(r);
      printf("reply: %s\n", printable(bytes).c_str());
      print_values(bytes);
      fflush(stdout);
      return 0;
    }
    qdgl_timer::create();
    if (repeat_count > 0) {
      int rc = repeat(service, host, ha, repeat_count, clients, words);
      qdgl_timer::destroy();
      return rc;
    }
    {
      wyqd_ha_rpc_client c(service, host, ha);
      printf("handshake: %d %d %d %d\n", c.handshake_rc(), c.getPingInterval(), c.getRetrySleep(),
             c.getRetryLimit());
      fflush(stdout);
      qdgl_value last_uni = qdgl_value(qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0>("")));
      for (const std::vector<std::string>& request : requests) {
        if (request.empty()) continue;
        std::string bytes;
        {
          wyqd_ha_rpc_client_request r(command_of(request[0]), c);
          for (size_t k = 1; k < request.size(); ++k) r << (request[k] == "uni:@" ? last_uni : argument(request[k]));
          r.end_of_request();
          bytes = reply_bytes(r);
        }
        printf("reply: %s\n", printable(bytes).c_str());
        print_values(bytes);
        fflush(stdout);
        // Read again only once printed: a reply that does not read ends the
        // run above, after its bytes.
        for (const qdgl_value& v : values_of(bytes))
          if (v.is_uni()) last_uni = v;
      }
      for (int s = 0; s < hold; ++s) sleep(1);
    }
    qdgl_timer::destroy();
    return 0;
  } catch (const exc_t& e) {
    fprintf(stderr, "failed: %s (code 0x%x)\n", e.text, e.code);
  } catch (...) {
    fprintf(stderr, "failed\n");
  }
  return 1;
}
