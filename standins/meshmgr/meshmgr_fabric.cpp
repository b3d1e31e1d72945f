/*
 * Keeps the fabric's node entries, names and primary as text in a state file, and turns that state
 * into protocol messages. Each operation goes through change(), which locks the file, parses it,
 * runs a callback on the result and writes it back only when the callback returns true. Nothing is
 * cached between calls, so a manager sees what the others wrote last. A node should join() before
 * message() can report its own entry and index.
 */
#include "meshmgr_fabric.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <sstream>

#include "qdwin/node.h"

namespace meshmgr {
namespace {

// Bounds how much of the state file change() reads: it stops asking for more once this much text
// is held.
constexpr size_t kMaxStateBytes = 64 * 1024;

// Writes two digits per byte, so "FAB1" becomes 46414231 and a name with blanks or newlines still
// is one word of its line. An empty name becomes "-", since parse() reads words and would find
// none.
std::string hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = s.empty() ? "-" : "";
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reverses hex(): "-" gives the empty name, a lone last digit is ignored, and the result stops at
// 64 bytes.
std::string unhex(const std::string& s) {
  std::string out;
  if (s == "-") return out;
  for (size_t i = 0; i + 1 < s.size() && out.size() < 64; i += 2) {
    out += static_cast<char>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

// Starts from the default state and takes over what it can read, so the empty text of a newly
// created file gives no nodes and primary -1. Unknown keys are passed over.
fabric_state parse(const std::string& text) {
  fabric_state st;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    if (key == "fabric") {
      std::string v;
      if (ls >> v) st.fabric = unhex(v);
    } else if (key == "topology") {
      std::string v;
      if (ls >> v) st.topology = unhex(v);
    } else if (key == "primary") {
      int p = -1;
      // Admits -1 for no primary and otherwise only numbers below kMaxNodeEntries; anything else
      // keeps the earlier value.
      if (ls >> p && p >= -1 && p < fsd::kMaxNodeEntries) st.primary = p;
    } else if (key == "node" && st.nodes.size() < static_cast<size_t>(fsd::kMaxNodeEntries)) {
      fabric_node n;
      std::string name;
      // The four fields must come in the order format() writes them; an entry short of one is not
      // added.
      if (ls >> n.number >> n.fenced >> n.address >> name) {
        n.name = unhex(name);
        st.nodes.push_back(n);
      }
    }
  }
  return st;
}

std::string format(const fabric_state& st) {
  std::ostringstream out;
  out << "fabric " << hex(st.fabric) << "\ntopology " << hex(st.topology) << "\nprimary "
      << st.primary << "\n";
  for (const auto& n : st.nodes) {
    out << "node " << n.number << " " << n.fenced << " " << n.address << " " << hex(n.name) << "\n";
  }
  return out.str();
}

}  // namespace

uint32_t address_of(const std::string& dotted) {
  in_addr a{};
  if (inet_pton(AF_INET, dotted.c_str(), &a) != 1) return 0;
  return ntohl(a.s_addr);
}

fabric::fabric(int adapter, uint32_t address, std::string name)
    : adapter_(adapter), address_(address), name_(std::move(name)) {
  // Read once here, so a later change of the environment does not move an existing object to
  // another file.
  const char* dir = std::getenv("QD_MESHMGR_FABRIC_DIR");
  std::string d = dir && *dir ? dir : qdwin::run_dir();
  path_ = d + "/meshmgr-fabric" + std::to_string(adapter_) + ".state";
}

// Runs f on the state read under the file's lock and writes back what f
// left when it returns true.
template <class F>
bool fabric::change(F&& f) const {
  // O_CREAT lets whichever manager comes first create the file; the others then open the same one.
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // Taken before the read and held until the close, so no other manager can write between this
  // read and the write below.
  bool ok = ::flock(fd, LOCK_EX) == 0;
  std::string text;
  char buf[4096];
  ssize_t n;
  while (ok && (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < kMaxStateBytes) {
    text.append(buf, static_cast<size_t>(n));
  }
  fabric_state st = parse(text);
  if (ok && f(st)) {
    std::string out = format(st);
    // Truncating first keeps the tail of a longer old state from surviving, and pwrite at offset 0
    // is needed because the reads moved the file position.
    ok = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, out.data(), out.size(), 0) ==
                                        static_cast<ssize_t>(out.size());
  }
  ::close(fd);  // releases the lock
  return ok;
}

// The address identifies a node. One already listed makes the callback return false, which means
// nothing to write and not a failure, so a repeated join still returns true.
bool fabric::join() {
  return change([&](fabric_state& st) {
    for (const auto& n : st.nodes) {
      if (n.address == address_) return false;
    }
    if (st.nodes.size() >= static_cast<size_t>(fsd::kMaxNodeEntries)) return false;
    fabric_node me;
    me.address = address_;
    me.name = name_;
    // Tries 0, 1, 2 and so on: with 0 and 2 taken the node gets 1. The loop ends because some
    // number up to the count of entries must be free.
    for (uint32_t number = 0;; ++number) {
      bool used = false;
      for (const auto& n : st.nodes) used = used || n.number == number;
      if (!used) {
        me.number = number;
        break;
      }
    }
    st.nodes.push_back(me);
    return true;
  });
}

bool fabric::apply(const fsd::MeshmgrRequest& r) {
  return change([&](fabric_state& st) {
    switch (r.command) {
      case fsd::kStartCluster:
        st.fabric = std::string(fsd::text_of(r.fabricname));
        st.topology = std::string(fsd::text_of(r.topologyname));
        // A number beyond the node table is stored as no primary, which is also the range parse()
        // accepts.
        st.primary = r.primary < static_cast<uint32_t>(fsd::kMaxNodeEntries)
                         ? static_cast<int>(r.primary) : -1;
        return true;
      // Without stop a quiesce changes nothing, and returning false leaves the file unwritten.
      case fsd::kQuiesce:
        if (r.stop) st.primary = -1;
        return r.stop != 0;
      case fsd::kFenceNodes:
      case fsd::kUnfenceNodes: {
        // The count comes from the request, so it is cut to the length of r.nodes before it is
        // used as a bound.
        uint32_t count = r.nodecount > fsd::kMaxRequestNodes ? fsd::kMaxRequestNodes : r.nodecount;
        for (uint32_t i = 0; i < count; ++i) {
          for (auto& n : st.nodes) {
            // Numbers that match no entry have no effect.
            if (n.number == r.nodes[i]) n.fenced = r.command == fsd::kFenceNodes ? 1 : 0;
          }
        }
        return true;
      }
      default:
        return false;
    }
  });
}

fsd::MeshmgrResponse fabric::message(uint32_t msgtype) const {
  fabric_state st;
  // Copies the state out under the lock and returns false, so reading never rewrites the file. If
  // the file cannot be opened or locked, st stays empty and the message lists no nodes.
  change([&](fabric_state& s) {
    st = s;
    return false;
  });
  fsd::MeshmgrResponse m;
  m.msgtype = msgtype;
  fsd::set_text(m.switchfabric_name, st.fabric.substr(0, fsd::kNameFieldSize - 1));
  fsd::set_text(m.topology_name, st.topology.substr(0, fsd::kNameFieldSize - 1));
  m.link_status = 0;  // links good: hellos carry it as "timed", which consoles read as unreachable
  m.node_adapternum = static_cast<uint32_t>(adapter_);
  m.node_count = static_cast<uint32_t>(st.nodes.size());
  m.link_count = m.node_count;
  for (size_t i = 0; i < st.nodes.size(); ++i) {
    const fabric_node& n = st.nodes[i];
    fsd::NodeEntry& e = m.nodes[i];
    e.type = 1;
    e.number = n.number;
    e.fenced = n.fenced;
    e.adapternum = static_cast<uint32_t>(adapter_);
    e.slotnum = static_cast<uint32_t>(adapter_);
    e.switchIP = n.address;
    e.externalIP = n.address;
    fsd::set_text(e.name, n.name.substr(0, fsd::kComputerNameSize - 1));
    // The index is the entry's position in this message, which can differ from its node number.
    if (n.address == address_) m.node_index = static_cast<uint32_t>(i);
    // The primary is kept as a node number. Its name goes into the message of each node, the
    // primary word only into that of the node whose address matches.
    if (st.primary >= 0 && n.number == static_cast<uint32_t>(st.primary)) {
      fsd::set_text(m.primary_name, n.name.substr(0, fsd::kNameFieldSize - 1));
      if (n.address == address_) m.primary = 1;
    }
  }
  return m;
}

}  // namespace meshmgr
