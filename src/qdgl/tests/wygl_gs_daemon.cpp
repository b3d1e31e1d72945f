// The scripted daemon and the node for the compatibility wrapper's tests
// (compiled with the core build, as the node's database client is).
#include "wygl_gs_daemon.h"

#include "gvk_test_client.h"

namespace wygs_test {

bool StartNode() {
  // The function-local static is built on the first call and lives until exit. A later call runs
  // Start() again on the same node.
  static gvktest::GvkNode node;  // stopped at exit
  return node.Start();
}

// Complete only in this source, which keeps the gvktest types out of the header. The Daemon
// methods below forward to this one member.
struct Daemon::impl {
  gvktest::ScriptedDaemon daemon;
};

Daemon::Daemon() : impl_(new impl) {}
// Defaulted here and not in the header, because unique_ptr can delete an impl only where its type
// is complete.
Daemon::~Daemon() = default;
bool Daemon::Listening() const { return impl_->daemon.listening(); }
bool Daemon::Accept() { return impl_->daemon.Accept(); }
::testing::AssertionResult Daemon::Expect(uint16_t type, const std::string& body, int ms) {
  return impl_->daemon.Expect(type, body, ms);
}
bool Daemon::Next(uint16_t* type, std::string* body, int ms) {
  return impl_->daemon.Next(type, body, ms);
}
bool Daemon::Quiet(int ms) { return impl_->daemon.Quiet(ms); }
bool Daemon::Send(const std::string& body) { return impl_->daemon.Send(body); }
void Daemon::Drop() { impl_->daemon.Drop(); }
// Reachable to the end (a leak check sees no leak).
void* g_kept_until_exit = nullptr;

void Daemon::KeepUntilExit() {
  // release() gives up ownership without running the destructor, so the session is not closed by
  // this object's end. The global holds one pointer: a second call replaces the first.
  g_kept_until_exit = impl_.release();
  // The other methods dereference impl_ unchecked, so it must not stay null. They now act on a
  // fresh daemon, not the kept session.
  impl_.reset(new impl);
}

std::string InitBody(uint32_t type, uint32_t interval, uint32_t limit) {
  return gvktest::InitBody(type, interval, limit, nullptr);
}

std::string JoinBody(int32_t token, const std::string& group, int16_t instance,
                     const std::string& local, uint32_t default_vote, uint32_t merge,
                     uint16_t limit) {
  // Fields not assigned below keep the defaults of JoinParams.
  gvktest::JoinParams s;
  s.group = group;
  s.instance = instance;
  s.local = local;
  s.default_vote = default_vote;
  s.merge = merge;
  s.limit = limit;
  std::string body = gvktest::JoinBody(token, s);
  // Overwrites the ninth byte after encoding and leaves the length and the other bytes alone; the
  // body must have at least nine bytes.
  body[8] = 1;  // the wrapper's client version
  return body;
}

std::string Head(int32_t token, uint32_t seq, uint32_t count, uint32_t provider) {
  return gvktest::Head(token, seq, count, provider);
}
std::string U32(uint32_t v) { return gvktest::Bytes().u32(v); }
std::string U16(uint32_t v) { return gvktest::Bytes().u16(v); }
std::string TokenField(uint32_t seq, uint32_t count) { return gvktest::TokenField(seq, count); }
std::string PhaseField(uint16_t phases, uint16_t phase) {
  return gvktest::PhaseField(phases, phase);
}
std::string ProposerField(uint32_t provider) { return gvktest::ProposerField(provider); }
std::string ProvidersField(uint16_t id, const std::vector<uint32_t>& providers) {
  return gvktest::ProvidersField(id, providers);
}
std::string ValueField(uint16_t id, const std::string& value) {
  return gvktest::ValueField(id, value);
}
std::string ProtocolNote(uint32_t type, int32_t token, uint32_t protocol, uint32_t summary,
                         uint32_t present, const std::string& fields) {
  // The sixth argument is fixed at 0, so callers of this wrapper cannot vary it.
  return gvktest::ProtocolNote(type, token, protocol, summary, present, 0, fields);
}
std::string AnnouncementNote(int32_t token, uint32_t summary,
                             const std::vector<uint32_t>& providers) {
  return gvktest::AnnouncementNote(token, summary, providers);
}
std::string DelayedErrorNote(int32_t token, uint32_t kind, uint32_t code,
                             const std::string& request) {
  return gvktest::DelayedErrorNote(token, kind, code, request);
}

}  // namespace wygs_test
