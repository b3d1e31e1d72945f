// CFabricDoc: fabrics, unassigned nodes, the message function, the
// entry points of the main window and the reports.
#include "meshpanel/fabric_doc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "meshpanel/agent_api.h"
#include "meshpanel/texts.h"
#include "qdwin/errors.h"

namespace meshpanel {

namespace {

// Locks the document for one entry point.
class Locked {
 public:
  Locked(CFabricDoc* d, const char* file, int line) : d_(d), file_(file), line_(line), ok_(d->Lock(file, line)) {}
  ~Locked() {
    // Only a lock that was obtained is given back: unlocking a mutex this thread does not hold is
    // undefined.
    if (ok_) d_->UnLock(file_, line_);
  }

 private:
  CFabricDoc* d_;
  const char* file_;
  int line_;
  bool ok_;
};
// The caller's source file name, without its folders.
constexpr const char* base_name(const char* path) {
  // The result points into the argument, nothing is copied: "core/src/a.cpp" gives "a.cpp", and a
  // path without a slash comes back whole.
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') b = p + 1;
  return b;
}
// A macro, so that __FILE__ and __LINE__ name the entry point itself. The object lives to the end
// of the enclosing scope, which covers early returns too.
#define DOC_LOCK() Locked locked_(this, base_name(__FILE__), __LINE__)

std::string dotted(uint32_t a) {
  return Format("%d.%d.%d.%d", {static_cast<int64_t>(a >> 24), static_cast<int64_t>((a >> 16) & 255),
                                static_cast<int64_t>((a >> 8) & 255), static_cast<int64_t>(a & 255)});
}

}  // namespace

CFabricDoc::CFabricDoc(MainWindow* window, FabricClient* client) : window_(window), client_(client) {}

CFabricDoc::~CFabricDoc() = default;

void CFabricDoc::AddObserver(DocumentObserver* o) { observers_.push_back(o); }
void CFabricDoc::RemoveObserver(DocumentObserver* o) {
  // Drops each registration of this observer; one that was never added changes nothing.
  observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

// Returns false when the wait runs out. The mutex is recursive, so a thread that holds it may
// enter again, but each successful Lock needs its own UnLock.
bool CFabricDoc::Lock(const char* file, int line) {
  // At most 60 s, polled: a plain recursive mutex (the sanitizers do not
  // follow the timed one's clock waits).
  bool ok = lock_.try_lock();
  for (int i = 0; !ok && i < 60000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok = lock_.try_lock();
  }
  Trace(ok ? 62104 : 62105, "CFabric::Lock", kTraceAB, file, static_cast<int64_t>(line));
  return ok;
}

void CFabricDoc::UnLock(const char* file, int line) {
  // Traced before the release, so the line is written while this thread still holds the document.
  Trace(62106, "CFabric::Lock", kTraceAB, file, static_cast<int64_t>(line));
  lock_.unlock();
}

void CFabricDoc::Hint(int hint, const ItemDescriptor* item, const CMessage* message) {
  // The loop runs on a copy, so an observer may add or remove observers from inside OnUpdate. One
  // that is removed during the round is still called, so it must stay alive until the round ends.
  const std::vector<DocumentObserver*> copy = observers_;
  for (DocumentObserver* o : copy) o->OnUpdate(hint, item, message);
}

// The descriptor lives on the stack; an observer that wants to keep it must copy it.
void CFabricDoc::HintFabric(int hint, FabricObject* f) {
  ItemDescriptor d;
  d.SetFabric(f);
  Hint(hint, &d, nullptr);
}

void CFabricDoc::HintUnassigned() {
  ItemDescriptor d;
  d.SetUnassignedFolder(&unassigned_);
  Hint(kHintUnassigned, &d, nullptr);
}

// The text argument is UTF-8 here and the trace file UTF-8 too, so it is
// not narrowed to one code page (which would drop every Japanese text);
// only its length is bounded as the 1024-byte buffer bounds it.
void CFabricDoc::Message(uint32_t id, const char* source, int kind, const std::string& text, int64_t number,
                         const std::string& fabric, int type, int seq) {
  // A longer text is not cut: the whole message is dropped, trace line included.
  if (text.size() > 1023) return;
  // Read before anything else, because the trace and the text lookup below could change it. Kind 5
  // appends it to the text.
  const uint32_t last_error = qdwin::get_last_error();
  Trace(id, source, kind, text.empty() ? TextArg() : TextArg(text), number);
  // An id without a text is traced and goes no further.
  const char* t = LoadString(id);
  if (!t) return;
  std::string body;
  // The kind tells which arguments the text takes and in what order; 3 and 4 differ only in
  // whether the text or the number comes first.
  switch (kind) {
    case 1: body = Format(t, {text}); break;
    case 2: body = Format(t, {number}); break;
    case 3: body = Format(t, {text, number}); break;
    case 4: body = Format(t, {number, text}); break;
    case 5: body = Format(t, {text}) + FormatId(62107, {static_cast<int64_t>(last_error)}); break;
    default: body = t; break;
  }
  if (body.empty() || type == kMsgTraceOnly) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The stamp takes 20 characters, well within the buffer.
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%y/%m/%d %H:%M:%S - ", &tm);
  CMessage m{fabric, stamp + body, type, seq};
  Hint(kHintMessage, nullptr, &m);
}

std::vector<TopologyEntry> CFabricDoc::Topologies() {
  // The callback captures nothing; the document travels through the void pointer and is cast back
  // inside.
  return ListTopologies(
      [](void* doc, const std::string& file) {
        static_cast<CFabricDoc*>(doc)->Message(61381, "CFabricDoc::Topologies", 1, file, 0, "", kMsgEventType, -1);
      },
      this);
}

// Compares addresses and never follows f, so it may be asked about a fabric that has already been
// deleted.
bool CFabricDoc::Alive(FabricObject* f) const {
  for (const auto& x : fabrics_)
    if (x.get() == f) return true;
  return false;
}

FabricObject* CFabricDoc::FindFabric(const std::string& dn) const {
  for (const auto& f : fabrics_)
    if (SameName(f->DisplayName(), dn)) return f.get();
  return nullptr;
}

// OnCommandComplete turns away numbers of zero and below before it asks here, so an idle marker
// such as -1 is not looked up.
FabricObject* CFabricDoc::FindFabricBySeq(int seq) const {
  for (const auto& f : fabrics_)
    if (f->pendingSeq == seq) return f.get();
  return nullptr;
}

FabricObject* CFabricDoc::CreateFabric(const HelloResponse& h) {
  Message(61431, "CFabricDoc::CreateFabric", 1, h.FabricName(), 0, "", kMsgTraceOnly, -1);
  // The list holds owning pointers, so the fabric keeps its address when the vector grows. It is
  // in the list before the hint goes out, so observers can already find it.
  fabrics_.push_back(std::make_unique<FabricObject>(this, h.FabricName()));
  FabricObject* f = fabrics_.back().get();
  HintFabric(kHintFabricCreated, f);
  return f;
}

// The order matters: observers hear of the deletion while the fabric still exists, then the
// selection lets go of it, and only then is it destroyed. Afterwards f dangles, so callers must
// not use it.
void CFabricDoc::DelFabric(FabricObject* f) {
  Message(61379, "CFabricDoc::DelFabric", 1, f->DisplayName(), 0, f->DisplayName(), kMsgEventType, -1);
  HintFabric(kHintFabricDeleting, f);
  if (selection_.Fabric() == f) {
    selection_.SetRoot();
    Hint(kHintSelection, &selection_, nullptr);
  }
  fabrics_.erase(std::remove_if(fabrics_.begin(), fabrics_.end(), [f](const auto& x) { return x.get() == f; }),
                 fabrics_.end());
}

// A fabric lives only as long as it has hello responses, so this call may delete f. Callers that
// go on using f check Alive again, and those that loop over fabrics walk a copy of the list.
void CFabricDoc::UpdateFabric(FabricObject* f) {
  if (!Alive(f)) return;
  if (f->helloResponses.items.empty()) DelFabric(f);
  else HintFabric(kHintFabricChanged, f);
}

void CFabricDoc::DumpHello(const HelloResponse& h) {
  const fsd::HelloResponse& p = h.fields();
  std::string one = Format("\nid=%d\nlength=%d\nflags=%x\nport=%d\ncompletion_code=%d\ncomputername=%s\n",
                           {p.id, p.length, p.flags, p.port, p.completion_code, h.ComputerName()}) +
                    Format("numadapters=%ld\nexaddr=%s\nswaddr=%s\nfabric[20]=%s\nprimary[20]=%s\nslot=%ld",
                           {p.numadapters, dotted(p.exaddr), dotted(p.swaddr), h.FabricName(), h.PrimaryName(),
                            p.slot});
  std::string two =
      Format("\nnumber=%ld\nsnn=%ld\nfence=%ld\ntimed=%ld\nsfd.switchboard1=%ld\nsfd.switchboard2=%ld\n",
             {p.number, p.snn, p.fence, p.timed, p.sfd.switchboard1, p.sfd.switchboard2}) +
      Format("sfd.fabricname=%s\nsfd.topologyname=%s\nsfd.chip1data=%s\nsfd.chip2data=%s\n\n",
             {FromAnsi(fsd::text_of(p.sfd.fabricname)), FromAnsi(fsd::text_of(p.sfd.topologyname)),
              FromAnsi(fsd::text_of(p.sfd.chip1data)), FromAnsi(fsd::text_of(p.sfd.chip2data))});
  // The dump is split in two so that each half has its own 1023-byte limit; a half that exceeds it
  // is left out.
  if (one.size() <= 1023) Trace(61336, "1.HelloPacket", kTraceA, one);
  if (two.size() <= 1023) Trace(61336, "2.HelloPacket", kTraceA, two);
}

// Returns -1 when no packet was taken from the queue, otherwise the result of OnHelloPacket. The
// document is not locked until the packet is in hand.
int CFabricDoc::OnHelloResponse() {
  unsigned char packet[fsd::kHelloResponseSize];
  if (DequeueHello(packet) != 0) return -1;
  return OnHelloPacket(packet);
}

// Files one node's answer either under a fabric or among the unassigned nodes, and takes it out of
// its former place. Returns 0 for an answer with an error code, which changes nothing, and 1 once
// it is filed.
int CFabricDoc::OnHelloPacket(const unsigned char packet[fsd::kHelloResponseSize]) {
  DOC_LOCK();
  HelloResponse h(packet);
  if (trace_dumps) DumpHello(h);
  if (h.fields().completion_code != 0) {
    Message(61376, "CFabricDoc::OnHelloResponse", 2, "", h.fields().completion_code, "", kMsgTraceOnly, -1);
    return 0;
  }
  const std::string dn = h.DisplayName();
  FabricObject* from = nullptr;
  // The node leaves its old fabric first, but that fabric is not updated yet. If this was its only
  // node, an update here would delete the fabric, and the same answer would then create it again
  // below.
  for (const auto& f : fabrics_) {
    if (f->FindHelloResponse(dn)) {
      f->RemoveHelloResponse(dn);
      from = f.get();
      break;
    }
  }
  // Null both when the packet names no fabric and when the named one is not known yet; the two
  // cases part below.
  FabricObject* named = h.FabricName().empty() ? nullptr : FindFabric(h.FabricName());
  FabricObject* to = nullptr;
  if (h.FabricName().empty() || (named && !named->BelongsTo(h))) {
    // A node already listed keeps its entry and gets the new packet, so it does not appear twice.
    if (HelloResponse* u = unassigned_.Find(dn)) u->SetPacket(packet);
    else unassigned_.items.push_back(std::make_unique<HelloResponse>(packet));
    HintUnassigned();
  } else {
    if (unassigned_.Remove(dn)) HintUnassigned();
    to = named ? named : CreateFabric(h);
    to->AddHelloResponse(packet);
  }
  // Now that the node is filed, the fabric it left can be updated, and is deleted if it is empty.
  // When the node stayed where it was, the update below is enough.
  if (from && from != to) UpdateFabric(from);
  if (to) {
    UpdateFabric(to);
    // Observers have run in between, so the fabric is checked again before it is used. A selected
    // fabric that turns out to be active starts being monitored without a new click.
    if (Alive(to) && selection_.type == ItemDescriptor::kFabric && selection_.Fabric() == to &&
        to->state == kActiveNotMonitored)
      to->StartMonitor();
  }
  return 1;
}

// Ages the answers and drops the stale ones. Returns the last nonzero result of AgeHelloResponses,
// or 0.
int CFabricDoc::CleanUpHelloResponse() {
  DOC_LOCK();
  bool changed = false;
  // Names are collected first, since Remove erases from the list this loop walks. An entry at age
  // 0 becomes 1 and stays; the next pass makes it 2 and it goes.
  std::vector<std::string> gone;
  for (const auto& u : unassigned_.items)
    if (++u->age > 1) gone.push_back(u->DisplayName());
  for (const auto& dn : gone) changed |= unassigned_.Remove(dn);
  if (changed) HintUnassigned();
  int last = 0;
  // UpdateFabric may erase from fabrics_, which would break a loop over it, so the pass uses a
  // copy and checks each pointer before use.
  std::vector<FabricObject*> all;
  for (const auto& f : fabrics_) all.push_back(f.get());
  for (FabricObject* f : all) {
    if (!Alive(f)) continue;
    const int r = f->AgeHelloResponses();
    if (r) last = r;
    Message(61428, "CFabricDoc::CleanUpHelloResponse", 1, f->DisplayName(), 0, "", kMsgTraceOnly, -1);
    UpdateFabric(f);
  }
  return last;
}

// Matches a reply to its request by sequence number: first the fabrics, then the one pending name
// assignment. The result code is both returned and, where it has a text, shown to the user.
int CFabricDoc::OnCommandComplete(const unsigned char bytes[fsd::kFsdResponseSize]) {
  DOC_LOCK();
  fsd::FsdResponse r;
  fsd::decode_fsd_response(bytes, fsd::kFsdResponseSize, &r);
  // Read as signed, so numbers from 0x80000000 up turn negative and are refused with the zero.
  const int seq = static_cast<int32_t>(r.Seq);
  int result = 0;
  std::string fabric_name, primary_name;
  if (seq <= 0) {
    Message(61331, "CFabricDoc::OnCommandComplete", 2, "", seq, "", kMsgTraceOnly, -1);
    result = 11;
  } else if (FabricObject* f = FindFabricBySeq(seq)) {
    // Both names are copied now, because f may be deleted before ReportResult needs them.
    fabric_name = f->DisplayName();
    if (HelloResponse* p = f->PrimaryHello()) primary_name = p->DisplayName();
    result = f->OnCommandComplete(r);
    // Nodes the status lists as running belong to this fabric alone.
    std::set<FabricObject*> touched;
    bool unassigned_changed = false;
    for (int i = 0; i < f->status.NodeCount(); ++i) {
      // A fenced node is not claimed, so its entry elsewhere stays.
      if (f->status.Fenced(i)) continue;
      const std::string n = f->status.NodeName(i);
      if (n.empty()) continue;
      // The fabrics that lose a node are only noted here; updating one could delete it from the
      // list being walked.
      for (const auto& o : fabrics_)
        if (o.get() != f && o->RemoveHelloResponse(n)) touched.insert(o.get());
      unassigned_changed |= unassigned_.Remove(n);
    }
    // The reverse check: answers filed here that the fabric no longer accepts. Again names are
    // collected first, since the next loop removes the entries.
    std::vector<std::string> strangers;
    for (const auto& h : f->helloResponses.items)
      if (!f->BelongsTo(*h)) strangers.push_back(h->DisplayName());
    for (const auto& dn : strangers) {
      HelloResponse* h = f->FindHelloResponse(dn);
      // A node the status still lists is only dropped here; one it does not list moves to the
      // unassigned nodes. The packet is copied before the removal below destroys h.
      if (!f->status.FindNode(dn, nullptr)) {
        unassigned_.items.push_back(std::make_unique<HelloResponse>(h->packet()));
        unassigned_changed = true;
      }
      f->RemoveHelloResponse(dn);
    }
    if (unassigned_changed) HintUnassigned();
    for (FabricObject* o : touched) UpdateFabric(o);
    UpdateFabric(f);
    if (Alive(f) && selection_.type == ItemDescriptor::kFabric && selection_.Fabric() == f &&
        f->state == kActiveNotMonitored)
      f->StartMonitor();
  } else if (unassigned_.pendingSeq == seq && unassigned_.pendingCmd == 9 && !unassigned_.pendingNode.empty()) {
    // On success the node leaves the unassigned list and discovery is woken, so that its next
    // answer can file it under its new fabric. Code 9 means it had already gone from the list.
    if (r.status != fsd::kStatusSuccess) {
      result = 10;
    } else if (unassigned_.Remove(unassigned_.pendingNode)) {
      HintUnassigned();
      if (window_) window_->WakeDiscovery();
    } else {
      result = 9;
    }
    // Done whatever the outcome: the busy state ends, and -1 frees the slot that AssignFabricName
    // tests.
    if (window_) window_->EndBusy();
    unassigned_.pendingSeq = -1;
    unassigned_.pendingCmd = 0;
    unassigned_.pendingNode.clear();
  } else if (r.id != 12) {
    // A reply with id 12 that matches no request skips this and leaves the result at 0.
    Message(61341, "CFabricDoc::OnCommandComplete", 2, "", seq, "", kMsgTraceOnly, -1);
    result = 12;
  }
  ReportResult(result, fabric_name, primary_name);
  return result;
}

int CFabricDoc::OnEvent(const unsigned char bytes[fsd::kFabricEventRecordSize]) {
  DOC_LOCK();
  fsd::MeshmgrResponse m;
  fsd::decode_event_record(bytes, fsd::kFabricEventRecordSize, &m);
  const std::string fabric = FromAnsi(fsd::text_of(m.switchfabric_name));
  // This type carries the old name in unread193. The rename must come before the lookup below,
  // which uses the new name: for "A" renamed to "B", FindFabric("B") then finds the same object.
  // The comparison is exact, so a change of case alone is also taken over.
  if (m.msgtype == 11) {
    const std::string old = FromAnsi(fsd::text_of(reinterpret_cast<const char*>(m.unread193), sizeof m.unread193));
    if (old != fabric) {
      if (FabricObject* f = FindFabric(old)) f->RenameFabric(fabric);
    }
  }
  if (FabricObject* f = FindFabric(fabric)) {
    // The result is kept first, because UpdateFabric may delete f.
    const int r = f->OnEvent(m);
    UpdateFabric(f);
    return r;
  }
  // No fabric here has that name: an error still reaches the observers, other types are only
  // traced.
  if (m.msgtype == fsd::kError) {
    Message(61336, "CFabricDoc::OnEvent", 1, MessageText(m.message), 0, "", kMsgEventType, -1);
  } else {
    Message(61384, "CFabricDoc::OnEvent", 0, "", 0, "", kMsgTraceOnly, -1);
  }
  return 0;
}

void CFabricDoc::SetSelection(const ItemDescriptor& d) {
  DOC_LOCK();
  selection_ = d;
  // The descriptor may be older than the fabric's deletion, hence Alive before the state is read.
  // Monitoring starts before the hint, so observers see the state it leaves.
  if (d.type == ItemDescriptor::kFabric && Alive(d.Fabric()) && d.Fabric()->state == kActiveNotMonitored)
    d.Fabric()->StartMonitor();
  Hint(kHintSelection, &selection_, nullptr);
}

// True when at least one fabric's Refresh returned true. The Fabrics folder refreshes them all,
// any other selection just the fabric it refers to.
bool CFabricDoc::RefreshSelection() {
  DOC_LOCK();
  bool sent = false;
  if (selection_.type == ItemDescriptor::kFabricsFolder) {
    std::vector<FabricObject*> all;
    for (const auto& f : fabrics_) all.push_back(f.get());
    for (FabricObject* f : all) {
      if (Alive(f) && f->Refresh()) {
        UpdateFabric(f);
        sent = true;
      }
    }
  } else if (FabricObject* f = selection_.Fabric()) {
    if (Alive(f) && f->Refresh()) {
      UpdateFabric(f);
      sent = true;
    }
  }
  return sent;
}

void CFabricDoc::EndMonitoringAll() {
  DOC_LOCK();
  for (const auto& f : fabrics_) f->EndMonitoring();
}

// Start, Stop, Fence and UnFence share one pattern: 1 when the fabric is gone, otherwise the
// fabric's own code. Observers are told only on 0.
int CFabricDoc::Start(FabricObject* f) {
  DOC_LOCK();
  if (!Alive(f)) return 1;
  const int r = f->Start();
  if (r == 0) UpdateFabric(f);
  return r;
}

int CFabricDoc::Stop(FabricObject* f, int mode) {
  DOC_LOCK();
  if (!Alive(f)) return 1;
  const int r = f->Stop(mode);
  if (r == 0) UpdateFabric(f);
  return r;
}

int CFabricDoc::Fence(FabricObject* f, const uint32_t* nodes, int count) {
  DOC_LOCK();
  if (!Alive(f)) return 1;
  const int r = f->FenceNode(nodes, count);
  if (r == 0) UpdateFabric(f);
  return r;
}

int CFabricDoc::UnFence(FabricObject* f, const uint32_t* nodes, int count) {
  DOC_LOCK();
  if (!Alive(f)) return 1;
  const int r = f->UnFenceNode(nodes, count);
  if (r == 0) UpdateFabric(f);
  return r;
}

// Returns 9 for a node not in the list, 10 when the name cannot be converted or the request cannot
// be sent, and 0 once it is sent. The real outcome arrives later in OnCommandComplete.
int CFabricDoc::AssignFabricName(const std::string& node, const std::string& new_name) {
  DOC_LOCK();
  HelloResponse* u = unassigned_.Find(node);
  if (!u) {
    Message(61340, "CFabricDoc::AssignFabricName", 0, "", 0, "", kMsgTraceOnly, -1);
    return 9;
  }
  char name[1024];
  if (!ToAnsi(kProtocolCodePage, new_name, name, sizeof name)) return 10;
  const fsd::HelloResponse& f = u->fields();
  // A positive result is the sequence number that the reply will carry.
  const int r = client_->ConfigureFabricName(f.port, f.exaddr, name, static_cast<int>(f.number));
  if (r <= 0) {
    Message(61330, "CFabricDoc::AssignFabricName", 2, "", r, "", kMsgTraceOnly, -1);
    return 10;
  }
  // One assignment is tracked at a time. OnCommandComplete looks for this number together with
  // command 9 and the node name, then frees the slot.
  if (unassigned_.pendingSeq == -1) {
    unassigned_.pendingSeq = r;
    unassigned_.pendingCmd = 9;
    unassigned_.pendingNode = node;
  }
  Message(61414, "CFabricDoc::AssignFabricName", 0, "", 0, "", kMsgSent, r);
  return 0;
}

// An empty text means there is nothing to show, as for 0 and 17. A code without a case, such as 7,
// gets the general text with its number.
std::string CFabricDoc::ResultText(int code, const std::string& fabric, const std::string& primary) {
  switch (code) {
    case 0:
    case 17: return {};
    case 1: return FormatId(61320, {});
    case 2: return FormatId(61318, {});
    case 3: return FormatId(61322, {});
    case 4: return FormatId(61323, {});
    case 5: return FormatId(61321, {});
    case 6: return FormatId(61333, {});
    case 8: return FormatId(61348, {});
    case 9: return FormatId(61340, {});
    case 10: return FormatId(61349, {});
    case 11: return FormatId(61350, {});
    case 12: return FormatId(61351, {});
    case 13: return FormatId(61373, {});
    case 14: return FormatId(61384, {});
    case 15: return FormatId(61385, {});
    case 16:
      // The detailed text needs both names; if either is missing, a text without arguments is
      // used.
      if (!fabric.empty() && !primary.empty()) return FormatId(61386, {primary, fabric});
      return FormatId(62003, {});
    default: return FormatId(61347, {code});
  }
}

void CFabricDoc::ReportResult(int code, const std::string& fabric, const std::string& primary) {
  const std::string text = ResultText(code, fabric, primary);
  if (text.empty() || !window_) return;
  window_->MessageBox(text, FormatId(57344, {}), kBoxOk);
}

}  // namespace meshpanel
