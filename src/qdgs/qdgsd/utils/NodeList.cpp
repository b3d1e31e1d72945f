// PMNodeList: bit sets of node numbers.
#include "NodeList.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "TraceStream.h"

namespace {
// Keeps a set of node numbers as 32-bit words with a member count beside them. Single-node changes
// go through SetMember, which adjusts the count as it goes, while the bulk operators change whole
// words and then call Recount, which walks the set with First and Next. Each node found passes
// through Deliver, which moves the one iteration position and sets the error state even on a const
// list. So merging, subtracting or printing can disturb a GetFirstNode/GetNextNode loop running on
// the same list.
uint32_t WordsFor(uint32_t numNodes) { return numNodes / 32 + (numNodes % 32 ? 1 : 0); }
}  // namespace

// At least one zeroed word is allocated, even for size 0. A size of 32 needs one word and 33 needs
// two.
PMNodeList::PMNodeList(unsigned numNodes)
    : error_(kPMNoError),
      words_(new uint32_t[WordsFor(numNodes) ? WordsFor(numNodes) : 1]()),
      position_(0),
      numNodes_(numNodes),
      wordCount_(WordsFor(numNodes)),
      members_(0) {}

PMNodeList::PMNodeList(const PMNodeList& other)
    : error_(other.error_),
      words_(new uint32_t[other.wordCount_ ? other.wordCount_ : 1]()),
      position_(other.position_),
      numNodes_(other.numNodes_),
      wordCount_(other.wordCount_),
      members_(other.members_) {
  std::memcpy(words_, other.words_, sizeof(uint32_t) * wordCount_);
}

PMNodeList& PMNodeList::operator=(const PMNodeList& other) {
  if (this == &other) return *this;
  error_ = other.error_;
  position_ = other.position_;
  members_ = other.members_;
  uint32_t common = std::min(wordCount_, other.wordCount_);
  std::memcpy(words_, other.words_, sizeof(uint32_t) * common);
  std::fill(words_ + common, words_ + wordCount_, 0u);
  return *this;
}

PMNodeList::~PMNodeList() { delete[] words_; }

// Sets or clears the node's bit, keeping the member count; false with error
// 1 for a node not below the list's size.
bool PMNodeList::SetMember(uint16_t node, bool member) {
  if (node >= numNodes_) {
    error_ = kPMNodeOutOfRange;
    return false;
  }
  // Node 37 is bit 5 of word 1.
  uint32_t bit = 1u << (node % 32);
  bool was = (words_[node / 32] & bit) != 0;
  // The count moves only when the bit really changes, so adding a present node or removing an
  // absent one succeeds and leaves it alone.
  if (member && !was) {
    words_[node / 32] |= bit;
    ++members_;
  } else if (!member && was) {
    words_[node / 32] &= ~bit;
    --members_;
  }
  error_ = kPMNoError;
  return true;
}

bool PMNodeList::AddNode(uint16_t node) { return SetMember(node, true); }
bool PMNodeList::RemoveNode(uint16_t node) { return SetMember(node, false); }

bool PMNodeList::AddAllNodes() {
  // This also sets the last word's bits past the size: with 40 nodes, bits 40 to 63. Deliver
  // refuses those, and the count comes from the size instead of the bits.
  std::fill(words_, words_ + wordCount_, 0xFFFFFFFFu);
  members_ = static_cast<int32_t>(numNodes_);
  error_ = kPMNoError;
  return true;
}

bool PMNodeList::RemoveAllNodes() {
  std::fill(words_, words_ + wordCount_, 0u);
  members_ = 0;
  error_ = kPMNoError;
  return true;
}

bool PMNodeList::IsMember(uint16_t node) {
  if (node >= numNodes_) {
    error_ = kPMNodeOutOfRange;
    return false;
  }
  error_ = kPMNoError;
  return (words_[node / 32] >> (node % 32)) & 1u;
}

// Stores the lowest set bit of word (of index wordIndex) as the iteration
// position when it names a node below the list's size.
bool PMNodeList::Deliver(uint32_t wordIndex, uint32_t word, uint16_t& node) const {
  uint32_t n = wordIndex * 32 + static_cast<uint32_t>(std::countr_zero(word));
  // The lowest bit is tried first, so once it lies past the size, all remaining bits do too.
  if (n >= numNodes_) {
    error_ = kPMNoMoreNodes;
    return false;
  }
  position_ = static_cast<uint16_t>(n);
  node = position_;
  error_ = kPMNoError;
  return true;
}

bool PMNodeList::First(uint16_t& node) const {
  for (uint32_t w = 0; w < wordCount_; ++w) {
    if (words_[w]) return Deliver(w, words_[w], node);
  }
  error_ = kPMNoMoreNodes;
  return false;
}

// Resumes just after position_, so removing the node last delivered does not upset the walk.
bool PMNodeList::Next(uint16_t& node) const {
  uint32_t w = position_ / 32;
  uint32_t b = position_ % 32;
  // At bit 31 nothing is left in this word, and a shift by 32 would be undefined. After node 5 the
  // mask drops bits 0 to 5.
  if (w < wordCount_ && b < 31) {
    uint32_t rest = words_[w] & (0xFFFFFFFFu << (b + 1));  // b + 1 <= 31
    if (rest) return Deliver(w, rest, node);
  }
  for (++w; w < wordCount_; ++w) {
    if (words_[w]) return Deliver(w, words_[w], node);
  }
  error_ = kPMNoMoreNodes;
  return false;
}

bool PMNodeList::GetFirstNode(uint16_t& node) { return First(node); }
bool PMNodeList::GetNextNode(uint16_t& node) { return Next(node); }

// Counts by walking, so bits past the size are left out. Afterwards error_ is kPMNoMoreNodes.
void PMNodeList::Recount() {
  members_ = 0;
  uint16_t node;
  for (bool more = First(node); more; more = Next(node)) ++members_;
}

PMNodeList& PMNodeList::operator|=(const PMNodeList& other) {
  uint32_t common = std::min(wordCount_, other.wordCount_);
  for (uint32_t i = 0; i < common; ++i) words_[i] |= other.words_[i];
  Recount();
  return *this;
}

PMNodeList& PMNodeList::operator-=(const PMNodeList& other) {
  uint32_t common = std::min(wordCount_, other.wordCount_);
  for (uint32_t i = 0; i < common; ++i) words_[i] &= ~other.words_[i];
  Recount();
  return *this;
}

// Words the other list holds beyond this one's wordCount_ are not compared.
bool PMNodeList::operator==(const PMNodeList& other) const {
  for (uint32_t i = 0; i < wordCount_; ++i) {
    if (words_[i] != other.Word(i)) return false;
  }
  return true;
}

TraceStream& operator<<(TraceStream& ts, const PMNodeList& list) {
  uint16_t node;
  for (bool more = list.First(node); more; more = list.Next(node)) ts << " " << node;
  return ts;
}

TraceStream& operator<<(TraceStream& ts, EPMNodeListError e) {
  switch (e) {
    case kPMNoError: return ts << "kPMNoError";
    case kPMNodeOutOfRange: return ts << "kPMNodeOutOfRange";
    case kPMNoMoreNodes: return ts << "kPMNoMoreNodes";
  }
  return ts << static_cast<int>(e) << " Undefined EPMNodeListError";
}
