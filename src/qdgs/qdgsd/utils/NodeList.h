// PMNodeList: a set of node numbers as topology events carry them.
//
// One bit per possible node (node n is bit n mod 32 of word n / 32), a member
// count kept beside the bits, one built-in iteration position and an error
// state telling why the last operation failed:
//   kPMNoError          0  the last operation succeeded
//   kPMNodeOutOfRange   1  a node number not below the list's size was given
//   kPMNoMoreNodes      2  GetFirstNode/GetNextNode found no (further) node
// Nothing fails loudly and nothing is traced.
//
// Lists of different sizes may be combined: only the words both hold are
// read, so no operation reads past either array.
//
// Main thread only; no locking.
#pragma once

#include <cstdint>

class TraceStream;

enum EPMNodeListError : int32_t {
  kPMNoError = 0,
  kPMNodeOutOfRange = 1,
  kPMNoMoreNodes = 2,
};

TraceStream& operator<<(TraceStream& ts, EPMNodeListError e);

class PMNodeList {
 public:
  explicit PMNodeList(unsigned numNodes);
  PMNodeList(const PMNodeList& other);
  // Keeps this list's size and array; copies the words both lists hold and
  // clears the rest.
  PMNodeList& operator=(const PMNodeList& other);
  virtual ~PMNodeList();
  virtual int32_t GetError() const { return error_; }

  bool AddNode(uint16_t node);
  bool RemoveNode(uint16_t node);
  bool AddAllNodes();
  bool RemoveAllNodes();
  bool IsMember(uint16_t node);
  int32_t NumberOfNodes() const { return members_; }
  bool GetFirstNode(uint16_t& node);
  bool GetNextNode(uint16_t& node);

  PMNodeList& operator|=(const PMNodeList& other);
  PMNodeList& operator-=(const PMNodeList& other);
  // Every word of this list equals the other's (missing words count as 0).
  bool operator==(const PMNodeList& other) const;

  unsigned Size() const { return numNodes_; }
  uint32_t WordCount() const { return wordCount_; }
  uint32_t Word(uint32_t i) const { return i < wordCount_ ? words_[i] : 0; }

 private:
  friend TraceStream& operator<<(TraceStream& ts, const PMNodeList& list);
  bool SetMember(uint16_t node, bool member);
  bool First(uint16_t& node) const;
  bool Next(uint16_t& node) const;
  bool Deliver(uint32_t wordIndex, uint32_t word, uint16_t& node) const;
  void Recount();

  mutable int32_t error_;
  uint32_t* words_;
  mutable uint16_t position_;
  uint32_t numNodes_;
  uint32_t wordCount_;
  int32_t members_;
};

// " n" for each member, lowest first; moves the iteration like GetNextNode.
TraceStream& operator<<(TraceStream& ts, const PMNodeList& list);
