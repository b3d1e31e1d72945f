// wyrssm_fakes.cpp: the doubles of wyrssm's unit tests.
#include "wyrssm_fakes.h"

#include <string.h>

#include <chrono>
#include <thread>

#include "wyrssm_rc.h"

namespace wyrssm_test {
namespace {

// Replaces the registry, the group-services client and the engine's calls with memory, so the
// library runs unchanged under test. The wyrssm_fakes constructor overrides the function table and
// points the wy_MS registry pointers at functions working on one shared hive. The client doubles
// log each call in one shared script and take their return codes from it, while events, replies
// and commands collect in vectors, each behind its own mutex. Since this state is static and
// outlives a fixture, the constructor clears the previous test's recordings, and the accessors
// hand out copies.
struct fake_key {
  std::wstring path;  // below the root, as given
};

fake_key g_root_key{L""};
std::mutex g_queue_lock;
std::vector<queued_event> g_queue;
std::mutex g_commands_lock;
std::mutex g_replies_lock;
std::vector<deferred_reply> g_replies;
std::vector<std::vector<std::string>> g_commands;

// Trailing backslashes are dropped, so "A\B\" under the root gives "A\B"; a null or empty sub
// gives the parent's own path, which opens the same key again.
std::wstring join(const fake_key* k, const wchar_t* sub) {
  std::wstring s = sub ? sub : L"";
  while (!s.empty() && s.back() == L'\\') s.pop_back();
  if (!k || k->path.empty()) return s;
  return s.empty() ? k->path : k->path + L"\\" + s;
}

// The handle holds only a path, not a pointer into the hive, so later calls look the key up
// afresh. Each successful open allocates one that close_key must free.
qdwin::LONG open_key(qdwin::HKEY parent, qdwin::LPCWSTR sub, qdwin::REGSAM, ::PHKEY out) {
  hive& h = the_hive();
  const std::wstring path = join(reinterpret_cast<fake_key*>(parent), sub);
  std::lock_guard<std::mutex> l(h.m);
  if (!h.keys.count(hive::lower(path))) return 2;
  *out = reinterpret_cast<qdwin::HKEY>(new fake_key{path});
  return 0;
}

qdwin::LONG close_key(qdwin::HKEY k) {
  fake_key* f = reinterpret_cast<fake_key*>(k);
  // The root handle is the address of a static object and must not be deleted.
  if (f != &g_root_key) delete f;
  return 0;
}

qdwin::LONG query_value(qdwin::HKEY k, qdwin::LPCWSTR name, qdwin::LPDWORD type, ::LPBYTE data,
                        qdwin::LPDWORD size) {
  hive& h = the_hive();
  std::lock_guard<std::mutex> l(h.m);
  auto key = h.keys.find(hive::lower(reinterpret_cast<fake_key*>(k)->path));
  if (key == h.keys.end()) return 2;
  auto v = key->second.find(hive::lower(name));
  if (v == key->second.end()) return 2;
  if (type) *type = v->second.type;
  // Without a size nothing is copied, even if data is given; the call only confirms the value and
  // reports its type.
  if (!size) return 0;
  // A short buffer gets no bytes, just the size needed: a 4-byte value read with *size 2 returns
  // 234 and sets *size to 4.
  if (*size < v->second.bytes.size()) {
    *size = static_cast<qdwin::DWORD>(v->second.bytes.size());
    return 234;
  }
  if (data) memcpy(data, v->second.bytes.data(), v->second.bytes.size());
  *size = static_cast<qdwin::DWORD>(v->second.bytes.size());
  return 0;
}

qdwin::DWORD set_value(qdwin::HKEY k, qdwin::LPCWSTR name, qdwin::DWORD type, const qdwin::BYTE* data,
                       qdwin::DWORD size) {
  hive& h = the_hive();
  std::lock_guard<std::mutex> l(h.m);
  auto key = h.keys.find(hive::lower(reinterpret_cast<fake_key*>(k)->path));
  if (key == h.keys.end()) return 2;
  value& v = key->second[hive::lower(name)];
  v.type = type;
  v.bytes.assign(data, data + size);
  // Counts only writes made through the registry pointer; a test's own hive.dword and hive.sz
  // calls leave it alone.
  ++h.writes;
  return 0;
}

qdwin::LONG enum_key(qdwin::HKEY k, qdwin::DWORD index, qdwin::LPWSTR name, qdwin::LPDWORD size,
                     ::PFILETIME) {
  hive& h = the_hive();
  std::lock_guard<std::mutex> l(h.m);
  const std::wstring base = hive::lower(reinterpret_cast<fake_key*>(k)->path);
  qdwin::DWORD i = 0;
  for (const auto& entry : h.names) {
    const std::wstring& p = entry.first;
    // Keeps paths strictly below base: for "a\b", "a\b\c" passes, while "a\bc" fails because its
    // character at index 3 is no backslash. The size test comes first and keeps that index in
    // range.
    if (p.size() <= base.size() + 1 || p.compare(0, base.size(), base) != 0 || p[base.size()] != L'\\')
      continue;
    if (p.find(L'\\', base.size() + 1) != std::wstring::npos) continue;
    // The index counts direct children only, in the map's lower-case order, so adding a key
    // between calls can shift later indexes.
    if (i++ != index) continue;
    const std::wstring leaf = entry.second.substr(base.size() + 1);
    // Sizes are in characters: "IF1" needs room for 4 with its terminator, yet success reports 3.
    if (*size < leaf.size() + 1) return 234;
    wcscpy(name, leaf.c_str());
    *size = static_cast<qdwin::DWORD>(leaf.size());
    return 0;
  }
  return 259;
}

int32_t gvk_init_fake(int32_t* d, int32_t, gvk_responsiveness_t*, const char*, gvk_responsiveness_cb_t,
                      gvk_delayed_error_cb_t, gvk_query_cb_t) {
  gvk_script& g = the_gvk();
  std::lock_guard<std::mutex> l(g.m);
  g.calls.push_back({"init", 0, ""});
  *d = 0;
  return g.init_rc;
}

int32_t gvk_join_fake(int32_t* token, const gvk_join_request_t* r) {
  gvk_script& g = the_gvk();
  std::lock_guard<std::mutex> l(g.m);
  g.calls.push_back({"join", 0, ""});
  g.last_join = *r;
  // Copied separately because last_join keeps just the pointers of the request, which are good
  // only as long as the caller's memory.
  g.last_attributes = *r->gs_group_attributes;
  *token = 7;
  return g.join_rc;
}

int32_t gvk_dispatch_fake(uint32_t) {
  gvk_script& g = the_gvk();
  ++g.dispatches;
  {
    std::lock_guard<std::mutex> l(g.m);
    if (!g.dispatch_rcs.empty()) {
      const int rc = g.dispatch_rcs.front();
      g.dispatch_rcs.pop_front();
      return rc;
    }
  }
  // Naps after the lock is released, so other threads can record calls meanwhile and a dispatch
  // loop with an empty script does not spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return GVK_TIMED_OUT;
}

// State changes and messages draw on the same queue of answers in order of submission; with three
// codes scripted, the fourth submission gets 0.
int submit_answer(const std::string& what, const std::string& text) {
  gvk_script& g = the_gvk();
  std::lock_guard<std::mutex> l(g.m);
  g.calls.push_back({what, 0, text});
  if (g.submit_rcs.empty()) return 0;
  const int rc = g.submit_rcs.front();
  g.submit_rcs.pop_front();
  return rc;
}

int32_t gvk_state_fake(int32_t, const gvk_state_change_request_t* r) {
  return submit_answer("state", r->gs_state_value.gs_state);
}

int32_t gvk_message_fake(int32_t, const gvk_message_request_t* r) {
  return submit_answer("message", r->gs_message.gs_message);
}

int32_t gvk_vote_fake(int32_t, int32_t v, const gvk_state_value_t*, const gvk_provider_message_t*, int32_t) {
  gvk_script& g = the_gvk();
  std::lock_guard<std::mutex> l(g.m);
  g.calls.push_back({"vote", v, ""});
  return g.vote_rc;
}

int queue_fake(const char* event, const char* machine, const char* data, int, int) {
  std::lock_guard<std::mutex> l(g_queue_lock);
  g_queue.push_back({event ? event : "", machine ? machine : "", data ? data : ""});
  return 0;
}

int reply_fake(SmActionContext*, int id, int rc, int err, const char* text) {
  std::lock_guard<std::mutex> l(g_replies_lock);
  g_replies.push_back({id, rc, err, text ? text : ""});
  return 0;
}

int run_fake(const std::vector<std::string>& argv) {
  std::lock_guard<std::mutex> l(g_commands_lock);
  g_commands.push_back(argv);
  return 0;
}

// Unwinds to the test instead of returning to the library; on a thread that does not catch it, the
// exception would terminate the test program.
void throw_exit(int status) { throw fatal_exit(status); }

}  // namespace

hive& the_hive() {
  static hive h;
  return h;
}

gvk_script& the_gvk() {
  static gvk_script g;
  return g;
}

std::vector<queued_event> queued() {
  std::lock_guard<std::mutex> l(g_queue_lock);
  return g_queue;
}

void clear_queued() {
  std::lock_guard<std::mutex> l(g_queue_lock);
  g_queue.clear();
}

std::vector<deferred_reply> replies() {
  std::lock_guard<std::mutex> l(g_replies_lock);
  return g_replies;
}

int queued_count(const std::string& event, const std::string& machine) {
  int n = 0;
  // Walks a snapshot, so the queue lock is not held while comparing.
  for (const queued_event& e : queued()) n += e.event == event && e.machine == machine;
  return n;
}

static wyrssm_os fake_os() {
  // Starts from the current table so that entries not replaced below keep their values.
  wyrssm_os os = wyrssm_os_current();
  os.gvk_init = gvk_init_fake;
  os.gvk_join = gvk_join_fake;
  os.gvk_dispatch_timed = gvk_dispatch_fake;
  os.gvk_change_state_value = gvk_state_fake;
  os.gvk_send_message = gvk_message_fake;
  os.gvk_vote = gvk_vote_fake;
  os.queue_event = queue_fake;
  os.run_command = run_fake;
  os.send_deferred_reply = reply_fake;
  os.exit_process = throw_exit;
  os.time_divisor = 1000;
  return os;
}

// os_ is initialised before the body, so the library calls below already run against the doubles.
wyrssm_fakes::wyrssm_fakes(int my_node) : os_(fake_os()) {
  {
    hive& h = the_hive();
    std::lock_guard<std::mutex> l(h.m);
    h.keys.clear();
    h.names.clear();
    h.writes = 0;
  }
  {
    gvk_script& g = the_gvk();
    std::lock_guard<std::mutex> l(g.m);
    g.calls.clear();
    g.init_rc = g.join_rc = g.vote_rc = 0;
    g.submit_rcs.clear();
    g.dispatch_rcs.clear();
    g.dispatches = 0;
  }
  clear_queued();
  {
    std::lock_guard<std::mutex> l(g_replies_lock);
    g_replies.clear();
  }
  {
    std::lock_guard<std::mutex> l(g_commands_lock);
    g_commands.clear();
  }
  wy_MSClusterRegOpenKey = open_key;
  wy_MSClusterRegCloseKey = close_key;
  wy_MSClusterRegQueryValue = query_value;
  wy_MSClusterRegSetValue = set_value;
  wy_MSClusterRegEnumKey = enum_key;
  wyrssm_g().ms_root = reinterpret_cast<qdwin::HKEY>(&g_root_key);
  wyrssm_g().my_node = my_node;
  wyrssm_gs_reset();
  wyrssm_gs_set_my_node(my_node);
  wyrssm_entry_table_clear();
  wyrssm_propose_init();
  while (wyrssm_rc_pending_count() > 0) wyrssm_rc_fail_pending();
  wyrssm_rc_forget_answered();
  // Cleared a second time because wyrssm_rc_fail_pending ran after the first clearing with
  // reply_fake installed; a reply sent there would otherwise show up in the new test.
  std::lock_guard<std::mutex> l(g_replies_lock);
  g_replies.clear();
}

// os_ is destroyed after this body, so the resets still see the doubles.
wyrssm_fakes::~wyrssm_fakes() {
  wyrssm_gs_reset();
  wyrssm_entry_table_clear();
  wy_MSClusterRegOpenKey = nullptr;
  wy_MSClusterRegCloseKey = nullptr;
  wy_MSClusterRegQueryValue = nullptr;
  wy_MSClusterRegSetValue = nullptr;
  wy_MSClusterRegEnumKey = nullptr;
  wyrssm_g() = wyrssm_handles();
}

std::vector<std::vector<std::string>> wyrssm_fakes::commands() {
  std::lock_guard<std::mutex> l(g_commands_lock);
  return g_commands;
}

}  // namespace wyrssm_test
