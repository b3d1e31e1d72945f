// Bit maps of node numbers: growth, counts, merge and printing.
#include "SNodeMap.h"

#include <bit>

namespace {

// Stores a set of node numbers as bits in 32-bit words and grows when a node beyond the end is
// added. The highest allowable node, the total bits and the word count describe the same size and
// must change together, which is why growth goes through Resize. A separate count of set bits is
// adjusted only when a bit really changes, so repeated adds or removes leave it right. Sizes are
// rounded up to whole words, so 33 becomes 64 while 32 and 0 stay as they are.
uint32_t RoundUp32(uint32_t n) { return (n + 31) / 32 * 32; }

}  // namespace

SNodeMap::SNodeMap(NodeNum highnode) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::SNodeMap(NodeNum highnode)");
  highestAllowable_ = RoundUp32(highnode);
  if (highestAllowable_ != highnode) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Rounding highest node in map value to ["
                 << highestAllowable_ << "] from [" << static_cast<unsigned>(highnode) << "]."
                 << endl;
  }
  words_.assign(highestAllowable_ / 32, 0);
  totalBits_ = WordCount() * 32;
}

// The pointer is dereferenced at once, so it must not be null.
SNodeMap::SNodeMap(const SNodeMap* other) : SNodeMap(*other) {}

SNodeMap::SNodeMap(const SNodeMap& other)
    : SuppCounted<SNodeMap>(other),
      highestAllowable_(other.highestAllowable_),
      numberValid_(other.numberValid_),
      words_(other.words_),
      totalBits_(other.totalBits_),
      numberExpansions_(other.numberExpansions_) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::SNodeMap(const SNodeMap&)");
}

SNodeMap::~SNodeMap() { FunctionTrace trace(TRACE_BLOCK, "SNodeMap::~SNodeMap()"); }

// Added words start at zero, so the set nodes and their count are unchanged. Both callers pass a
// multiple of 32 larger than the current size; a smaller value would drop bits without correcting
// the count.
void SNodeMap::Resize(uint32_t newHighest) {
  words_.resize(newHighest / 32, 0);
  highestAllowable_ = newHighest;
  totalBits_ = WordCount() * 32;
  ++numberExpansions_;
}

void SNodeMap::Expand(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::Expand(NodeNum node)");
  // With 128 total bits, node 200 lies below 256 and the map grows to 256. Node 300 does not, so
  // 332 is wanted and rounded up to 352. Either way the node fits afterwards.
  uint32_t wanted = node < totalBits_ + 128 ? totalBits_ + 128 : uint32_t{node} + 32;
  uint32_t rounded = RoundUp32(wanted);
  if (rounded != wanted) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI
                 << "Rounding highest node in expanded map value to [" << rounded << "] from ["
                 << wanted << "]." << endl;
  }
  Resize(rounded);
}

int SNodeMap::AddNode(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::AddNode(NodeNum node)");
  if (node >= highestAllowable_) Expand(node);
  // The reference is taken after Expand, because resizing may move the words.
  uint32_t& word = words_[node / 32];
  uint32_t bit = 1u << (node % 32);
  if ((word & bit) == 0) {
    word |= bit;
    ++numberValid_;
  }
  return static_cast<int>(numberValid_);
}

int SNodeMap::RemoveNode(NodeNum node) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::RemoveNode(NodeNum node)");
  if (node >= totalBits_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Trying to clear bit for non-defined node ["
                 << static_cast<unsigned>(node) << "]" << endl;
    TraceLevelScope keep(gTraceStream);
    gTraceStream << TRACE_FYI;
    WriteHeader(gTraceStream);
    gTraceStream << endl;
    return static_cast<int>(numberValid_);
  }
  uint32_t& word = words_[node / 32];
  uint32_t bit = 1u << (node % 32);
  if ((word & bit) == 0) {
    gTraceStream << TRACE_LOCATION << TRACE_FYI << "Trying to remove node ["
                 << static_cast<unsigned>(node) << "] from map, but it isn't here!" << endl;
    return static_cast<int>(numberValid_);
  }
  word &= ~bit;
  --numberValid_;
  return static_cast<int>(numberValid_);
}

int SNodeMap::NumberNodes() const {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::NumberNodes()");
  uint32_t counted = 0;
  for (uint32_t w : words_) counted += static_cast<uint32_t>(std::popcount(w));
  // A mismatch is only traced; the kept count is still the one returned.
  if (counted != numberValid_) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Validnodes [" << numberValid_
                 << "] but count [" << counted << "]" << endl;
    WriteData(gTraceStream, TRACE_FYI);
  }
  return static_cast<int>(numberValid_);
}

Boolean SNodeMap::NodeIsSet(NodeNum node) const {
  if (node >= totalBits_) return FALSE;
  return (words_[node / 32] & (1u << (node % 32))) ? TRUE : FALSE;
}

void SNodeMap::Merge(const SNodeMap& other) {
  FunctionTrace trace(TRACE_BLOCK, "SNodeMap::Merge(const SNodeMap& other)");
  if (other.NumberNodes() == 0) return;
  // Once this has run, the map has at least as many words as other, so the loop can index both by
  // the same i.
  if (highestAllowable_ < other.highestAllowable_) Resize(other.highestAllowable_);
  // The two maps never share a node; counting only the new bits keeps the
  // count right even if they did.
  for (size_t i = 0; i < other.words_.size(); ++i) {
    // Merging bits 1 and 2 into a map holding bits 0 and 1 adds only bit 2, and the count rises by
    // one.
    uint32_t added = other.words_[i] & ~words_[i];
    words_[i] |= added;
    numberValid_ += static_cast<uint32_t>(std::popcount(added));
  }
}

void SNodeMap::WriteHeader(TraceStream& ts) const {
  ts << "Highest allowable:" << highestAllowable_ << " number valid:" << numberValid_
     << "\nNumber array expansions: " << numberExpansions_ << " words: " << WordCount()
     << " total bits:" << totalBits_;
}

void SNodeMap::WriteBits(TraceStream& ts) const {
  ts << " Bits set[";
  for (uint32_t n = 0; n < totalBits_; ++n) {
    if (words_[n / 32] & (1u << (n % 32))) ts << n << " ";
  }
  ts << "]";
}

void SNodeMap::WriteData(TraceStream& ts) const {
  WriteHeader(ts);
  WriteBits(ts);
  ts << endl;
}

void SNodeMap::WriteData(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  WriteData(ts);
}
