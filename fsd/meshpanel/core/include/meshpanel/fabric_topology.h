// Topology files and a fabric's topology: drawers, switch boards, the jacks
// of nodes and the links between boards, read from the shipped ".top"
// files of the topology directory; the lookups that start and status code
// need; the fabric definition block (sfd) of a start; the list of
// available topologies.
//
// A topology file is valid when some line holds "#" and, at or after it,
// "SIGNATURE" followed by the file's own name (without case).  Data lines
// start with "s" and split at "-", blanks and tabs: 13 tokens a node jack
// (1 board, 2 port, 4 switch node, 9 jack), 15 tokens a link (1 and 2 the
// first board and port, 4 and 5 the second's, 9 and 14 the jacks).
//
// File names are matched without case; the upper-case name is what is
// shown, compared and sent (sfd.topologyname).  Threads: the main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fsd/fsd_protocol.h"

namespace meshpanel {

class HelloResponse;

struct NodeTopology {
  int switchNode = 0;
  int port = 0;
  std::string jackLabel;
};

struct LinkTopology {
  int port = 0, board = 0;
  std::string jackLabel, boardName;
  int otherPort = 0, otherBoard = 0;
  std::string otherJackLabel, otherBoardName;
};

struct BoardTopology {
  int number = 0;
  int side = 0;  // 0 A, 1 B
  std::string drawer;
  std::vector<std::unique_ptr<NodeTopology>> jacks;
  std::vector<std::unique_ptr<LinkTopology>> links;
  std::string Name() const;  // "<drawer>/A" or "<drawer>/B"
};

struct DrawerTopology {
  std::string name;
  std::vector<std::unique_ptr<BoardTopology>> boards;
};

// What one pass over a topology file finds.
struct TopologyFileInfo {
  bool readable = false;
  bool has_signature = false;
  std::string signature;
  std::string description;
  std::vector<int> boards;  // token 1 of "s" lines, once each, 0 excluded
};
TopologyFileInfo ReadTopologyFile(const std::string& path);

// One offered topology.
struct TopologyEntry {
  std::string name;         // the description, else the file name
  std::string path;         // the file's path (its name upper case)
  std::string bitmap_path;  // the .BMP beside it ("" when missing)
  std::vector<int> boards;
};

// The valid topologies of the topology directory; a bad signature logs
// string 61381 through bad_signature (when given).
std::vector<TopologyEntry> ListTopologies(void (*bad_signature)(void* ctx, const std::string& file),
                                          void* ctx);

// The file of directory whose name equals name without case ("" when none).
std::string FindFileNoCase(const std::string& directory, const std::string& name);

class FabricTopology {
 public:
  std::vector<std::unique_ptr<DrawerTopology>> drawers;
  uint32_t stamp = 0;
  int loaded = 0;
  int administratorSet = 0;
  std::string path;  // directory and the file's upper-case name
  std::vector<std::string> jackTexts;
  std::vector<std::string> wiringTexts;

  // Builds the topology from a file of the topology directory; false
  // (topology unchanged) when the file is missing.
  bool SetTopAnnotedTopology(uint32_t stamp, const std::string& file,
                             const std::vector<std::string>& board_names,
                             const std::vector<int>& board_numbers, int administrator);
  std::string WiringInstructions() const;

  int PortOf(uint32_t switch_node) const;  // -1 when none
  std::string JackLabelOf(uint32_t switch_node) const;
  bool BoardAndJackOf(uint32_t switch_node, std::string* board, std::string* jack) const;
  uint32_t SwitchNodeOf(const std::string& board, const std::string& jack) const;  // case-sensitive
  // When loaded: the path, every board's name and number.
  bool BoardList(std::string* path, std::vector<std::string>* names, std::vector<int>* numbers) const;

  // The definition block of a start; false when a text does not convert
  // (the block holds what was built).  primary: the primary's hello
  // response, whose stored definition's stamp is kept when equal.
  bool BuildSfd(const std::string& fabric_name, const HelloResponse* primary, fsd::Sfd* out) const;

  void Clear();

 private:
  void LoadLines();
  BoardTopology* FirstBoard(int number) const;
  BoardTopology* LastBoard(int number) const;
};

}  // namespace meshpanel
