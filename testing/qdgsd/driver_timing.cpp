// The test driver's timings of broadcast runs and recoveries (see
// driver_timing.h).
#include "driver_timing.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "PBContainer.h"
#include "driver_groups.h"
#include "pbs_prm_os.h"

namespace driver_timing {
namespace {

// Times broadcasts from first send to delivery, and a group's recovery after a death. Stream
// starts a fresh Run for a group and queues the broadcasts; MarkPayload puts the mark and run
// number into them, the wrapped send calls write the send time into each marked datagram, and
// Delivered reads it back on the receiving side. StreamStat turns the collected figures into a
// reply. For recoveries, Recovery with reset creates the entry that Death and then Upcall fill in.
// The shared state is two unlocked maps keyed by group name, and sends are stamped only after
// Install.
constexpr uint32_t kMark = 0x53424451;  // "QDBS"
constexpr int kMarkAt = 16;             // after the driver's 8 bytes and 8 kept free
constexpr int kRunAt = 20;
// The eight-byte send time ends at 24 + 8 = 32, which is kMinTimedPayload, so the size checks
// against that constant cover the whole field.
constexpr int kSentAt = 24;

long long NowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// One group's newest run, as this node sent or received it.
struct Run {
  uint32_t run = 0;
  // While set, Delivered ignores deliveries of other runs instead of resetting to them, so that
  // only Stream replaces a run this node sends.
  bool marking = false;  // this node's "stream" marks the payloads
  // Sender: the first multicast of each message number.
  std::unordered_map<uint32_t, long long> firstSent;
  long long firstSentNs = 0;
  // Receiver.
  long delivered = 0;
  long outOfOrder = 0;
  // -1 until something is delivered, so the first number seen is not counted as out of order,
  // whatever it is.
  long long next = -1;  // the number expected next
  long long first = 0, last = 0;
  std::vector<long long> latency;

  void Reset(uint32_t r) {
    *this = Run();
    run = r;
  }
};

struct Recovered {
  long long death = 0, recovered = 0;
  bool gl = false;
};

// Stream holds a reference to an element while it calls Bcast; insertions into a std::map leave
// such references valid.
std::map<std::string, Run> gRuns;
std::map<std::string, Recovered> gRecoveries;
pbs_prm_os_calls gReal{};
// Stamped returns a pointer into this buffer, so its result holds only until the next stamped
// datagram.
std::vector<char> gCopy;

uint32_t Get32(const char* p) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A marked broadcast's payload in a datagram, or null.
const char* MarkedPayload(const char* data, int length) {
  // Has to come before the reads below, which go past the header up to the mark.
  if (length < kPBHeaderLength + kMinTimedPayload) return nullptr;
  PBMessageHeader h;
  std::memcpy(&h, data, sizeof h);
  const char* p = data + kPBHeaderLength;
  if (h.messageType != kPB_SUPP_BCAST || Get32(p + kMarkAt) != kMark) return nullptr;
  return p;
}

// The datagram with the message's first send time, or data as it is.
const char* Stamped(const char* data, int length) {
  const char* p = MarkedPayload(data, length);
  if (p == nullptr) return data;
  const uint32_t run = Get32(p + kRunAt);
  Run* r = nullptr;
  for (auto& [name, candidate] : gRuns)
    if (candidate.marking && candidate.run == run) r = &candidate;
  if (r == nullptr) return data;
  // try_emplace keeps the time already stored: a message first sent at 1000 and resent at 5000
  // carries 1000 both times, so its latency includes the time lost to the resend.
  auto [at, added] = r->firstSent.try_emplace(Get32(p), NowNs());
  if (added && r->firstSentNs == 0) r->firstSentNs = at->second;
  // The stamp goes into a copy, as the caller's datagram is const.
  gCopy.assign(data, data + length);
  std::memcpy(gCopy.data() + kPBHeaderLength + kSentAt, &at->second, sizeof at->second);
  return gCopy.data();
}

int SendTo(int node, const char* data, int length, int handle, unsigned long options) {
  return gReal.sendTo(node, Stamped(data, length), length, handle, options);
}

int McastTo(const int* nodes, int count, const char* data, int length, int handle,
            unsigned long options) {
  return gReal.mcastTo(nodes, count, Stamped(data, length), length, handle, options);
}

// Needs ascending input. The index is cut down to a whole number: with 10 samples, q = 0.5 gives
// 4.5 and so element 4, and q = 0.99 gives 8.91 and so element 8, not the largest.
long long Quantile(const std::vector<long long>& sorted, double q) {
  return sorted.empty() ? 0
                        : sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

// Call it once: a second call would save the wrappers as the real calls, and SendTo would then
// call itself without end.
void Install() {
  gReal = pbs_prm_os();
  pbs_prm_os().sendTo = SendTo;
  pbs_prm_os().mcastTo = McastTo;
}

void MarkPayload(const std::string& name, uint8_t* payload, int size) {
  auto it = gRuns.find(name);
  if (it == gRuns.end() || !it->second.marking || size < kMinTimedPayload) return;
  std::memcpy(payload + kMarkAt, &kMark, sizeof kMark);
  std::memcpy(payload + kRunAt, &it->second.run, sizeof it->second.run);
  // Zero stands for "not stamped"; Delivered takes no latency from such a payload.
  std::memset(payload + kSentAt, 0, sizeof(long long));
}

void Delivered(const std::string& name, const uint8_t* payload, int size) {
  if (size < kMinTimedPayload || Get32(reinterpret_cast<const char*>(payload) + kMarkAt) != kMark)
    return;
  const long long now = NowNs();
  const uint32_t run = Get32(reinterpret_cast<const char*>(payload) + kRunAt);
  Run& r = gRuns[name];
  // A node that only receives follows whichever run number arrives, dropping the figures of the
  // run before.
  if (r.run != run && !r.marking) r.Reset(run);
  if (r.run != run) return;
  const uint32_t number = Get32(reinterpret_cast<const char*>(payload));
  long long sent = 0;
  std::memcpy(&sent, payload + kSentAt, sizeof sent);
  // Each break in the sequence counts, not each late message: 0, 1, 3, 2 gives two, since 3 comes
  // where 2 was expected and 2 where 4 was.
  if (r.next >= 0 && number != r.next) ++r.outOfOrder;
  r.next = static_cast<long long>(number) + 1;
  if (r.delivered++ == 0) r.first = now;
  r.last = now;
  // A message without a usable send time still counts as delivered, so there may be fewer
  // latencies than deliveries.
  if (sent > 0 && now >= sent) r.latency.push_back(now - sent);
}

void Upcall(const std::string& name, const char* what) {
  auto it = gRecoveries.find(name);
  if (it == gRecoveries.end() || it->second.death == 0) return;
  // The new leader's MGRecovered runs its delete protocol (the old
  // leader's MetaGroupDeleteDone) before it ends with WeAreGroupLeader.
  const bool gl = std::strcmp(what, "WeAreGroupLeader") == 0;
  if (!gl && std::strcmp(what, "MetaGroupDeleteDone") != 0) return;
  // Only the first of the two upcalls sets the time; a later WeAreGroupLeader still sets gl.
  if (it->second.recovered == 0) it->second.recovered = NowNs();
  if (gl) it->second.gl = true;
}

void Death() {
  const long long now = NowNs();
  // Only groups that had a reset have an entry here, and a second death leaves the first time in
  // place.
  for (auto& [name, r] : gRecoveries)
    if (r.death == 0) r.death = now;
}

// stream NAME RUN FLAG COUNT SIZE
std::string Stream(const std::vector<std::string>& a) {
  long run = 0, size = 0;
  // Run numbers start at 1 because 0 is what a Run holds before any run.
  if (!driver_groups::ToLong(a[2], 1, 0x7FFFFFFF, &run) ||
      !driver_groups::ToLong(a[5], kMinTimedPayload, 10224, &size))
    return "error bad numbers";
  Run& r = gRuns[a[1]];
  // The old run is moved aside and the new one set up before Bcast, so a payload marked during
  // that call already finds the new run number.
  Run before = std::move(r);
  r.Reset(static_cast<uint32_t>(run));
  r.marking = true;
  std::string reply = driver_groups::Bcast({"bcast", a[1], a[4], a[3], a[5]});
  // A refused run leaves the one before as it was (its broadcasts may
  // still be going out).
  if (reply.rfind("ok", 0) != 0) r = std::move(before);
  return reply;
}

namespace {

// The leader's waits between the first sends of consecutive messages.
struct Waits {
  long count = 0;
  long long total = 0;
};

Waits SendWaits(const std::unordered_map<uint32_t, long long>& firstSent) {
  // The hash map has no order, so the times are sorted by message number first. Sends at 10, 50
  // and 200 ms have gaps of 40 and 150 ms; only the second reaches kWaitNs, giving count 1 and
  // total 150000000.
  std::map<uint32_t, long long> byNumber(firstSent.begin(), firstSent.end());
  Waits w;
  long long before = -1;
  for (const auto& [number, sent] : byNumber) {
    if (before >= 0 && sent - before >= kWaitNs) {
      ++w.count;
      w.total += sent - before;
    }
    before = sent;
  }
  return w;
}

}  // namespace

// streamstat NAME RUN
std::string StreamStat(const std::vector<std::string>& a) {
  long run = 0;
  if (!driver_groups::ToLong(a[2], 0, 0x7FFFFFFF, &run)) return "error bad run";
  Run seen;
  // Works on a copy, so sorting the latencies leaves the live run alone. An unknown group or
  // another run number leaves the zeros of a new Run.
  if (auto it = gRuns.find(a[1]); it != gRuns.end() && it->second.run == run) seen = it->second;
  std::sort(seen.latency.begin(), seen.latency.end());
  std::ostringstream o;
  o << "ok run=" << run << " sent=" << seen.firstSent.size() << " first_sent=" << seen.firstSentNs
    << " delivered=" << seen.delivered << " first=" << seen.first << " last=" << seen.last
    << " p50=" << Quantile(seen.latency, 0.5) << " p90=" << Quantile(seen.latency, 0.9)
    << " p99=" << Quantile(seen.latency, 0.99)
    << " max=" << (seen.latency.empty() ? 0 : seen.latency.back())
    << " out_of_order=" << seen.outOfOrder;
  const Waits waits = SendWaits(seen.firstSent);
  o << " waits=" << waits.count << " waited=" << waits.total;
  return o.str();
}

// recovery NAME [reset]
std::string Recovery(const std::vector<std::string>& a) {
  if (a.size() > 2) {
    if (a[2] != "reset") return "error usage: recovery NAME [reset]";
    gRecoveries[a[1]] = Recovered{};
    return "ok";
  }
  Recovered r;
  // Looked up with find so that a mere query does not create an entry, which would make Death
  // start recording for that group.
  if (auto it = gRecoveries.find(a[1]); it != gRecoveries.end()) r = it->second;
  std::ostringstream o;
  o << "ok death=" << r.death << " recovered=" << r.recovered << " gl=" << (r.gl ? 1 : 0);
  return o.str();
}

}  // namespace driver_timing
