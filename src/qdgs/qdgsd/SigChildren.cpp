// Child-process records and their set.
#include "SigChildren.h"

#include "DispatchControl.h"

namespace {

// Keeps child records findable by process id in a hash table of plain pointers. The functions here
// are the callbacks that table works with: one picks a bucket, one fetches a record's key, and two
// compare records or keys. A record passes itself to the dispatcher from its constructor and takes
// itself out through the dispatcher in its destructor. SigDeactChild adds the forwarding of the
// exit status to the script's owner. The set's walk uses one stored cursor and a flag, which a
// successful Delete also clears.
const TSigChildren* Child(const void* element) { return static_cast<const TSigChildren*>(element); }

// Compares instead of subtracting, so no pair of ids can overflow: 5 against 9 gives -1, 9 against
// 5 gives 1.
int ThreeWay(pid_t a, pid_t b) { return a == b ? 0 : (a > b ? 1 : -1); }

// Two different records with the same pid compare as equal here, so this order says nothing about
// identity; Delete compares pointers for that.
int comparePids(const void* c1, const void* c2) {
  pid_t a = Child(c1)->GetPid(), b = Child(c2)->GetPid();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "TSigChildren pid 1 [" << static_cast<int>(a)
               << "] pid 2 [" << static_cast<int>(b) << "]" << endl;
  return ThreeWay(a, b);
}

// The key returned is the address of the id inside the record, not a copy. A record must therefore
// stay alive for as long as the set holds it.
const void* getPidKey(const void* c) {
  const pid_t* key = Child(c)->GetPidKey();
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "TSigChildren pid key is ["
               << static_cast<int>(*key) << "] at addr [" << static_cast<const void*>(key) << "]"
               << endl;
  return key;
}

int comparePidKeys(const void* k1, const void* k2) {
  pid_t a = *static_cast<const pid_t*>(k1), b = *static_cast<const pid_t*>(k2);
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "TSigChildren keys are [" << static_cast<int>(a)
               << "] and [" << static_cast<int>(b) << "]" << endl;
  return ThreeWay(a, b);
}

// The bucket is the remainder of the id: pid 1234 with 100 buckets gives 34. A bucket count of
// zero or less gives 0 rather than a division by zero. The result lies in 0 to n-1 only for ids
// that are not negative, since the remainder takes the sign of the id.
int pidKeyHash(const void* key, int n) {
  pid_t id = *static_cast<const pid_t*>(key);
  int result = n > 0 ? static_cast<int>(id % n) : 0;
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG3 << "TSigChildren hashing value is [" << result
               << "] based on key [" << static_cast<int>(id) << "]" << endl;
  return result;
}

}  // namespace

// ---- TSigChildren -----------------------------------------------------------

TSigChildren::TSigChildren(pid_t pid) : pid_(pid) {
  // The object still exists after this return and keeps the negative id, but it is not passed to
  // the dispatcher. Zero passes the test.
  if (pid < 0) {
    gTraceStream << TRACE_LOCATION << TRACE_ERROR << "ERORR: given negative process id ["
                 << static_cast<int>(pid) << "] in TSigChildren constructor." << endl;
    return;
  }
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Created TSigChildren with descriptor: " << static_cast<int>(pid) << endl;
  // Only the base part exists at this point, so virtual calls made on the record from AddChild
  // reach the TSigChildren versions. pid_ is already set, which GetPidKey needs.
  if (gDispatchControl) gDispatchControl->AddChild(this);
}

TSigChildren::~TSigChildren() {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Destroying TSigChildren with descriptor: " << static_cast<int>(pid_) << endl;
  // The derived part is already gone here, but pid_ is still valid, so the record can still be
  // looked up by its key.
  if (gDispatchControl) gDispatchControl->DeleteChild(this);
}

void TSigChildren::print(TraceStream& ts) const {
  ts << "TSigChildren[childPid: " << static_cast<int>(pid_) << "]";
}

// The inner print is virtual, so a derived record called through a base reference writes its own
// text at the given level.
void TSigChildren::print(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  print(ts);
}

// Writes the location first and leaves the line open for the caller to end. Because print is
// virtual, a SigDeactChild passed as a base reference still prints as one.
TraceStream& operator<<(TraceStream& ts, const TSigChildren& child) {
  ts << TRACE_LOCATION;
  child.print(ts);
  return ts;
}

// ---- SigDeactChild ----------------------------------------------------------

SigDeactChild::SigDeactChild(pid_t pid, DeactivateScriptOwner* provider)
    : TSigChildren(pid), provider_(provider) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Constructing SigDeactChild for provider ";
  // The owner is asked to print itself only when the line will be written, which saves that work
  // otherwise. A null provider leaves a gap in the line.
  if (provider_ && gTraceStream.LineEnabled()) provider_->PrintOwner(gTraceStream);
  gTraceStream << " with descriptor [" << static_cast<int>(pid) << "]" << endl;
}

SigDeactChild::~SigDeactChild() {
  gTraceStream << TRACE_LOCATION << TRACE_DEBUG
               << "Destroying SigDeactChild with pid: " << static_cast<int>(pid_) << endl;
}

void SigDeactChild::ChildFinished(int32_t status, int32_t second) {
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "Deactivate child (pid [" << static_cast<int>(pid_)
               << "] finished with status [" << static_cast<int>(status) << "]" << endl;
  // With no provider the status goes no further than the trace line. The record is not destroyed
  // here; that is left to the caller.
  if (provider_) provider_->DeactivateScriptCompleted(status, second);
}

void SigDeactChild::print(TraceStream& ts) const {
  ts << "SigDeactChild[childPid: " << static_cast<int>(pid_) << "]";
}

void SigDeactChild::print(TraceStream& ts, TraceLevel level) const {
  TraceLevelScope keep(ts);
  ts << level;
  print(ts);
}

TraceStream& operator<<(TraceStream& ts, const SigDeactChild& child) {
  ts << TRACE_LOCATION;
  child.print(ts);
  return ts;
}

// ---- SigChildrenSet ---------------------------------------------------------

SigChildrenSet::SigChildrenSet(int numberOfBuckets)
    : set_(comparePids, pidKeyHash, getPidKey, comparePidKeys, numberOfBuckets), iterating_(false) {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::SigChildrenSet");
}

SigChildrenSet::~SigChildrenSet() {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::~SigChildrenSet");
  gTraceStream << TRACE_LOCATION << TRACE_FYI
               << "SigChildrenSet object is being deleted!  Never thought I'd see the day." << endl;
}

// The lookup before the insertion is what keeps one entry per pid. The child must not be null, as
// its key is read at once.
bool SigChildrenSet::Add(TSigChildren* child) {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::Add(pid_t _pid)");
  HashKeySet::Cursor c;
  if (set_.locateElementWithKey(child->GetPidKey(), c)) return false;
  return set_.add(child);
}

bool SigChildrenSet::Delete(TSigChildren* child) {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::Delete(TSigChildren *_child)");
  HashKeySet::Cursor c;
  // The pointer test protects the first of two records with one id: if A is held for pid 100 and B
  // was refused, Delete(B) finds A, sees another record and returns false.
  if (set_.locateElementWithKey(child->GetPidKey(), c) && set_.elementAt(c) == child) {
    // Any successful deletion ends the walk, not just that of the current record: the next
    // IterateNext returns null. To go on, the caller has to start again with InitIteration.
    if (iterating_) iterating_ = false;  // the cursor may stand on it
    return set_.removeAt(c);
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "TSigChildren instance with pid ["
               << static_cast<int>(child->GetPid()) << "] not found." << endl;
  return false;
}

// Takes out whichever record holds the id, without the identity test of the other overload. The
// record itself is not destroyed.
bool SigChildrenSet::Delete(const pid_t pid) {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::Delete(const pid_t _pid)");
  HashKeySet::Cursor c;
  if (set_.locateElementWithKey(&pid, c)) {
    if (iterating_) iterating_ = false;
    return set_.removeAt(c);
  }
  gTraceStream << TRACE_LOCATION << TRACE_FYI << "TSigChildren instance with pid ["
               << static_cast<int>(pid) << "] not found." << endl;
  return false;
}

TSigChildren* SigChildrenSet::Locate(const pid_t pid) {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::Locate(const pid_t _pid)");
  HashKeySet::Cursor c;
  if (!set_.locateElementWithKey(&pid, c)) return nullptr;
  // Add stored the element as a TSigChildren pointer, so it must be cast back to exactly that
  // type.
  return static_cast<TSigChildren*>(set_.elementAt(c));
}

// Starting a walk moves the shared cursor, so a walk already under way loses its place. An empty
// set gives null and leaves no walk active.
TSigChildren* SigChildrenSet::InitIteration() {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::InitIteration");
  iterating_ = set_.setToFirst(cursor_);
  return iterating_ ? static_cast<TSigChildren*>(set_.elementAt(cursor_)) : nullptr;
}

TSigChildren* SigChildrenSet::IterateNext() {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::IterateNext");
  // Once the end is reached the flag is false, so further calls return null without touching the
  // cursor.
  if (!iterating_) return nullptr;
  iterating_ = set_.setToNext(cursor_);
  return iterating_ ? static_cast<TSigChildren*>(set_.elementAt(cursor_)) : nullptr;
}

void SigChildrenSet::EndIteration() {
  FunctionTrace trace(TRACE_BLOCK, "SigChildrenSet::EndIteration( void)");
  iterating_ = false;
}
