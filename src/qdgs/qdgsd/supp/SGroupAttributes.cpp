// Group attributes: comparison, the packed record and the printed form.
#include "SGroupAttributes.h"

#include <cstring>
#include <initializer_list>

#include "SSuppNotice.h"

namespace {

// Ten 16-bit numbers precede the names, so the first name starts at 10 * 2 = 20. Two 64-byte
// fields then end the record at 20 + 128 = 148 and two 16-byte fields at 20 + 32 = 52. Adding a
// number therefore moves this offset together with kPackedSize and kLevel1PackedSize.
constexpr int kNameOffset = 20;

// Puts the value together from single bytes, low byte first, so neither the alignment of p nor the
// byte order of the host matters. The bytes FE FF give 0xFFFE, which is returned as -2.
int16_t ReadI16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

// The values combine like bits: 1 for joins, 2 for leaves, 1 + 2 = 3 for both. The default case is
// reachable, because the constructors store whatever number they are given.
const char* BatchText(int16_t v) {
  switch (v) {
    case 0: return "[No batching]";
    case 1: return "[Batch joins]";
    case 2: return "[Batch leaves]";
    case 3: return "[Batch both]";
    default: return "[?? Unknown batch control ??]";
  }
}

const char* PhasesText(int16_t v) {
  switch (v) {
    case 1: return "[1 phase]";
    case 2: return "[N phases]";
    default: return "[?? unknown number of phases ??]";
  }
}

const char* VoteText(int16_t v) {
  switch (v) {
    case 0: return "[Null vote]";
    case 1: return "[Approve]";
    case 2: return "[Continue]";
    case 3: return "[Reject]";
    default: return "[?? Unknown vote ??]";
  }
}

const char* MergeText(int16_t v) {
  switch (v) {
    case 0: return "[Dissolve]";
    case 1: return "[Larger]";
    case 2: return "[Smaller]";
    case 3: return "[Don't care]";
    default: return "[?? Unknown merge control ??]";
  }
}

// Zero-fills a name field of width bytes and copies at most that many bytes
// of the name into it.
void PackName(const SGroupName& name, uint8_t* field, uint32_t width) {
  // Clearing the whole field first keeps stale bytes of the caller's buffer out of the record. A
  // 5-byte name in a 64-byte field is followed by 59 zeros; a name as long as the field leaves no
  // terminating zero, so a reader must go by the width.
  std::memset(field, 0, width);
  uint32_t n = name.Length() < width ? name.Length() : width;
  // memcpy needs valid pointers even for a length of zero, so an empty name must not reach it.
  if (n != 0) std::memcpy(field, name.Data(), n);
}

}  // namespace

SGroupAttributes::SGroupAttributes(int16_t batchControl_, int16_t membershipPhases_,
                                   int16_t reflectionPhases_, int16_t defaultVote_,
                                   int16_t mergeControl_, uint16_t membershipTimeLimit_,
                                   uint16_t reflectionTimeLimit_, const void* groupName_,
                                   const void* sourceGroupName_, int16_t version_, int16_t size_,
                                   int16_t clientVersion_)
    : batchControl(batchControl_),
      membershipPhases(membershipPhases_),
      reflectionPhases(reflectionPhases_),
      defaultVote(defaultVote_),
      mergeControl(mergeControl_),
      membershipTimeLimit(membershipTimeLimit_),
      reflectionTimeLimit(reflectionTimeLimit_),
      groupName(groupName_, SGroupName::kClientNameFieldSize),
      sourceGroupName(sourceGroupName_, SGroupName::kClientNameFieldSize),
      clientVersion(clientVersion_),
      version(version_),
      size(size_),
      hasSourceGroup(FALSE) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::SGroupAttributes(short batchControl,");
  if (groupName.IsNotGiven()) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "Constructing group attributes without a name."
                 << endl;
  }
  // Must come before TraceSelf, because WriteData prints the source group name only when the flag
  // is set.
  SetHasSourceGroup();
  TraceSelf("Constructed: ");
}

// Reads the fields at fixed offsets in the order in which Pack writes them; a change to one needs
// the same change in the other. Nothing here checks the length of the record.
SGroupAttributes::SGroupAttributes(const void* packed, int16_t level) : hasSourceGroup(FALSE) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::SGroupAttributes(const void* packed,");
  const auto* p = static_cast<const uint8_t*>(packed);
  version = ReadI16(p + 0);
  size = ReadI16(p + 2);
  clientVersion = ReadI16(p + 4);
  batchControl = ReadI16(p + 6);
  membershipPhases = ReadI16(p + 8);
  reflectionPhases = ReadI16(p + 10);
  defaultVote = ReadI16(p + 12);
  mergeControl = ReadI16(p + 14);
  // The detour through a signed number loses nothing: the bytes FF FF are read as -1 and the cast
  // turns them back into 65535.
  membershipTimeLimit = static_cast<uint16_t>(ReadI16(p + 16));
  reflectionTimeLimit = static_cast<uint16_t>(ReadI16(p + 18));
  // The width also decides where the second name starts: at 20 + 16 = 36 for level 1, at 20 + 64 =
  // 84 for any other level.
  uint32_t width = level == 1 ? SGroupName::kMaxLevel1Length : SGroupName::kMaxLength;
  groupName = SGroupName(p + kNameOffset, width);
  sourceGroupName = SGroupName(p + kNameOffset + width, width);
  // The record has no field for the flag, so it is worked out again from the name just read.
  SetHasSourceGroup();
}

SGroupAttributes::SGroupAttributes(const SGroupAttributes& other)
    : SuppCounted<SGroupAttributes>(other),
      batchControl(other.batchControl),
      membershipPhases(other.membershipPhases),
      reflectionPhases(other.reflectionPhases),
      defaultVote(other.defaultVote),
      mergeControl(other.mergeControl),
      membershipTimeLimit(other.membershipTimeLimit),
      reflectionTimeLimit(other.reflectionTimeLimit),
      groupName(other.groupName),
      sourceGroupName(other.sourceGroupName),
      clientVersion(other.clientVersion),
      version(other.version),
      size(other.size),
      hasSourceGroup(other.hasSourceGroup) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::SGroupAttributes(const SGroupAttributes&)");
  TraceSelf("Constructed: ");
}

// Copies field by field, so a new member has to be added here and in the copy constructor, and in
// Pack and the packed constructor too if daemons are to exchange it.
SGroupAttributes& SGroupAttributes::operator=(const SGroupAttributes& other) {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::operator=(const SGroupAttributes&)");
  if (this == &other) return *this;
  batchControl = other.batchControl;
  membershipPhases = other.membershipPhases;
  reflectionPhases = other.reflectionPhases;
  defaultVote = other.defaultVote;
  mergeControl = other.mergeControl;
  membershipTimeLimit = other.membershipTimeLimit;
  reflectionTimeLimit = other.reflectionTimeLimit;
  groupName = other.groupName;
  sourceGroupName = other.sourceGroupName;
  clientVersion = other.clientVersion;
  version = other.version;
  size = other.size;
  hasSourceGroup = other.hasSourceGroup;
  TraceSelf("Assigned: ");
  return *this;
}

SGroupAttributes::~SGroupAttributes() {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::~SGroupAttributes");
  TraceSelf("Destructed: ");
}

// Runs only in the two constructors that read names; copying and assignment carry the flag along.
// Code that writes the public sourceGroupName directly must keep the flag in step, since
// comparison, GetSourceGroupName and WriteData go by the flag and not by the name.
void SGroupAttributes::SetHasSourceGroup() {
  hasSourceGroup = sourceGroupName.IsNotGiven() ? FALSE : TRUE;
}

void SGroupAttributes::TraceSelf(const char* what) const {
  // Leaves before any formatting when the line would be dropped, which keeps frequent copies
  // cheap.
  if (!gTraceStream.WouldWrite(TRACE_DEBUG)) return;
  TraceLevelScope keep(gTraceStream);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << what;
  // WriteData is virtual, but when called from a constructor or the destructor it resolves to this
  // class's version, so a derived override does not run on a part that is not yet built or already
  // gone.
  WriteData(gTraceStream);
}

Boolean SGroupAttributes::operator==(const SGroupAttributes& other) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::operator==");
  if (this == &other) return TRUE;
  if (clientVersion != other.clientVersion || batchControl != other.batchControl ||
      membershipPhases != other.membershipPhases || defaultVote != other.defaultVote ||
      mergeControl != other.mergeControl || membershipTimeLimit != other.membershipTimeLimit ||
      groupName != other.groupName || hasSourceGroup != other.hasSourceGroup) {
    return FALSE;
  }
  // Both sides agree on hasSourceGroup by now, so testing one is enough. Without a source group,
  // reflection phases of 1 and 2 still compare equal, because nothing is reflected.
  if (hasSourceGroup &&
      (sourceGroupName != other.sourceGroupName || reflectionPhases != other.reflectionPhases ||
       reflectionTimeLimit != other.reflectionTimeLimit)) {
    return FALSE;
  }
  return TRUE;
}

Boolean SGroupAttributes::NamesAreValid() const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::NamesAreValid");
  // The source group name is tested even when hasSourceGroup is FALSE.
  return groupName.LengthIsValid() && sourceGroupName.LengthIsValid() ? TRUE : FALSE;
}

SGroupName* SGroupAttributes::CopyGroupName() const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::CopyGroupName");
  return new SGroupName(groupName);
}

Boolean SGroupAttributes::GetSourceGroupName(SGroupName& out) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::GetSourceGroupName");
  if (!hasSourceGroup) return FALSE;
  out = sourceGroupName;
  return TRUE;
}

int SGroupAttributes::PackedSize() const { return kPackedSize; }

char* SGroupAttributes::Pack(void* out) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::Pack");
  char* p = static_cast<char*>(out);
  // The order is the wire order, from version at offset 0 to the reflection time limit at offset
  // 18.
  for (int16_t v : {version, size, clientVersion, batchControl, membershipPhases, reflectionPhases,
                    defaultVote, mergeControl, static_cast<int16_t>(membershipTimeLimit),
                    static_cast<int16_t>(reflectionTimeLimit)}) {
    p = PackValue(v, 2, p);
  }
  auto* fields = reinterpret_cast<uint8_t*>(p);
  PackName(groupName, fields, SGroupName::kMaxLength);
  PackName(sourceGroupName, fields + SGroupName::kMaxLength, SGroupName::kMaxLength);
  char* end = static_cast<char*>(out) + kPackedSize;
  // It is the address that is rounded, not the size. With out on a multiple of 4 the result is out
  // + 148; with out 2 bytes past one it is out + 150. The skipped bytes are not written.
  auto misalignment = reinterpret_cast<uintptr_t>(end) % 4;
  return misalignment == 0 ? end : end + (4 - misalignment);
}

TraceStream& SGroupAttributes::WriteData(TraceStream& ts) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::WriteData");
  ts << "Group attributes[{"
     << "group name: ";
  groupName.WriteValue(ts);
  if (hasSourceGroup) {
    ts << " source group name: ";
    sourceGroupName.WriteValue(ts);
  }
  ts << "}\n"
     << " batching" << BatchText(batchControl) << " membership phases"
     << PhasesText(membershipPhases) << " reflection phases" << PhasesText(reflectionPhases) << "\n"
     << "default vote" << VoteText(defaultVote) << " merge control" << MergeText(mergeControl)
     << "\n"
     << "membership time limit[" << membershipTimeLimit << "] reflection time limit["
     << reflectionTimeLimit << "]" << endl;
  ts << "client version[" << clientVersion << "] "
     << "version[" << version << "] size[" << size << "]" << endl;
  return ts;
}

TraceStream& SGroupAttributes::WriteData(TraceStream& ts, TraceLevel level) const {
  FunctionTrace trace(TRACE_BLOCK, "SGroupAttributes::WriteData(TraceStream&, TraceLevel)");
  TraceLevelScope keep(ts);
  ts << level;
  // Goes through the virtual one-argument form, so a derived class that overrides it is printed
  // its own way here too; keep restores the level only after that output is done.
  return WriteData(ts);
}

TraceStream& operator<<(TraceStream& ts, const SGroupAttributes& attributes) {
  return attributes.WriteData(ts);
}
