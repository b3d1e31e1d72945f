// FabricObject: the state machine, hello bookkeeping, commands, answers
// and events of one fabric (the table of transitions is in the header).
#include "meshpanel/fabric_object.h"

#include <ctime>
#include <cstring>

#include "meshpanel/agent_api.h"
#include "meshpanel/fabric_doc.h"
#include "meshpanel/texts.h"

namespace meshpanel {

namespace {

// Columns: the states 1, 3, 5, 6, 7, 8.  0 "-" (unexpected, kept), -1 "=".
constexpr int K = -1;
// Row t-1 holds transition t, and a positive entry is the next state. For example, transition 3
// from state 1 gives 7, while from state 7 it finds 0 and the state stays 7. A K entry also keeps
// the state but counts as expected, which a 0 entry does not.
constexpr int kTable[23][6] = {
    {3, 0, 3, 3, 0, 0},  // 1
    {0, 5, 0, 0, 0, 0},  // 2
    {7, 7, 7, 7, 0, 7},  // 3
    {0, 0, 0, 0, 6, 0},  // 4
    {K, 0, 0, 0, 5, 0},  // 5
    {K, K, K, 5, 5, 5},  // 6
    {K, 5, K, K, 0, 0},  // 7
    {7, 0, 7, 0, 0, 7},  // 8
    {0, 0, 0, 0, 8, 0},  // 9
    {0, 0, 0, 0, 5, 0},  // 10
    {0, 0, 0, 7, 0, 0},  // 11
    {0, 0, 0, 0, 8, 0},  // 12
    {0, 0, 0, 0, 5, 0},  // 13
    {0, 0, 0, 0, 0, 7},  // 14
    {5, 0, K, 5, 5, 5},  // 15
    {0, 0, 0, 0, 1, 0},  // 16
    {0, 0, 0, 0, 0, 7},  // 17
    {0, 0, 0, 0, 5, 0},  // 18
    {0, 0, 0, 0, 1, 0},  // 19
    {0, 0, 0, 0, 8, 0},  // 20
    {5, K, K, 5, 5, 5},  // 21
    {0, 0, 0, 0, 1, 0},  // 22
    {0, 0, 0, 0, 8, 0},  // 23
};

// The indexes returned here must keep the column order of kTable. A state without a column gives
// -1, which TransitionTarget treats as unexpected.
int column_of(int state) {
  switch (state) {
    case kUndetermined: return 0;
    case kNotConfigured: return 1;
    case kNotActive: return 2;
    case kActiveNotMonitored: return 3;
    case kPending: return 4;
    case kActiveMonitored: return 5;
    default: return -1;
  }
}

// The product's client: AgentAPI.
class Agent final : public FabricClient {
 public:
  // The meshpanel:: prefix in these overrides is needed: the member has the same name as the free
  // function, so an unqualified call would find the member and recurse.
  int StartFabric(uint16_t port, uint32_t address, int primary, int adapter, const fsd::Sfd* sfd,
                  const char* backup_name, int backup_adapter, int primary_port) override {
    return meshpanel::StartFabric(port, address, primary, adapter, sfd, backup_name, backup_adapter,
                                  primary_port);
  }
  int Monitor(int start, uint16_t port, uint32_t address, int adapter) override {
    return meshpanel::Monitor(start, port, address, adapter);
  }
  int GetFabricStatus(uint16_t port, uint32_t address, int adapter) override {
    return meshpanel::GetFabricStatus(port, address, adapter);
  }
  int ConfigureFabricName(uint16_t port, uint32_t address, const char* name, int adapter) override {
    return meshpanel::ConfigureFabricName(port, address, name, adapter);
  }
  int StopFabric(uint16_t port, uint32_t address, int adapter) override {
    return meshpanel::StopFabric(port, address, adapter);
  }
  int QuiesceFabric(uint16_t port, uint32_t address, int adapter) override {
    return meshpanel::QuiesceFabric(port, address, adapter);
  }
  int Fence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count) override {
    return meshpanel::Fence(port, address, adapter, nodes, count);
  }
  int UnFence(uint16_t port, uint32_t address, int adapter, const uint32_t* nodes, int count) override {
    return meshpanel::UnFence(port, address, adapter, nodes, count);
  }
};

}  // namespace

// The one Agent is made on the first call and is never deleted, so the pointer stays valid until
// the process ends, even while static objects are being destroyed.
FabricClient* AgentClient() {
  static Agent* a = new Agent;
  return a;
}

// Works out the next state without changing anything; MakeTransition applies it. An unknown
// transition or a state without a column returns s unchanged, and expected may be null when the
// caller does not care.
int TransitionTarget(int t, int s, bool* expected) {
  int col = column_of(s);
  if (t < 1 || t > 23 || col < 0) {
    if (expected) *expected = false;
    return s;
  }
  int v = kTable[t - 1][col];
  if (expected) *expected = v != 0;
  // K and 0 both fail the test v > 0 and keep s; they differ only in what expected reports.
  return v > 0 ? v : s;
}

// Kinds that differ only in how they recover share a text, such as 5, 6 and 7. Kinds 0, 10, 11 and
// 12 have none, and callers take the empty result as a sign to log nothing.
std::string PendingName(int kind) {
  uint32_t id = 0;
  switch (kind) {
    case 1: id = 61415; break;
    case 2: id = 61416; break;
    case 3:
    case 4: id = 61418; break;
    case 5:
    case 6:
    case 7: id = 61417; break;
    case 8: id = 61419; break;
    case 9: id = 61414; break;
    default: return {};
  }
  return FormatId(id, {});
}

FabricObject::FabricObject(CFabricDoc* d, const std::string& n) : name(n), doc(d) {}

// The fabric name is taken from DisplayName() at the time of the call, so a message logged after a
// transition may carry a different name than one logged before it.
void FabricObject::Log(uint32_t id, const char* source, int kind, const std::string& text, int64_t number,
                       int type, int seq) {
  doc->Message(id, source, kind, text, number, DisplayName(), type, seq);
}

// An unexpected transition is not reported to the caller: the state simply stays, and the trace
// shows the same old and new state.
void FabricObject::MakeTransition(int t) {
  const int old = state;
  state = TransitionTarget(t, state);
  Log(61336, "FabricObject::MakeTransition", 1,
      FormatId(62108, {name, StateName(old), StateName(state), std::to_string(t)}), 0, kMsgTraceOnly, -1);
}

// While the fabric is monitored, the name held in the stored status takes precedence over the
// object's own name.
std::string FabricObject::DisplayName() const {
  return state == kActiveMonitored ? status.FabricName() : name;
}

// --- Hello responses ----------------------------------------------------------------

HelloResponse* FabricObject::FindHelloResponse(const std::string& dn) const { return helloResponses.Find(dn); }

// Returns the first match. AddHelloResponse drops the previous reachable primary before it adds
// another, so normally there is at most one.
HelloResponse* FabricObject::PrimaryHello() const {
  for (const auto& h : helloResponses.items)
    if (h->IsReachablePrimary()) return h.get();
  return nullptr;
}

// Two passes give an order of preference: a configured hello with timed equal to 0 wins over an
// earlier one in the list with another value, which serves only as the fallback.
HelloResponse* FabricObject::ConfigurationHello() const {
  for (const auto& h : helloResponses.items)
    if (h->IsConfigured() && h->fields().timed == 0) return h.get();
  for (const auto& h : helloResponses.items)
    if (h->IsConfigured()) return h.get();
  return nullptr;
}

// The primary is the one named by the stored status, not by the hellos' own claims as in
// PrimaryHello. The result is null when the status names none or when that node has no hello in
// the list.
HelloResponse* FabricObject::StatusPrimaryHello() const {
  const std::string p = status.PrimaryName();
  return p.empty() ? nullptr : helloResponses.Find(p);
}

// A topology set by the administrator counts as a configuration, so the result is then false
// whatever the hellos say. Configured nodes with a nonzero fence field do not count, and an empty
// list gives true.
bool FabricObject::NoConfiguredNode() const {
  if (topology.administratorSet == 1) return false;
  for (const auto& h : helloResponses.items)
    if (h->IsConfigured() && h->fields().fence == 0) return false;
  return true;
}

// Takes in one hello, then brings state and topology into line with it. The order matters: the
// list is updated first because the checks below search it, and the status query comes last
// because it depends on the state those checks leave behind.
void FabricObject::AddHelloResponse(const unsigned char packet[fsd::kHelloResponseSize]) {
  auto made = std::make_unique<HelloResponse>(packet);
  // The old primary has to go before the new one is stored, otherwise PrimaryHello could go on
  // returning the outdated one.
  if (made->IsReachablePrimary()) {
    if (HelloResponse* old = PrimaryHello()) RemoveHelloResponse(old->DisplayName());
  }
  Log(61432, "FabricObject::AddHelloResponse", 1, made->DisplayName(), 0, kMsgTraceOnly, -1);
  // The raw pointer is taken before the move. It stays good afterwards because the list owns the
  // object through a unique_ptr, so growth of the vector does not move the hello itself.
  HelloResponse* h = made.get();
  helloResponses.items.push_back(std::move(made));
  Log(62100, "FabricObject::AddHelloResponse", 3, name, static_cast<int64_t>(helloResponses.items.size()),
      kMsgTraceOnly, -1);
  // An active fabric without a reachable primary falls back to kNotActive: transition 15 leads
  // from state 6 to 5.
  if (state == kActiveNotMonitored && !PrimaryHello()) MakeTransition(15);
  if (h->IsConfigured()) {
    if (state == kNotConfigured) MakeTransition(2);
    // Once a topology is loaded, only a hello from a reachable primary may replace it, and
    // topologyChanged records that. Before that, a hello from any configured node will do.
    if (topology.loaded) {
      if (h->IsReachablePrimary()) {
        topologyChanged = 1;
        ConfigureWithHelloReponse(h);
      }
    } else {
      ConfigureWithHelloReponse(h);
    }
  } else if (NoConfiguredNode() &&
             (state == kUndetermined || state == kNotActive || state == kActiveNotMonitored)) {
    MakeTransition(1);
  }
  // In kPending an answer is still awaited, and in kActiveMonitored the status is already being
  // followed, so neither needs a query here.
  if (h->IsReachablePrimary() && state != kPending && state != kActiveMonitored) SendGetFabricStatus(h, 10);
}

// Returns 1 if a hello was removed and 0 if the name was not found. The list owns its hellos, so
// pointers to the removed one must not be used afterwards.
int FabricObject::RemoveHelloResponse(const std::string& dn) {
  if (!helloResponses.Remove(dn)) return 0;
  Log(61430, "FabricObject::RemoveHelloResponse", 1, dn, 0, kMsgTraceOnly, -1);
  Log(62101, "FabricObject::RemoveHelloResponse", 3, name, static_cast<int64_t>(helloResponses.items.size()),
      kMsgTraceOnly, -1);
  return 1;
}

// Raises the age of each hello by one pass. Past age 1, ordinary nodes are dropped, but a
// reachable primary is asked for its status instead, and the outcome of that query decides its
// fate.
int FabricObject::AgeHelloResponses() {
  int result = 0;
  // Names and pointers are collected first, since removing a hello inside the loop would
  // invalidate the iteration over the list.
  std::vector<std::string> gone;
  std::vector<HelloResponse*> query;
  for (const auto& h : helloResponses.items) {
    if (++h->age > 1) {
      if (h->IsReachablePrimary()) query.push_back(h.get());
      else gone.push_back(h->DisplayName());
    }
  }
  for (const auto& dn : gone) RemoveHelloResponse(dn);
  for (HelloResponse* h : query) {
    int r = SendGetFabricStatus(h, 10);
    if (r) result = r;
  }
  // A failed query has already taken transition 6, so its code goes back to the caller without the
  // check for a configured node.
  if (result) return result;
  if (NoConfiguredNode() && (state == kUndetermined || state == kNotActive || state == kActiveNotMonitored))
    MakeTransition(1);
  return 0;
}

// Decides whether a hello fits this fabric. Until a fabric is monitored there is no status to
// compare with, so every hello is accepted.
bool FabricObject::BelongsTo(const HelloResponse& h) const {
  if (state != kActiveMonitored) return true;
  const std::string dn = h.DisplayName();
  // Without a switch node number only the name can be matched. A single fenced node in the status
  // is enough to accept the hello as well.
  if (h.fields().snn == kNone) {
    for (int i = 0; i < status.NodeCount(); ++i)
      if (status.Fenced(i) || SameName(status.NodeName(i), dn)) return true;
    return false;
  }
  // A hello is turned away only if an unfenced, named node already holds its number under another
  // name. If the status lists number 4 as A, a hello with number 4 from B gives false; a number
  // the status does not list gives true.
  for (int i = 0; i < status.NodeCount(); ++i) {
    const std::string n = status.NodeName(i);
    if (!n.empty() && status.Number(i) == h.fields().snn && !status.Fenced(i) && !SameName(n, dn)) return false;
  }
  return true;
}

int FabricObject::StatusNodeByName(const std::string& dn) const {
  for (int i = 0; i < status.NodeCount(); ++i)
    if (SameName(status.NodeName(i), dn)) return i;
  return -1;
}

// Returns the index in the status list, not the switch node number, and -1 if the number is not
// listed.
int FabricObject::StatusNodeByNumber(uint32_t number) const {
  for (int i = 0; i < status.NodeCount(); ++i)
    if (status.Number(i) == number) return i;
  return -1;
}

// startFabricName is not reset here, so it keeps its last value.
void FabricObject::ClearStartParameters() {
  startPrimary.clear();
  startBackup.clear();
  startSwitchNode = kNone;
}

// With keep_state 0 the topology is marked as the administrator's, the start parameters are
// dropped and transition 7 is taken, which leads from kNotConfigured to kNotActive. Otherwise only
// the topology is replaced. If the topology file is not found, the boards loaded before remain.
bool FabricObject::Configure(const std::string& file, const std::vector<std::string>& boards,
                             const std::vector<int>& numbers, int keep_state) {
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  if (!topology.SetTopAnnotedTopology(now, file, boards, numbers, keep_state ? 0 : 1)) {
    Log(61375, "FabricObject::Configure", 0, "", 0, kMsgEventType, -1);
    return false;
  }
  if (!keep_state) {
    ClearStartParameters();
    MakeTransition(7);
  }
  return true;
}

bool FabricObject::ConfigureWithHelloReponse(HelloResponse* h) {
  // The block used need not come from the hello passed in: for a configured node, the preferred
  // one from ConfigurationHello takes its place. A hello that is not configured is used as it is.
  if (h && h->IsConfigured()) h = ConfigurationHello();
  if (!h) return false;
  const fsd::Sfd& s = h->fields().sfd;
  std::vector<std::string> boards;
  std::vector<int> numbers;
  const std::string c1 = FromAnsi(fsd::text_of(s.chip1data)), c2 = FromAnsi(fsd::text_of(s.chip2data));
  // Empty chip texts are skipped together with their numbers, so boards and numbers stay paired by
  // index. If only chip2data is filled, both lists have one entry, and it carries switchboard2.
  if (!c1.empty()) {
    boards.push_back(c1);
    numbers.push_back(static_cast<int>(s.switchboard1));
  }
  if (!c2.empty()) {
    boards.push_back(c2);
    numbers.push_back(static_cast<int>(s.switchboard2));
  }
  if (!topology.SetTopAnnotedTopology(s.stamp, h->TopologyFileName(), boards, numbers, 0)) {
    Log(61375, "FabricObject::ConfigureWithHelloReponse", 0, "", 0, kMsgTraceOnly, -1);
    return false;
  }
  return true;
}

// --- Commands -------------------------------------------------------------------------

int FabricObject::SetPendingCmd(int seq, int kind) {
  // Only one command is tracked at a time. A second one is refused with 0 and leaves the first in
  // place, so its answer will not match pendingSeq.
  if (pendingSeq != -1) return 0;
  const std::string n = PendingName(kind);
  if (!n.empty()) Log(61421, "FabricObject::SetPendingCmd", 1, n, 0, kMsgSent, seq);
  pendingCmd = kind;
  pendingSeq = seq;
  return 1;
}

void FabricObject::ClearPending() {
  // With nothing pending this returns early, so a repeated call does not end the window's busy
  // state a second time.
  if (pendingSeq == -1 && pendingCmd == 0) return;
  pendingSeq = -1;
  pendingCmd = 0;
  if (doc->window()) doc->window()->EndBusy();
}

// Attaches to a fabric that is already running. The start parameters are filled from the primary's
// hello, as there has been no start command to supply them.
void FabricObject::StartMonitor() {
  if (state == kPending) return;
  HelloResponse* p = PrimaryHello();
  if (!p) {
    Log(61324, "FabricObject::StartMonitor", 0, "", 0, kMsgEventType, -1);
    return;
  }
  startFabricName = p->FabricName();
  startPrimary = p->DisplayName();
  startBackup.clear();
  startSwitchNode = p->fields().snn;
  const fsd::HelloResponse& f = p->fields();
  // Monitoring is requested only until a first status has been seen; after that a plain status
  // query is enough. Both are recorded as kind 8, so their answers take the same path.
  const int r = statusSeen == 0 ? doc->client()->Monitor(1, f.port, f.exaddr, static_cast<int>(f.number))
                                : doc->client()->GetFabricStatus(f.port, f.exaddr, static_cast<int>(f.number));
  // A positive result is the sequence number by which the answer will be recognised; zero or less
  // means that nothing was sent.
  if (r > 0) {
    SetPendingCmd(r, 8);
    MakeTransition(11);
    ConfigureWithHelloReponse(p);
  } else {
    Log(61325, "FabricObject::StartMonitoring", 2, "", r, kMsgEventType, -1);
  }
}

// Builds the definition block and sends it to the chosen primary. Returns 0 when sent, 1 when the
// primary has no hello or the backup name cannot be converted, and 2 when the client refuses the
// command.
int FabricObject::Start() {
  HelloResponse* h = helloResponses.Find(startPrimary);
  if (!h) {
    Log(61324, "FabricObject::Start", 0, "", 0, kMsgEventType, -1);
    ClearStartParameters();
    return 1;
  }
  fsd::Sfd sfd;
  topology.BuildSfd(startFabricName, h, &sfd);
  // The last four characters of startBackup are cut off to get the node name, and the second to
  // last is read as the adapter digit. For example, "N5 (1)" gives the name "N5" and adapter 1. A
  // shorter text leaves the name empty, and null is passed for it.
  std::string backup = startBackup.size() >= 4 ? startBackup.substr(0, startBackup.size() - 4) : "";
  char backup_name[128] = {};
  if (!backup.empty() && !ToAnsi(kProtocolCodePage, backup, backup_name, sizeof backup_name)) {
    ClearStartParameters();
    return 1;
  }
  int backup_adapter = 0;
  if (startBackup.size() >= 2) {
    const char c = startBackup[startBackup.size() - 2];
    backup_adapter = c >= '0' && c <= '9' ? c - '0' : 0;
  }
  const int primary_port = topology.PortOf(startSwitchNode);
  const fsd::HelloResponse& f = h->fields();
  const int r = doc->client()->StartFabric(f.port, f.exaddr, static_cast<int>(startSwitchNode),
                                           static_cast<int>(f.number), &sfd, backup.empty() ? nullptr : backup_name,
                                           backup_adapter, primary_port);
  if (r > 0) {
    // The kind records which state a failed start must return to: 6 goes back to kActiveMonitored,
    // 7 to kUndetermined and 5 to kNotActive. It must be chosen before transition 8, which
    // overwrites the state.
    SetPendingCmd(r, state == kActiveMonitored ? 6 : state == kUndetermined ? 7 : 5);
    MakeTransition(8);
    return 0;
  }
  Log(61326, "FabricObject::Start", 2, "", r, kMsgEventType, -1);
  ClearStartParameters();
  return 2;
}

// Mode 1 stops the fabric, and any other value quiesces it. Returns 1 without a status primary, 3
// if the client refuses and 0 when sent; the kind, 3 or 4, later selects the matching transition.
int FabricObject::Stop(int mode) {
  HelloResponse* h = StatusPrimaryHello();
  if (!h) return 1;
  const fsd::HelloResponse& f = h->fields();
  const int n = static_cast<int>(f.number);
  const int r = mode == 1 ? doc->client()->StopFabric(f.port, f.exaddr, n)
                          : doc->client()->QuiesceFabric(f.port, f.exaddr, n);
  if (r <= 0) return 3;
  if (mode == 1) {
    SetPendingCmd(r, 3);
    MakeTransition(14);
  } else {
    SetPendingCmd(r, 4);
    MakeTransition(17);
  }
  return 0;
}

// Fence (kind 1) or UnFence (kind 2) of the listed switch nodes.
int FabricObject::SendFence(bool fence, const uint32_t* nodes, int count) {
  // Unlike start and stop, this takes no transition: the fabric keeps its state and only the
  // listed nodes are marked as pending. Returns 1 without a primary, and 4 or 5 for a refused
  // fence or unfence.
  const char* source = fence ? "FabricObject::FenceNode" : "FabricObject::UnFenceNode";
  HelloResponse* h = StatusPrimaryHello();
  if (!h) {
    Log(61324, source, 0, "", 0, kMsgEventType, -1);
    return 1;
  }
  const fsd::HelloResponse& f = h->fields();
  const int adapter = static_cast<int>(f.number);
  const int r = fence ? doc->client()->Fence(f.port, f.exaddr, adapter, nodes, count)
                      : doc->client()->UnFence(f.port, f.exaddr, adapter, nodes, count);
  if (r <= 0) {
    Log(fence ? 61327 : 61328, source, 2, "", r, kMsgEventType, -1);
    return fence ? 4 : 5;
  }
  SetPendingCmd(r, fence ? 1 : 2);
  // Nodes are marked only after the client has accepted the command, so a refusal leaves no marks
  // behind.
  for (int i = 0; i < count; ++i) status.MarkPending(StatusNodeByNumber(nodes[i]));
  return 0;
}

int FabricObject::FenceNode(const uint32_t* nodes, int count) { return SendFence(true, nodes, count); }
int FabricObject::UnFenceNode(const uint32_t* nodes, int count) { return SendFence(false, nodes, count); }

// The kind decides where a good answer leads: 10 ends in kActiveNotMonitored, 11 in
// kActiveMonitored. The result is 0 or a code for the caller, 16 meaning that the query failed
// after a status had been seen.
int FabricObject::SendGetFabricStatus(HelloResponse* hello, int kind) {
  if (!hello) {
    Log(61324, "FabricObject::SendGetFabricStatus", 0, "", 0, kMsgTraceOnly, -1);
    return 1;
  }
  // While another answer is awaited nothing is sent. This still returns 0, so a caller cannot take
  // 0 as proof that a query is under way.
  if (state == kPending) {
    Log(61395, "FabricObject::SendGetFabricStatus", 0, "", 0, kMsgTraceOnly, -1);
    return 0;
  }
  const fsd::HelloResponse& f = hello->fields();
  const int r = doc->client()->GetFabricStatus(f.port, f.exaddr, static_cast<int>(f.number));
  if (r > 0) {
    SetPendingCmd(r, kind);
    MakeTransition(3);
    return 0;
  }
  MakeTransition(6);
  Log(61336, "FabricObject::SendGetFabricStatus", 1, FormatId(61386, {hello->DisplayName(), hello->FabricName()}),
      0, kMsgEventType, -1);
  return statusSeen == 1 ? 16 : 0;
}

// Returns 1 if the refresh was accepted and 0 if it failed or did not apply. Kind 11 brings the
// fabric back to kActiveMonitored once the answer arrives.
int FabricObject::Refresh() {
  if (state != kActiveMonitored) return 0;
  HelloResponse* h = StatusPrimaryHello();
  if (!h) return 0;
  return SendGetFabricStatus(h, 11) == 0 ? 1 : 0;
}

void FabricObject::EndMonitoring() {
  auto end = [this](const HelloResponse& h) {
    const fsd::HelloResponse& f = h.fields();
    doc->client()->Monitor(0, f.port, f.exaddr, static_cast<int>(f.number));
  };
  // A known reachable primary is the only one told. Without one, every node with a hello is told,
  // as any of them may be the one monitoring.
  if (HelloResponse* p = PrimaryHello()) {
    end(*p);
    return;
  }
  for (const auto& h : helloResponses.items) end(*h);
}

// --- Answers ---------------------------------------------------------------------------

int FabricObject::OnCommandComplete(const fsd::FsdResponse& r) {
  // The kind is read before ClearPending, which resets it to 0. The helpers then get it through
  // answer_kind_.
  const int kind = pendingCmd;
  const std::string n = PendingName(kind);
  // The slot has to be free before the answer is handled, because recovery may send a status query
  // at once and SetPendingCmd refuses a second command. An answer with another sequence number
  // leaves the pending command alone.
  if (static_cast<int>(r.Seq) == pendingSeq) ClearPending();
  answer_kind_ = kind;
  int result = 0;
  if (ValidResponseId(r)) {
    if (kind < 1 || kind > 12) {
      Log(61337, "FabricObject::OnCommandComplete", 2, "", r.id, kMsgTraceOnly, -1);
    } else if (kind == 3 || kind == 4) {
      result = OnStopResponse(r);
    } else if (kind == 9 || kind == 12) {
      Log(61422, "FabricObject::OnCommandComplete", 1, n, 0, kMsgComplete, static_cast<int>(r.Seq));
      if (doc->window()) doc->window()->WakeDiscovery();
    } else if (kind == 10 || kind == 11) {
      result = OnStatusQueryResponse(r, kind);
    } else {
      // This covers the fence, start and monitor kinds: 1, 2, 5, 6, 7 and 8.
      result = OnGetFabricStatusResponse(r);
    }
  } else {
    if (!n.empty()) Log(61423, "FabricObject::OnCommandComplete", 1, n, 0, kMsgComplete, static_cast<int>(r.Seq));
    result = RecoverCommand(r);
  }
  // From here on the helpers fall back to pendingCmd when they are called outside this method.
  answer_kind_ = -1;
  return result;
}

// Checks the answer in three steps: the command or connection status, then the completion code in
// the message, then whether the id fits the pending kind. A false result sends OnCommandComplete
// into RecoverCommand.
bool FabricObject::ValidResponseId(const fsd::FsdResponse& r) {
  const int kind = answer_kind_ >= 0 ? answer_kind_ : pendingCmd;
  switch (r.status) {
    case fsd::kStatusCommandErr:
      Log(61334, "FabricObject::ValidResponseId", 1, fsd::ecode_name(r.ecode), 0, kMsgTraceOnly, -1);
      return false;
    case fsd::kStatusConnectErr:
      Log(61342, "FabricObject::ValidResponseId", 0, "", 0, kMsgTraceOnly, -1);
      return false;
    case fsd::kStatusSendErr:
      Log(61343, "FabricObject::ValidResponseId", 0, "", 0, kMsgTraceOnly, -1);
      return false;
    case fsd::kStatusRecvErr:
      Log(61344, "FabricObject::ValidResponseId", 0, "", 0, kMsgTraceOnly, -1);
      return false;
    default: break;
  }
  // The call itself succeeded but the fabric reported a problem. Any nonzero completion is a
  // failure, even one for which no text is found and nothing is logged.
  if (r.status == fsd::kStatusSuccess && (r.flags & fsd::kResponseHasStatus) && r.message.completion != 0) {
    uint32_t cid = 0;
    switch (r.message.command) {
      case 1: cid = 61388; break;
      case 2: cid = 61389; break;
      case 3: cid = 61390; break;
      case 4: cid = 61391; break;
      case 5: cid = 61392; break;
      default: break;
    }
    const std::string cname = cid ? FormatId(cid, {}) : std::string();
    std::string text;
    if (r.message.completion == 1) text = FormatId(61393, {cname, name});
    else if (r.message.completion == 2) text = MessageText(r.message.message);
    else if (r.message.completion == 3) text = FormatId(61394, {cname, name});
    if (!text.empty()) Log(61336, "FabricObject::ValidResponseId", 1, text, 0, kMsgEventType, -1);
    return false;
  }
  // Only ids 4, 6 and 12 are tied to certain kinds. Id 6 while a start of kind 5 is pending gives
  // false, for example, whereas an id not listed here passes.
  switch (r.id) {
    case 4: return kind == 5 || kind == 6 || kind == 7;
    case 6: return kind == 8;
    case 12: return kind == 9;
    default: return true;
  }
}

// Undoes the state change made when the command was sent, and asks the status primary again where
// the real condition is uncertain.
int FabricObject::RecoverCommand(const fsd::FsdResponse& r) {
  const int kind = answer_kind_ >= 0 ? answer_kind_ : pendingCmd;
  switch (kind) {
    case 0:
      Log(61341, "FabricObject::RecoverCommand", 2, "", static_cast<int32_t>(r.Seq), kMsgTraceOnly, -1);
      return 0;
    case 1:
    case 2: {
      HelloResponse* h = StatusPrimaryHello();
      return h ? SendGetFabricStatus(h, 11) : 0;
    }
    case 3:
    case 4: {
      // This must precede the query: transitions 16 and 19 lead from kPending to kUndetermined,
      // and SendGetFabricStatus sends nothing while the state is still kPending.
      MakeTransition(kind == 3 ? 16 : 19);
      HelloResponse* h = StatusPrimaryHello();
      return h ? SendGetFabricStatus(h, 10) : 0;
    }
    case 5: MakeTransition(10); return 0;
    case 6: MakeTransition(20); return 0;
    case 7: MakeTransition(22); return 0;
    case 8: MakeTransition(13); return 0;
    case 10:
    case 11: {
      // The primary did not give a usable status, so the nodes' pending marks are cleared and its
      // hello is dropped; a new hello has to bring it back.
      for (int i = 0; i < status.NodeCount(); ++i) status.ClearPending(i);
      MakeTransition(6);
      if (HelloResponse* p = PrimaryHello()) RemoveHelloResponse(p->DisplayName());
      return statusSeen == 1 ? 16 : 0;
    }
    default: return 0;
  }
}

int FabricObject::OnStopResponse(const fsd::FsdResponse& r) {
  const int kind = answer_kind_ >= 0 ? answer_kind_ : pendingCmd;
  // Both transitions lead from kPending to kNotActive.
  MakeTransition(kind == 3 ? 15 : 18);
  Log(61422, "FabricObject::OnStopResponse", 1, PendingName(kind), 0, kMsgComplete, static_cast<int>(r.Seq));
  return 0;
}

int FabricObject::OnStatusQueryResponse(const fsd::FsdResponse& r, int query) {
  if (r.message.primary == 1) {
    // The status is stored before the transition because DisplayName() reads it as soon as the
    // state is kActiveMonitored. Query 10 ends in kActiveNotMonitored, any other in
    // kActiveMonitored.
    status.Store(r.message);
    MakeTransition(query == 10 ? 4 : 23);
    return 0;
  }
  // The node answered but is not the primary, so its status is not stored and the fabric goes from
  // kPending to kNotActive.
  MakeTransition(5);
  return statusSeen == 1 ? 16 : 0;
}

// Handles the answers to fence, start and monitor commands. The kind is read first, since
// ClearPending would reset it.
int FabricObject::OnGetFabricStatusResponse(const fsd::FsdResponse& r) {
  const int kind = answer_kind_ >= 0 ? answer_kind_ : pendingCmd;
  if (static_cast<int>(r.Seq) == pendingSeq) ClearPending();
  if (r.message.primary != 0) {
    const std::string fn = FromAnsi(fsd::text_of(r.message.switchfabric_name));
    // Renaming comes before Store, so RenameFabric finds the fenced nodes in the previous status.
    if (!SameName(fn, DisplayName())) RenameFabric(fn);
    status.Store(r.message);
    statusSeen = 1;
  } else {
    Log(61335, "CFabricDoc::OnMonitorResponse", 0, "", 0, kMsgTraceOnly, -1);
  }
  // A start answer takes transition 9 whatever the primary field says. A monitor answer depends on
  // it: 12 leads to kActiveMonitored, 13 to kNotActive. Fence answers leave the state alone.
  if (kind == 5 || kind == 6 || kind == 7) MakeTransition(9);
  else if (kind == 8) MakeTransition(r.message.primary != 0 ? 12 : 13);
  const std::string n = PendingName(kind);
  if (!n.empty()) Log(61422, "FabricObject::OnGetFabricStatusResponse", 1, n, 0, kMsgComplete, static_cast<int>(r.Seq));
  return 0;
}

void FabricObject::RenameFabric(const std::string& new_name) {
  name = new_name;
  status.Rename(new_name);
  for (const auto& h : helloResponses.items) {
    fsd::NodeEntry e;
    // Only nodes marked as fenced in the status are sent the new name. The loop at the end changes
    // the local copy in every hello.
    if (status.FindNode(h->DisplayName(), &e) && e.fenced == 1) {
      char field[fsd::kConfigureNameSize] = {};
      ToAnsi(kProtocolCodePage, new_name, field, sizeof field);
      const fsd::HelloResponse& f = h->fields();
      const int r = doc->client()->ConfigureFabricName(f.port, f.exaddr, field, static_cast<int>(f.number));
      if (r <= 0) Log(61330, "CFabricDoc::RenameFabric", 2, "", r, kMsgTraceOnly, -1);
    }
  }
  for (const auto& h : helloResponses.items) h->SetFabricField(new_name);
}

// Transition 21 ends in kNotActive unless the fabric is in kNotConfigured, which it keeps. The
// caller gets 16.
int FabricObject::LostPrimary() {
  MakeTransition(21);
  return 16;
}

// Turns one event into log entries, list changes and transitions. Returns 0 when nothing more is
// needed, 15 for an unknown type, and otherwise the code of the step that failed or lost the
// primary.
int FabricObject::OnEvent(const fsd::MeshmgrResponse& m) {
  Log(62102, "FabricObject::OnEvent", 4, name, static_cast<int64_t>(m.msgtype), kMsgTraceOnly, -1);
  if (pendingSeq != -1 && m.seq == static_cast<uint32_t>(pendingSeq)) ClearPending();
  const std::string primary_dn =
      meshpanel::DisplayName(FromAnsi(fsd::text_of(m.primary_name)), m.node_adapternum);
  switch (m.msgtype) {
    case fsd::kAbort: {
      std::string node;
      uint32_t id = 0;
      // A primary's abort carries its own name, while for other nodes the name and role are looked
      // up in the stored status by index.
      if (m.primary == 1) {
        node = primary_dn;
        id = 61425;
      } else {
        int idx = static_cast<int>(m.node_index);
        if (m.node_index > 13) {
          Log(62103, "FabricObject::OnEvent", 0, "", 0, kMsgTraceOnly, -1);
          idx = 0;
        }
        node = status.NodeName(idx);
        switch (status.Role(idx)) {
          case 3: id = 61435; break;
          case 2: id = 61426; break;
          case 1: id = 61425; break;
          default: break;
        }
      }
      if (!node.empty()) {
        if (id) Log(61336, "FabricObject::OnEvent", 1, FormatId(id, {node, name}), 0, kMsgEventType, -1);
        RemoveHelloResponse(node);
      }
      if (m.primary == 1) {
        // The result is settled before transition 21, which moves a monitored fabric to kNotActive
        // and would make this test fail.
        const int r = state == kActiveMonitored ? 16 : 0;
        MakeTransition(21);
        return r;
      }
      return 0;
    }
    case fsd::kError:
      Log(61336, "FabricObject::OnEvent", 1, MessageText(m.message), 0, kMsgEventType, -1);
      return 0;
    case fsd::kPersonality:
    case fsd::kNodeChange:
    case fsd::kLinkChange: {
      if (state != kActiveMonitored) return 0;
      HelloResponse* h = StatusPrimaryHello();
      if (!h) return 1;
      // The event only says that something changed, so the status is fetched afresh, unless a
      // command is already waiting for its answer.
      return pendingSeq == -1 ? SendGetFabricStatus(h, 11) : 0;
    }
    case 9:
      // Outside these three states, type 9 is handled just like a takeover.
      if (state == kUndetermined || state == kNotActive || state == kPending) return 0;
      [[fallthrough]];
    case fsd::kTakeover: {
      // The event names the new primary. If its hello is known it can be asked directly; otherwise
      // there is no address to send to and the primary counts as lost.
      if (HelloResponse* h = helloResponses.Find(primary_dn)) return SendGetFabricStatus(h, 11);
      return LostPrimary();
    }
    case 10:
      if (state != kPending) MakeTransition(15);
      return 0;
    case 11:
      if (doc->window()) doc->window()->WakeDiscovery();
      return 0;
    default: return 15;
  }
}

}  // namespace meshpanel
