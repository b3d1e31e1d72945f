// qdtsd configuration file and route segment writer.
#include "qdtsd_conf.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "qdwin/node.h"

namespace qdtsd {
namespace {

// Accepts s only if it is a whole decimal number from lo to hi; *out is untouched otherwise. A
// word such as "12x" stops strtol before the terminator and fails. A number too big for long is
// clamped to the end of long's range, which lies outside all limits passed here.
bool to_int(const std::string& s, long lo, long hi, int* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = strtol(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// Takes the decimal digits that end type: "en12" gives 12, while "en" gives the fallback. atoi
// cannot overflow here because parse_conf first limits the type to 9 characters.
int instance_of(const std::string& type, int fallback) {
  size_t i = type.size();
  while (i > 0 && isdigit(static_cast<unsigned char>(type[i - 1]))) --i;
  if (i == type.size()) return fallback;
  return atoi(type.c_str() + i);
}

// base + offset must be aligned for a uint32_t, as atomic_ref requires; the offsets used here are
// all multiples of 4.
void store32(void* base, int offset, uint32_t v, std::memory_order order) {
  auto* p = reinterpret_cast<uint32_t*>(static_cast<char*>(base) + offset);
  std::atomic_ref<uint32_t>(*p).store(v, order);
}
uint32_t load32(void* base, int offset) {
  auto* p = reinterpret_cast<uint32_t*>(static_cast<char*>(base) + offset);
  return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}

}  // namespace

std::string default_conf_path() { return qdwin::instance_dir() + "/qdtsd.conf"; }

bool read_conf(const std::string& path, conf* out, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  // An empty file yields empty text, which parse_conf rejects because the required settings are
  // absent.
  ss << f.rdbuf();
  return parse_conf(ss.str(), out, error);
}

// Works in two passes, collecting settings first and placing adapters afterwards. The result is
// built in c and copied to *out only at the end, so a failure leaves *out unchanged.
bool parse_conf(const std::string& text, conf* out, std::string* error) {
  conf c;
  struct pending {
    int line;
    std::vector<std::string> words;
  };
  // Adapter lines wait here because their range checks need nodes and adapters_per_node, which may
  // come later in the text.
  std::vector<pending> adapter_lines;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    const size_t hash = line.find('#');
    // A '#' inside a word also cuts the line, so no name can contain one.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream ws(line);
    std::vector<std::string> w;
    for (std::string t; ws >> t;) w.push_back(t);
    if (w.empty()) continue;
    const std::string& key = w[0];
    // A repeated single-value setting replaces the earlier one, unlike network and adapter lines,
    // which may not repeat.
    if ((key == "server" || key == "config_segment" || key == "route_segment") && w.size() == 2) {
      if (w[1].size() > 255) return fail("name too long");
      (key == "server"           ? c.server
       : key == "config_segment" ? c.config_segment
                                 : c.route_segment) = w[1];
    } else if (key == "my_node" && w.size() == 2) {
      if (!to_int(w[1], 0, 1024, &c.my_node)) return fail("bad node number");
    } else if (key == "nodes" && w.size() == 2) {
      if (!to_int(w[1], 1, 1025, &c.nodes)) return fail("bad number of nodes");
    } else if (key == "adapters_per_node" && w.size() == 2) {
      if (!to_int(w[1], 1, 6150, &c.per_node)) return fail("bad adapters per node");
    } else if (key == "port" && w.size() == 2) {
      if (!to_int(w[1], 1, 65535, &c.port)) return fail("bad port");
    } else if (key == "interval_ms" && w.size() == 2) {
      if (!to_int(w[1], 1, 600000, &c.interval_ms)) return fail("bad interval");
    } else if (key == "missed" && w.size() == 2) {
      if (!to_int(w[1], 1, 1000, &c.missed)) return fail("bad missed count");
    } else if (key == "network" && w.size() == 4) {
      int n;
      if (!to_int(w[1], 0, 15, &n)) return fail("bad network number");
      if (w[2].size() > 47 || w[3].size() > 15) return fail("network name or type too long");
      // Numbers may come in any order: network 3 first makes four elements, with 0 to 2 left
      // nameless. An empty name thus marks an undefined network.
      if (c.networks.size() <= static_cast<size_t>(n)) c.networks.resize(n + 1);
      if (!c.networks[n].name.empty()) return fail("network defined twice");
      c.networks[n] = {w[2], w[3]};
    } else if (key == "adapter" && w.size() == 6) {
      adapter_lines.push_back({number, w});
    } else {
      return fail("unknown or malformed setting \"" + key + "\"");
    }
  }
  number = 0;
  // The defaults of -1 and 0 lie outside the ranges accepted above, so they reveal settings that
  // were never given.
  if (c.nodes < 1 || c.per_node < 1 || c.port < 1 || c.my_node < 0)
    return fail("my_node, nodes, adapters_per_node and port are required");
  if (c.nodes * c.per_node > 6150) return fail("more than 6150 adapter places");
  if (c.my_node >= c.nodes) return fail("my_node beyond nodes");
  c.adapters.assign(c.adapter_count(), adapter_conf{});
  std::set<uint32_t> addresses;
  for (const auto& p : adapter_lines) {
    number = p.line;
    adapter_conf a;
    in_addr ia;
    if (!to_int(p.words[1], 0, c.nodes - 1, &a.node) ||
        !to_int(p.words[2], 0, c.per_node - 1, &a.column))
      return fail("adapter place out of range");
    if (inet_pton(AF_INET, p.words[3].c_str(), &ia) != 1) return fail("bad address");
    a.address = ia.s_addr;
    if (a.address == 0xFFFFFFFFu) return fail("bad address");
    if (!to_int(p.words[4], 0, 15, &a.network)) return fail("bad network number");
    if (p.words[5].size() > 9) return fail("adapter type too long");
    a.type = p.words[5];
    a.instance = instance_of(a.type, a.column);
    // Places run node by node: with 3 columns, node 2 column 1 is adapter 7.
    const int number_of = a.node * c.per_node + a.column;
    if (c.configured(number_of)) return fail("adapter place given twice");
    if (!addresses.insert(a.address).second) return fail("address given twice");
    c.adapters[number_of] = a;
  }
  *out = c;
  return true;
}

uint32_t write_routes(void* config_segment, void* route_segment, int entries,
                      const std::vector<route>& routes, const std::vector<bool>& valid) {
  uint32_t seq = load32(config_segment, 0) + 1;
  // After 0xFFFFFFFF the number wraps to 1, skipping 0.
  if (seq == 0) seq = 1;
  // Until the last store below, words 0 and 1 of the configuration segment differ, which marks an
  // update in progress.
  store32(config_segment, 0, seq, std::memory_order_relaxed);
  for (int i = 0; i < entries; ++i) {
    // Entries beyond the end of valid count as having no route; routes needs an element for each
    // valid one.
    if (i >= static_cast<int>(valid.size()) || !valid[i]) continue;
    char* entry = static_cast<char*>(route_segment) + i * kRouteEntrySize;
    // The entry's number first; each route word is a release store, so a
    // reader that sees any new word also sees the new number.
    store32(entry, 0, seq, std::memory_order_relaxed);
    uint32_t head;
    // count and flag share one word, so a single store publishes both together.
    memcpy(&head, &routes[i].count, 2);
    memcpy(reinterpret_cast<char*>(&head) + 2, &routes[i].flag, 2);
    store32(entry, 4, head, std::memory_order_release);
    // Writes all 11 addresses whatever count is, so nothing of an earlier, longer route remains.
    for (int k = 0; k < kRouteMaxAddresses; ++k)
      store32(entry, 8 + 4 * k, routes[i].address[k], std::memory_order_release);
  }
  // Release order makes the entries visible to a reader that acquires this number.
  store32(config_segment, 4, seq, std::memory_order_release);
  return seq;
}

// Steps stay below m, so a place never targets itself or another place twice: m = 6, self = 4
// gives 5, 0, 2.
std::vector<int> ring_targets(int m, int self) {
  std::vector<int> out;
  if (m < 2 || self < 0 || self >= m) return out;
  for (long step = 1; step < m; step *= 2) out.push_back(static_cast<int>((self + step) % m));
  return out;
}

}  // namespace qdtsd
