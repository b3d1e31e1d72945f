// qdtsd: stand-in topology services daemon -- its configuration file and the
// layout it writes into the two shared-memory segments.
//
// The daemon reads its node's topology from a text file, by default
// "<instance directory>/qdtsd.conf" (the -f option names another one).  One
// setting per line; '#' starts a comment; blank lines are ignored:
//
//   server NAME              local server (local_comm of qdts_environment)
//                            on which clients open their sessions; "qdtsd"
//   config_segment NAME      logical name of the 16-byte configuration
//                            segment; "default_config"
//   route_segment NAME       logical name of the route segment;
//                            "default_route"
//   my_node N                this node's number (required)
//   nodes N                  number of node numbers, 1 to 1025 (required)
//   adapters_per_node W      1 to 6150 / nodes (required)
//   port P                   UDP port of the heartbeats, 1 to 65535
//                            (required; every node of a cluster uses it)
//   interval_ms MS           heartbeat interval; 1000
//   missed K                 missed beats after which an adapter (and a
//                            node without live adapters) is dead; 4
//   network NUM NAME TYPE    network NUM (0 to 15): name (at most 47
//                            characters) and type text (at most 15)
//   adapter NODE COLUMN ADDRESS NETWORK TYPE
//                            the adapter in that column of that node:
//                            dotted IPv4 address, its network number and
//                            adapter type text (at most 9 characters; the
//                            decimal digits that end it are the instance
//                            number reported in adapter events)
//
// A line that does not parse, a number out of range or a repeated adapter
// place makes the whole file invalid (the daemon then refuses to start and
// says which line).  Threads: none of its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "qdkey.h"

namespace qdtsd {

struct adapter_conf {
  int node = 0;
  int column = 0;
  uint32_t address = 0xFFFFFFFFu;  // network byte order; all ones: none
  int network = 0;
  std::string type;
  int instance = 0;
};

struct network_conf {
  std::string name;
  std::string type;
};

struct conf {
  std::string server = "qdtsd";
  std::string config_segment = "default_config";
  std::string route_segment = "default_route";
  int my_node = -1;
  int nodes = 0;
  int per_node = 0;
  int port = 0;
  int interval_ms = 1000;
  int missed = 4;
  std::vector<network_conf> networks;  // indexed by network number
  std::vector<adapter_conf> adapters;  // nodes * per_node places, by adapter number

  int adapter_count() const { return nodes * per_node; }
  bool configured(int a) const { return adapters[a].address != 0xFFFFFFFFu; }
};

// Parses the file; on failure false with the reason (and line) in *error.
bool read_conf(const std::string& path, conf* out, std::string* error);
bool parse_conf(const std::string& text, conf* out, std::string* error);

// The default path: the instance directory's "qdtsd.conf".
std::string default_conf_path();

// ---- segments ----
constexpr int kConfigSegmentSize = 16;
constexpr int kRouteEntrySize = 52;
constexpr int kRouteMaxAddresses = 11;

struct route {
  int16_t count = 0;  // addresses used
  int16_t flag = 0;   // not 0: not usable as an IP route
  uint32_t address[kRouteMaxAddresses] = {};
};

// Writes an update of the route entries: bytes 0-3 of the configuration
// segment get the new sequence number, then every entry that has a route
// (valid[i]) gets that number followed by its route, then bytes 4-7 get the
// number.  Entries without a route keep their old number and so read as
// stale.  Returns the new sequence number (never 0).  One writer at a time.
uint32_t write_routes(void* config_segment, void* route_segment, int entries,
                      const std::vector<route>& routes, const std::vector<bool>& valid);

// ---- heartbeats ----
// A heartbeat datagram between the stand-ins: magic, sender node, its
// adapter, beat number, then the trailer of node traffic (qdkey.h, label
// kLabelHeartbeat), whose MAC also covers the receiving adapter's address
// (network order) as its receiver word.
constexpr uint32_t kBeatMagic = 0x51445442;  // "QDTB"
struct beat_datagram {
  uint32_t words[4];
  qdkey::trailer trailer;
};
static_assert(sizeof(beat_datagram) == 48, "a beat is 16 bytes and the trailer");

// The news a beat relays: between its four words and its trailer (the MAC
// covers words and entries), for each adapter of another node that the
// sender heard from within the detection time, directly or by relay, the
// freshest beat it knows of it, named by the sending socket's epoch (of the
// trailer) and the beat number (word 3).  A receiver takes an entry that is
// fresher than what it knows as a sign of that adapter's life, as a beat of
// its own; a plain 48-byte beat relays nothing.
struct relay_entry {
  uint32_t adapter;
  uint32_t beat;
  uint64_t epoch;
};
static_assert(sizeof(relay_entry) == 16, "an entry is 16 bytes");
constexpr int kMaxRelayEntries = 80;  // a beat stays inside one 1500-byte frame
constexpr int kMaxBeatBytes =
    static_cast<int>(sizeof(beat_datagram) + kMaxRelayEntries * sizeof(relay_entry));

// Whom an adapter beats to: its network's configured adapters in adapter
// order make a ring of m places; the adapter at place self beats to the
// places 1, 2, 4, ... after it (below m), so a beat's news reaches every
// place within ceil(log2 m) relays and each adapter sends (and gets) at most
// ceil(log2 m) beats an interval: 2 of 3, 6 of 64, 11 of 1025 places.
std::vector<int> ring_targets(int m, int self);

}  // namespace qdtsd
