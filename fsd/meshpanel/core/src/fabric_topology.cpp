// Topology files, a fabric's topology, its lookups and the definition block.
#include "meshpanel/fabric_topology.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>

#include "meshpanel/fabric_model.h"
#include "meshpanel/settings.h"
#include "meshpanel/texts.h"
#include "qdwin/file.h"

namespace meshpanel {

namespace {

std::string upper(std::string s) {
  // The cast to unsigned char is required, because toupper is undefined for negative char values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string file_part(const std::string& path) {
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The text after keyword on a line holding "#" and, at or after it, the keyword.
bool keyword_text(const std::string& line, const char* keyword, std::string* out) {
  // The search for the keyword starts at the "#", so the same word earlier in the line is ignored.
  // "# SIGNATURE net.top" gives "net.top".
  size_t hash = line.find('#');
  if (hash == std::string::npos) return false;
  size_t at = line.find(keyword, hash);
  if (at == std::string::npos) return false;
  *out = trim(line.substr(at + std::strlen(keyword)));
  return true;
}

// A hyphen separates like a blank, and runs of separators give no empty tokens, so "a-b  c" gives
// a, b and c. LoadLines relies on the resulting count to tell line types apart.
std::vector<std::string> tokens_of(const std::string& line) {
  std::vector<std::string> t;
  std::string cur;
  for (char c : line) {
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!cur.empty()) t.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) t.push_back(cur);
  return t;
}

// Reads leading digits only: "12x" gives 12, and a text without a leading digit gives 0.
int number_of(const std::string& s) {
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > 1000000000) break;
  }
  return static_cast<int>(v);
}

// The first character is skipped, so "J17" gives 17. The test for an empty text is needed because
// substr(1) would throw on it.
int jack_of(const std::string& s) { return s.empty() ? 0 : number_of(s.substr(1)); }

bool data_line(const std::string& line) {
  size_t b = line.find_first_not_of(" \t");
  return b != std::string::npos && (line[b] == 's' || line[b] == 'S');
}

// Lines of a text file, at most 1 MB of it read.
bool read_lines(const std::string& path, std::vector<std::string>* lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  size_t total = 0;
  // The limit is checked between lines, so the line that crosses it is still kept. A longer file
  // is cut short without an error.
  while (std::getline(in, line) && total < (1u << 20)) {
    total += line.size() + 1;
    // The file is opened in binary mode, so the carriage return of a CRLF line end is still there
    // and has to be removed.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

}  // namespace

// Returns the path with the spelling found on disk, or an empty string. Names with a separator or
// wildcard are refused, so the search stays in the directory and cannot match by pattern.
std::string FindFileNoCase(const std::string& directory, const std::string& name) {
  if (directory.empty() || name.empty() || name.find_first_of("/\\*?") != std::string::npos) return {};
  qdwin::find_data fd{};
  qdwin::find_handle h = qdwin::find_first_file((directory + "/" + name).c_str(), &fd);
  if (!h) return {};
  std::string found;
  do {
    if (!(fd.attributes & qdwin::FILE_ATTRIBUTE_DIRECTORY) && ::strcasecmp(fd.file_name, name.c_str()) == 0) {
      found = directory + "/" + fd.file_name;
      break;
    }
  } while (qdwin::find_next_file(h, &fd));
  qdwin::find_close(h);
  return found;
}

// Collects the first signature, the first description and the board numbers. An unreadable file is
// told apart from one without these entries by readable.
TopologyFileInfo ReadTopologyFile(const std::string& path) {
  TopologyFileInfo info;
  std::vector<std::string> lines;
  if (!read_lines(path, &lines)) return info;
  info.readable = true;
  bool has_description = false;
  for (const std::string& line : lines) {
    std::string text;
    if (!info.has_signature && keyword_text(line, "SIGNATURE", &text)) {
      info.has_signature = true;
      info.signature = text;
    }
    if (!has_description && keyword_text(line, "DESCRIPTION", &text)) {
      has_description = true;
      info.description = text;
    }
    std::vector<std::string> t = tokens_of(line);
    if (t.size() >= 2 && t[0] == "s") {
      int b = number_of(t[1]);
      // Starting with seen as true for 0 keeps that number out of the list; other numbers are
      // added once, in order of appearance.
      bool seen = b == 0;
      for (int x : info.boards) seen |= x == b;
      if (!seen) info.boards.push_back(b);
    }
  }
  return info;
}

// Lists the topology files whose signature equals their own file name, ignoring case. Others are
// left out and reported through bad_signature if it is given; unreadable files are skipped without
// a report.
std::vector<TopologyEntry> ListTopologies(void (*bad_signature)(void*, const std::string&), void* ctx) {
  std::vector<TopologyEntry> out;
  const std::string dir = TopologyDirectory();
  if (dir.empty()) return out;
  qdwin::find_data fd{};
  qdwin::find_handle h = qdwin::find_first_file((dir + "/*.top").c_str(), &fd);
  if (!h) return out;
  std::vector<std::string> names;
  do {
    if (!(fd.attributes & qdwin::FILE_ATTRIBUTE_DIRECTORY)) names.push_back(fd.file_name);
  } while (qdwin::find_next_file(h, &fd));
  qdwin::find_close(h);
  for (const std::string& name : names) {
    TopologyFileInfo info = ReadTopologyFile(dir + "/" + name);
    if (!info.readable) continue;
    if (!info.has_signature || ::strcasecmp(info.signature.c_str(), name.c_str()) != 0) {
      if (bad_signature) bad_signature(ctx, upper(name));
      continue;
    }
    TopologyEntry e;
    e.name = info.description.empty() ? upper(name) : info.description;
    e.path = dir + "/" + upper(name);
    std::string base = upper(name);
    // The search pattern ends in .top, so the last four characters are the extension: "NET.TOP"
    // becomes "NET.BMP". The bitmap path stays empty when there is no such file.
    base = base.substr(0, base.size() - 4) + ".BMP";
    e.bitmap_path = FindFileNoCase(dir, base);
    e.boards = info.boards;
    out.push_back(std::move(e));
  }
  return out;
}

// --- FabricTopology ----------------------------------------------------------------

std::string BoardTopology::Name() const { return FormatId(side == 0 ? 61243 : 61244, {drawer}); }

// Drops boards and texts only; loaded, path, stamp and administratorSet keep their values.
void FabricTopology::Clear() {
  drawers.clear();
  jackTexts.clear();
  wiringTexts.clear();
}

// Differs from LastBoard only when two boards share a number. LoadLines uses this one for node
// lines and LastBoard for link lines.
BoardTopology* FabricTopology::FirstBoard(int number) const {
  for (const auto& d : drawers)
    for (const auto& b : d->boards)
      if (b->number == number) return b.get();
  return nullptr;
}

BoardTopology* FabricTopology::LastBoard(int number) const {
  BoardTopology* last = nullptr;
  for (const auto& d : drawers)
    for (const auto& b : d->boards)
      if (b->number == number) last = b.get();
  return last;
}

// Replaces the topology with the named boards and attaches the nodes and links from the file.
// Returns false if the file cannot be found in the topology directory.
bool FabricTopology::SetTopAnnotedTopology(uint32_t new_stamp, const std::string& file,
                                           const std::vector<std::string>& board_names,
                                           const std::vector<int>& board_numbers, int administrator) {
  // Once nonzero, the mark stays: a later call with administrator 0 does not take it back.
  if (administratorSet == 0) administratorSet = administrator;
  const std::string dir = TopologyDirectory();
  const std::string found = FindFileNoCase(dir, file_part(file));
  // The check comes before Clear, so a missing file does not cost the boards already loaded.
  if (found.empty()) return false;
  Clear();
  loaded = 1;
  path = dir + "/" + upper(file_part(found));
  stamp = new_stamp;
  for (size_t i = 0; i < board_names.size(); ++i) {
    const std::string& bn = board_names[i];
    // All but the last two characters name the drawer, and a final A means side 0. "RACK1 A" and
    // "RACK1 B" thus share the drawer "RACK1", with sides 0 and 1.
    const std::string drawer = bn.size() >= 2 ? bn.substr(0, bn.size() - 2) : std::string();
    DrawerTopology* d = nullptr;
    for (const auto& x : drawers)
      if (SameName(x->name, drawer)) d = x.get();
    if (!d) {
      drawers.push_back(std::make_unique<DrawerTopology>());
      d = drawers.back().get();
      d->name = drawer;
    }
    auto b = std::make_unique<BoardTopology>();
    b->number = i < board_numbers.size() ? board_numbers[i] : 0;
    b->side = !bn.empty() && (bn.back() == 'A' || bn.back() == 'a') ? 0 : 1;
    b->drawer = d->name;
    d->boards.push_back(std::move(b));
  }
  // The boards must exist by now, because LoadLines attaches each line to a board by its number.
  LoadLines();
  return true;
}

void FabricTopology::LoadLines() {
  std::vector<std::string> lines;
  const std::string dir = TopologyDirectory();
  if (!read_lines(FindFileNoCase(dir, file_part(path)), &lines)) return;
  for (const std::string& line : lines) {
    if (!data_line(line)) continue;
    std::vector<std::string> t = tokens_of(line);
    // Thirteen tokens describe a node on a board: token 1 is the board, 2 the port, 4 the switch
    // node and 9 the jack. Boards that are not part of this fabric are skipped.
    if (t.size() == 13) {
      BoardTopology* b = FirstBoard(number_of(t[1]));
      if (!b) continue;
      auto n = std::make_unique<NodeTopology>();
      n->switchNode = number_of(t[4]);
      n->port = number_of(t[2]);
      n->jackLabel = FormatId(b->side == 0 ? 61267 : 61268, {jack_of(t[9])});
      jackTexts.push_back(FormatId(61280, {b->drawer, n->jackLabel}));
      b->jacks.push_back(std::move(n));
    } else if (t.size() == 15) {
      BoardTopology* b1 = LastBoard(number_of(t[1]));
      BoardTopology* b2 = LastBoard(number_of(t[4]));
      const std::string j1 = b1 ? FormatId(b1->side == 0 ? 61267 : 61268, {jack_of(t[9])}) : "";
      const std::string j2 = b2 ? FormatId(b2->side == 0 ? 61267 : 61268, {jack_of(t[14])}) : "";
      const std::string n1 = b1 ? b1->Name() : "", n2 = b2 ? b2->Name() : "";
      // A link is stored twice with its ends swapped, so each board lists it from its own side.
      if (b1 && b2) {
        auto l = std::make_unique<LinkTopology>();
        *l = {number_of(t[2]), number_of(t[1]), j1, n1, number_of(t[5]), number_of(t[4]), j2, n2};
        b1->links.push_back(std::move(l));
        auto m = std::make_unique<LinkTopology>();
        *m = {number_of(t[5]), number_of(t[4]), j2, n2, number_of(t[2]), number_of(t[1]), j1, n1};
        b2->links.push_back(std::move(m));
      }
      // The wiring text is added even if a board is not in this fabric; that end's drawer and jack
      // are then empty.
      wiringTexts.push_back(FormatId(61284, {b1 ? b1->drawer : "", j1, b2 ? b2->drawer : "", j2}));
    }
  }
}

std::string FabricTopology::WiringInstructions() const {
  std::string s = FormatId(61281, {});
  for (const auto& w : wiringTexts) s += "\r\n" + w;
  s += "\r\n\r\n" + FormatId(61283, {});
  for (const auto& j : jackTexts) s += "\r\n" + j;
  return s;
}

// If several jacks carry the number, the last one wins; -1 means none was found. JackLabelOf
// follows the same rule.
int FabricTopology::PortOf(uint32_t n) const {
  int port = -1;
  for (const auto& d : drawers)
    for (const auto& b : d->boards)
      for (const auto& j : b->jacks)
        if (static_cast<uint32_t>(j->switchNode) == n) port = j->port;
  return port;
}

std::string FabricTopology::JackLabelOf(uint32_t n) const {
  std::string label;
  for (const auto& d : drawers)
    for (const auto& b : d->boards)
      for (const auto& j : b->jacks)
        if (static_cast<uint32_t>(j->switchNode) == n) label = j->jackLabel;
  return label;
}

// Stops at the first match, unlike PortOf. Both outputs are cleared at the start, so they are
// empty when the result is false.
bool FabricTopology::BoardAndJackOf(uint32_t n, std::string* board, std::string* jack) const {
  board->clear();
  jack->clear();
  if (n == kNone) return false;
  for (const auto& d : drawers)
    for (const auto& b : d->boards)
      for (const auto& j : b->jacks)
        if (static_cast<uint32_t>(j->switchNode) == n) {
          *board = b->Name();
          *jack = j->jackLabel;
          return true;
        }
  return false;
}

// The reverse of BoardAndJackOf. Both texts must match exactly, including case, and kNone means
// there is no such jack.
uint32_t FabricTopology::SwitchNodeOf(const std::string& board, const std::string& jack) const {
  for (const auto& d : drawers)
    for (const auto& b : d->boards)
      if (b->Name() == board)
        for (const auto& j : b->jacks)
          if (j->jackLabel == jack) return static_cast<uint32_t>(j->switchNode);
  return kNone;
}

// Names and numbers are appended in step with each other and the vectors are not cleared, so the
// caller should pass empty ones. Without a loaded topology nothing is written.
bool FabricTopology::BoardList(std::string* p, std::vector<std::string>* names, std::vector<int>* numbers) const {
  if (!loaded) return false;
  *p = path;
  for (const auto& d : drawers)
    for (const auto& b : d->boards) {
      names->push_back(b->Name());
      numbers->push_back(b->number);
    }
  return true;
}

// Fills the block for a start command. A text that cannot be converted makes the result false, but
// the remaining fields are still filled.
bool FabricTopology::BuildSfd(const std::string& fabric_name, const HelloResponse* primary, fsd::Sfd* out) const {
  *out = fsd::Sfd{};
  out->header = 1;
  bool ok = ToAnsi(kProtocolCodePage, fabric_name, out->fabricname, sizeof out->fabricname) == 1;
  std::string topo = upper(file_part(path));
  // The extension is cut off, so "NET.TOP" is stored as "NET".
  if (topo.size() >= 4 && topo.compare(topo.size() - 4, 4, ".TOP") == 0) topo.resize(topo.size() - 4);
  ok &= ToAnsi(kProtocolCodePage, topo, out->topologyname, sizeof out->topologyname) == 1;
  int k = 0;
  for (const auto& d : drawers)
    for (const auto& b : d->boards) {
      // The block has room for two boards, taken in drawer order; further ones are passed over.
      if (k == 0) {
        ok &= ToAnsi(kProtocolCodePage, b->Name(), out->chip1data, sizeof out->chip1data) == 1;
        out->switchboard1 = static_cast<uint32_t>(b->number);
      } else if (k == 1) {
        ok &= ToAnsi(kProtocolCodePage, b->Name(), out->chip2data, sizeof out->chip2data) == 1;
        out->switchboard2 = static_cast<uint32_t>(b->number);
      }
      ++k;
    }
  out->stamp = static_cast<uint32_t>(std::time(nullptr));
  if (primary && primary->IsConfigured()) {
    const fsd::Sfd& s = primary->fields().sfd;
    auto same = [](const char* a, size_t na, const char* b, size_t nb) {
      std::string x(fsd::text_of(a, na)), y(fsd::text_of(b, nb));
      return SameName(x, y);
    };
    // If the primary already holds the same definition, its stamp replaces the current time, so
    // that an unchanged configuration does not appear to be a new one. A single difference in
    // these fields keeps the new stamp.
    if (s.header == out->header && s.switchboard1 == out->switchboard1 &&
        s.switchboard2 == out->switchboard2 &&
        same(s.fabricname, sizeof s.fabricname, out->fabricname, sizeof out->fabricname) &&
        same(s.topologyname, sizeof s.topologyname, out->topologyname, sizeof out->topologyname) &&
        same(s.chip1data, sizeof s.chip1data, out->chip1data, sizeof out->chip1data) &&
        same(s.chip2data, sizeof s.chip2data, out->chip2data, sizeof out->chip2data))
      out->stamp = s.stamp;
  }
  return ok;
}

}  // namespace meshpanel
