// The name server's group table, group records, node sets and lookup queues.
#include "NsAnchor.h"

#include <cstring>

#include "GsdTrace.h"

namespace {

// Ids passed to the GsdFunctionRecord opened by each traced function. No two functions here share
// one, and a new one has to keep it that way for trace records to stay distinguishable.
constexpr uint32_t kIdAnchorRemove = 0x33020100;
constexpr uint32_t kIdGroupByName = 0x33020200;
constexpr uint32_t kIdGroupByGid = 0x33020300;
constexpr uint32_t kIdDumpState = 0x33020400;
constexpr uint32_t kIdIpsInsert = 0x33020500;
constexpr uint32_t kIdIpsRemove = 0x33020600;
constexpr uint32_t kIdIpsIn = 0x33020700;
constexpr uint32_t kIdQueueEnqueue = 0x33020800;
constexpr uint32_t kIdQueueDeleteNode = 0x33020900;
constexpr uint32_t kIdQueueDequeue = 0x33020A00;
constexpr uint32_t kIdAnchorInsert = 0x33020B00;
constexpr uint32_t kIdAnchorInsertAt = 0x33020C00;
constexpr uint32_t kIdAnchorLookup = 0x33020D00;

using Record = GsdFunctionRecord;

// "GL " and the leader, or " none".
TraceStream& WriteLeader(TraceStream& ts, const NsGroup* g) {
  ts << " GL ";
  // GL is meaningful only while noGL is 0, so the flag has to be tested before the node number is
  // read.
  if (g->noGL) return ts << " none";
  return ts << g->GL;
}

}  // namespace

// The single table that NsGroup constructors and the destructor register with, and that fDumpState
// searches. A group number is the slot index plus one, which leaves 0 free to mean no group.
NsAnchor gNsAnchor;

// ---- NsAnchor ------------------------------------------------------------

NsAnchor::~NsAnchor() { delete[] nsa_; }

// Releases the slot array but not the groups its slots point to. The sequence counters go with it,
// and a group destroyed afterwards finds no slot, so its Remove call traces a bad token and
// returns -1.
void NsAnchor::Clear() {
  delete[] nsa_;
  nsa_ = nullptr;
  max_ = 0;
}

// Slots keep their index when copied, so group numbers already handed out stay valid. The size is
// stored in 16 bits, so callers must not ask for more than kMaxSlots.
void NsAnchor::Grow(uint32_t newMax) {
  Slot* grown = new Slot[newMax];
  for (uint32_t i = 0; i < max_; ++i) grown[i] = nsa_[i];
  delete[] nsa_;
  nsa_ = grown;
  max_ = static_cast<uint16_t>(newMax);
}

// Takes the lowest free slot and fills in token as the group's identity. When the table is full it
// returns -1 with token reset to a default GroupId, and the group is not stored.
int NsAnchor::Insert(NsGroup* group, GroupId& token) {
  Record record(kIdAnchorInsert, Record::kInternal);
  uint32_t i = 0;
  while (i < max_ && nsa_[i].nsGroup != nullptr) ++i;
  if (i == max_) {
    // Tested before growing, because a table of more than kMaxSlots slots would produce group
    // numbers that are reserved.
    if (uint32_t{max_} + kGrowStep > kMaxSlots) {
      // Every number from 1 to 65520 is taken: handing out 0 or Nil would
      // alias the name server's group or the Nil token.
      gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ran out of tokens!" << endl;
      token = GroupId{};
      return record.Result(-1);
    }
    Grow(max_ + kGrowStep);
  }
  // After a growth, i still equals the old max_, which is the first of the new slots. Index 0
  // becomes group number 1.
  token.groupNumber = static_cast<GroupNum>(i + 1);
  // Stepping the counter before use gives a reused slot a new sequence, so a token held for the
  // slot's former group no longer matches in Lookup or Remove.
  ++nsa_[i].incarnationNumber;
  token.sequence = nsa_[i].incarnationNumber;
  nsa_[i].nsGroup = group;
  return record.Result(0);
}

// Installs a group under a number and sequence chosen elsewhere, rather than picking a slot. It
// does not look at the slot's present occupant, so the caller must know the number is vacant;
// fDumpState establishes that with Get first.
int NsAnchor::InsertAt(NsGroup* group, const GroupId& token) {
  Record record(kIdAnchorInsertAt, Record::kInternal);
  if (token.groupNumber == 0 || token.groupNumber > kMaxSlots || token.sequence.isNil()) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "refusing to install group number "
                 << token.groupNumber << " with gid " << token
                 << ": not a token the name server hands out" << endl;
    return record.Result(-1);
  }
  uint32_t i = token.groupNumber - 1u;
  if (i >= max_) {
    // Rounds up to the whole number of steps that contains index i: index kGrowStep - 1 needs one
    // step, index kGrowStep needs two. The result stays within kMaxSlots only if kMaxSlots is
    // itself a multiple of kGrowStep.
    uint32_t size = (i / kGrowStep + 1) * kGrowStep;
    gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "expanding NsAnchor from "
                 << static_cast<unsigned>(max_) << " to " << size << " for groupId " << token
                 << endl;
    Grow(size);
  }
  nsa_[i].incarnationNumber = token.sequence;
  nsa_[i].nsGroup = group;
  return record.Result(0);
}

// Empties the slot only if number and sequence both match a live group; otherwise it returns -1
// and changes nothing. The group object is not deleted here.
int NsAnchor::Remove(const GroupId& token) {
  Record record(kIdAnchorRemove, Record::kInternal, "token = %x",
                (unsigned)((token.groupNumber << 16) | token.sequence.value()));
  uint32_t i = token.groupNumber - 1u;
  if (token.groupNumber != 0 && i < max_ && nsa_[i].incarnationNumber == token.sequence &&
      nsa_[i].nsGroup != nullptr) {
    // The incarnation number stays behind so that the next Insert into this slot continues from it
    // instead of repeating a sequence.
    nsa_[i].nsGroup = nullptr;
    return record.Result(0);
  }
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << "bad token " << token << endl;
  return record.Result(-1);
}

// Linear scan over all slots; with equal names the lowest group number wins. Empty slots are
// skipped before the name is read.
NsGroup* NsAnchor::Lookup(const char* name) const {
  for (uint32_t i = 0; i < max_; ++i) {
    NsGroup* g = nsa_[i].nsGroup;
    if (g && std::strcmp(g->name.text(), name) == 0) return g;
  }
  return nullptr;
}

// Resolves a full token: the sequence must match as well as the number, so a token from an earlier
// use of the slot yields null. Each failure is traced as an error, so this is not a quiet
// existence test.
NsGroup* NsAnchor::Lookup(const GroupId& token) const {
  Record record(kIdAnchorLookup, Record::kInternal);
  uint32_t i = token.groupNumber - 1u;
  if (token.groupNumber != 0xFFFF && token.groupNumber != 0 && i < max_ &&
      nsa_[i].incarnationNumber == token.sequence && nsa_[i].nsGroup != nullptr)
    return nsa_[i].nsGroup;
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_ERROR << "invalid token: " << token
                                 << " max = " << static_cast<unsigned>(max_)
                                 << " gid = " << static_cast<int>(token.groupNumber) - 1
                                 << " flag = 0";
  // The slot is printed only when the index lies inside the table, since a failed lookup may be
  // due to the number itself.
  if (token.groupNumber != 0 && i < max_)
    ts << " nsa[gid].incarnationNumber = " << nsa_[i].incarnationNumber
       << " nsa[gid].nsGroup = " << static_cast<const void*>(nsa_[i].nsGroup);
  ts << endl;
  return nullptr;
}

// Ignores the sequence and traces nothing. fDumpState depends on this to find a group whose
// sequence differs from the reported one.
NsGroup* NsAnchor::Get(GroupNum number) const {
  if (number == 0 || number > max_) return nullptr;
  return nsa_[number - 1].nsGroup;
}

// Advances the slot and the caller's token together. Passing the group's own gid keeps the two
// equal, which the destructor's Remove call needs to match. The group number must already be a
// valid slot, as it is not checked here.
void NsAnchor::NewIncarnation(GroupId& token) {
  Slot& s = nsa_[token.groupNumber - 1];
  ++s.incarnationNumber;
  token.sequence = s.incarnationNumber;
}

// The counterpart of NewIncarnation: steps slot and token back by one, under the same
// precondition.
void NsAnchor::PreviousIncarnation(GroupId& token) {
  Slot& s = nsa_[token.groupNumber - 1];
  --s.incarnationNumber;
  token.sequence = s.incarnationNumber;
}

// Returns the first live group whose number is at least from; 0 and 1 both start at the first
// slot. At the end it returns null and leaves number as it was.
NsGroup* NsAnchor::NextGroup(uint32_t from, uint32_t& number) const {
  for (uint32_t i = from == 0 ? 0 : from - 1; i < max_; ++i) {
    if (nsa_[i].nsGroup) {
      number = i + 1;
      return nsa_[i].nsGroup;
    }
  }
  return nullptr;
}

void NsAnchor::Print() const {
  uint32_t number = 0;
  // Resuming at number + 1 avoids returning the same group again. With groups 1 and 4, the calls
  // start from 1, 2 and 5, and the last returns null.
  for (NsGroup* g = NextGroup(1, number); g; g = NextGroup(number + 1, number)) g->Print();
}

// ---- NsIPS ---------------------------------------------------------------

NsIPS::NsIPS() : nodes_(new NodeNum[16]) {}

NsIPS::~NsIPS() { delete[] nodes_; }

// Appends without looking for duplicates, so a caller wanting each node once must ask In first, as
// fDumpState does.
int NsIPS::Insert(NodeNum node) {
  GsdFunctionRecord record(kIdIpsInsert, GsdFunctionRecord::kInternal, "NodeNum nod = %lx",
                           (unsigned long)node);
  // Grows by 16 before writing: with 16 of 16 used, the array becomes 32 and the new node lands at
  // index 16.
  if (n_ >= max_) {
    max_ += 16;
    NodeNum* grown = new NodeNum[max_];
    std::memcpy(grown, nodes_, sizeof(NodeNum) * n_);
    delete[] nodes_;
    nodes_ = grown;
  }
  nodes_[n_++] = node;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsIPS::Insert " << node << "\t\t\t" << n_
               << " of " << max_ << endl;
  return 0;
}

// Drops the first occurrence of node. Only an empty set gives -1; a node absent from a non-empty
// set still gives 0.
int NsIPS::Remove(NodeNum node) {
  GsdFunctionRecord record(kIdIpsRemove, GsdFunctionRecord::kInternal, "NodeNum nod = %lx",
                           (unsigned long)node);
  if (n_ <= 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << " NsIPS:remove: empty: n <= 0 " << n_ << endl;
    return record.Result(-1);
  }
  for (int32_t i = 0; i < n_; ++i) {
    if (nodes_[i] == node) {
      --n_;
      // The last entry fills the hole, so removal does not preserve order. If the removed entry
      // was the last, this copies it onto itself.
      nodes_[i] = nodes_[n_];
      break;
    }
  }
  // Shrinks only when more than 16 places are free, so at least one remains afterwards. At 16 of
  // 32 nothing happens; at 15 of 32 the array drops to 16. This keeps alternating inserts and
  // removes around 16 from reallocating each time.
  if (max_ - n_ > 16) {
    max_ -= 16;
    NodeNum* shrunk = new NodeNum[max_];
    std::memcpy(shrunk, nodes_, sizeof(NodeNum) * n_);
    delete[] nodes_;
    nodes_ = shrunk;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsIPS::Remove " << node << "\t\t\t" << n_
               << " of " << max_ << endl;
  return 0;
}

int NsIPS::In(NodeNum node) const {
  GsdFunctionRecord record(kIdIpsIn, GsdFunctionRecord::kInternal, "NodeNum nod = %lx",
                           (unsigned long)node);
  int found = 0;
  for (int32_t i = 0; i < n_ && !found; ++i) found = nodes_[i] == node;
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsIPS::In: " << node;
  if (!found) ts << " NOT!";
  ts << " in set.\t" << n_ << " of " << max_ << endl;
  return record.Result(found);
}

TraceStream& operator<<(TraceStream& ts, const NsIPS& ips) {
  for (int32_t i = 0; i < ips.Count(); ++i) ts << " " << ips.At(i);
  return ts;
}

// ---- NsLookupQ -------------------------------------------------------------

NsLookupQ::NsLookupQ() : head_{&head_, &head_, 0, kNoLookup} {}

NsLookupQ::~NsLookupQ() {
  while (!IsEmpty()) {
    Entry* e = head_.next;
    Unlink(e);
    delete e;
  }
}

// Leaves the entry's own links and memory alone; the caller must then relink or delete it.
void NsLookupQ::Unlink(Entry* e) {
  e->previous->next = e->next;
  e->next->previous = e->previous;
}

void NsLookupQ::LinkAtTail(Entry* e) {
  e->next = &head_;
  e->previous = head_.previous;
  head_.previous->next = e;
  head_.previous = e;
}

int32_t NsLookupQ::Count() const {
  int32_t n = 0;
  for (const Entry* e = head_.next; e != &head_; e = e->next) ++n;
  return n;
}

// Adds a lookup at the tail unless the same node and type are already waiting. One node may have a
// provider and a subscriber lookup queued at once.
int NsLookupQ::Enqueue(NodeNum node, ELookup type) {
  GsdFunctionRecord record(kIdQueueEnqueue, GsdFunctionRecord::kInternal,
                           "node = %lx, lkupTyp = %lx", (unsigned long)node, (unsigned long)type);
  for (Entry* e = head_.next; e != &head_; e = e->next) {
    if (e->node == node && e->lkupTyp == type) {
      gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "Node " << node << " " << type
                   << " lookup already in the queue." << endl;
      // A repeated subscriber lookup moves to the back, while a repeated provider lookup keeps its
      // place. With 5s 7P queued, another 5s gives 7P 5s; another 7P changes nothing.
      if (type == kSubscriber) {
        Unlink(e);
        LinkAtTail(e);
      }
      return 0;
    }
  }
  LinkAtTail(new Entry{nullptr, nullptr, node, type});
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsLookupQ::Enqueue " << node << ", " << type
               << endl;
  return 0;
}

// Takes the oldest entry from the head. On an empty queue it returns -1 and leaves both output
// arguments untouched.
int NsLookupQ::Dequeue(NodeNum& node, ELookup& type) {
  GsdFunctionRecord record(kIdQueueDequeue, GsdFunctionRecord::kInternal);
  if (IsEmpty()) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << " NsLookupQ::Dequeue called on empty queue"
                 << endl;
    return record.Result(-1);
  }
  Entry* e = head_.next;
  Unlink(e);
  node = e->node;
  type = e->lkupTyp;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsLookupQ::Dequeue " << node << ", " << type
               << endl;
  delete e;
  return 0;
}

int NsLookupQ::DeleteNode(NodeNum node) {
  GsdFunctionRecord record(kIdQueueDeleteNode, GsdFunctionRecord::kInternal, "node = %lx",
                           (unsigned long)node);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsLookupQ::DeleteNode " << node << endl;
  for (Entry* e = head_.next; e != &head_;) {
    // Read before the entry may be deleted, since its next link is gone after that.
    Entry* next = e->next;
    if (e->node == node) {
      gTraceStream << TRACE_LOCATION << TRACE_DEBUG << " NsLookupQ::DeleteNode " << node << ", "
                   << e->lkupTyp << endl;
      Unlink(e);
      delete e;
    }
    e = next;
  }
  return 0;
}

TraceStream& operator<<(TraceStream& ts, const NsLookupQ& q) {
  for (const NsLookupQ::Entry* e = q.head_.next; e != &q.head_; e = e->next) {
    ts << " " << e->node;
    if (e->lkupTyp == kProvider)
      ts << "P";
    else if (e->lkupTyp == kSubscriber)
      ts << "s";
    else
      ts << "?" << static_cast<int>(e->lkupTyp);
  }
  return ts;
}

// ---- NsGroup ---------------------------------------------------------------

NsGroup::NsGroup(const char* groupName, NodeNum asker) : name(groupName), noGL(1) {
  GsdFunctionRecord record(kIdGroupByName, GsdFunctionRecord::kInternal, "gl = %lx",
                           (unsigned long)asker);
  // Done in the body, when the members are already constructed, because this makes the group
  // reachable through the table. Insert also fills in gid.
  registered_ = gNsAnchor.Insert(this, gid) == 0;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "instantiating group " << name
               << " by name, with gid " << gid << endl;
}

NsGroup::NsGroup(const char* groupName, const GroupId& token) : name(groupName), noGL(1) {
  GsdFunctionRecord record(kIdGroupByGid, GsdFunctionRecord::kInternal, "gid = %lx",
                           (unsigned long)((token.groupNumber << 16) | token.sequence.value()));
  registered_ = gNsAnchor.InsertAt(this, token) == 0;
  // A refused token is not kept, so gid never names a slot this group does not hold.
  if (registered_) gid = token;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "instantiating group " << name
               << " by gid, with gid " << gid << endl;
}

NsGroup::~NsGroup() {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG << "destructing group " << name << " with gid "
               << gid << endl;
  // A group that was never installed has no slot to give back, and calling Remove would only trace
  // a bad token.
  if (registered_) gNsAnchor.Remove(gid);
}

void NsGroup::Print() const {
  TraceStream& ts = gTraceStream << TRACE_LOCATION << TRACE_FYI << gid << " " << name << ": ";
  if (noGL)
    ts << "noGL ";
  else
    ts << "GL: " << GL;
  ts << " seqNum: " << seqNum << " theIPS:" << theIPS << " lookupQ:" << lookupQ << endl;
}

// ---- Dump-state merge --------------------------------------------------------

void fDumpState(NodeNum node, const char* name, const GroupId& token, bool iAmGL, SequenceNum seq) {
  GsdFunctionRecord record(
      kIdDumpState, GsdFunctionRecord::kInternal,
      " node = %lx, gid = %lx, _IamGL = %lx,                            seqNum = %xl",
      (unsigned long)node, (unsigned long)((token.groupNumber << 16) | token.sequence.value()),
      (unsigned long)iAmGL, (unsigned)seq.value());
  auto entryLine = [&](TraceLevel level) {
    gTraceStream << TRACE_LOCATION << level << "from node: " << node << " name: " << name
                 << " gid: " << token << (iAmGL ? " I*AM*" : " IamNot") << "GL, seqNum: " << seq
                 << endl;
  };
  entryLine(TRACE_DEBUG);
  NsGroup* byNumber = gNsAnchor.Get(token.groupNumber);
  NsGroup* byName = gNsAnchor.Lookup(name);
  // Number and name must lead to the same group, or both to none. If number 3 belongs to A and the
  // report calls it B, the pointers differ and the whole report is dropped, leaving the table
  // unchanged.
  if (byNumber != byName) {
    entryLine(TRACE_FYI);
    gTraceStream << TRACE_LOCATION << TRACE_ERROR
                 << "Ignoring DumpState message due to conflict with exsiting information."
                 << " bad message from node: " << node << " name: " << name
                 << " nsGroupName: " << static_cast<const void*>(byName) << " gid: " << token
                 << " nsGroupNum: " << static_cast<const void*>(byNumber) << endl;
    if (byNumber) {
      byNumber->Print();
      WriteLeader(gTraceStream << TRACE_LOCATION << TRACE_ERROR << " gid " << token
                               << " is name: " << byNumber->name,
                  byNumber)
          << endl;
    }
    if (byName) {
      byName->Print();
      WriteLeader(gTraceStream << TRACE_LOCATION << TRACE_ERROR << " name " << name
                               << " is gid: " << byName->gid,
                  byName)
          << endl;
    }
    return;
  }
  // Both searches agree at this point, so null means neither number nor name is known. The
  // constructor registers the group, and after that the table holds the pointer.
  if (byNumber == nullptr) {
    auto* g = new NsGroup(name, token);
    if (!g->registered()) {
      // A number the table never hands out: keep nothing of the entry.
      delete g;
      return;
    }
    g->theIPS.Insert(node);
    if (iAmGL) {
      g->noGL = 0;
      g->GL = node;
      g->seqNum = seq;
    }
    return;
  }
  NsGroup* g = byNumber;
  // The higher sequence wins. Holding 3 and receiving 5 steps the group and its slot forward
  // twice; receiving a lower one keeps the held value, and the rest of the report is still merged.
  if (token.sequence != g->gid.sequence) {
    entryLine(TRACE_FYI);
    g->Print();
    gTraceStream << TRACE_LOCATION << TRACE_WEIRD << "group " << g->name << " gid mis-match:"
                 << " taking most current." << endl;
    while (token.sequence > g->gid.sequence) gNsAnchor.NewIncarnation(g->gid);
  }
  if (g->theIPS.In(node)) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << " node " << node
                 << " already in IPS for group " << name << " with GL " << g->GL << "!" << endl;
  } else {
    g->theIPS.Insert(node);
  }
  if (!iAmGL) return;
  // The first leadership claim is accepted whatever its sequence number, as there is nothing to
  // compare it with.
  if (g->noGL) {
    g->noGL = 0;
    g->GL = node;
    g->seqNum = seq;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_ERROR << " node " << node << " is GL for group " << name
               << " seqNum " << seq << "; node " << g->GL << " installed as GL with seqNum "
               << g->seqNum << ".  Highest seqNum wins!" << endl;
  // Strictly greater, so on a tie the installed leader stays. With 7 installed, a claim of 7 is
  // ignored and a claim of 8 replaces both node and number.
  if (seq > g->seqNum) {
    g->GL = node;
    g->seqNum = seq;
  }
}
