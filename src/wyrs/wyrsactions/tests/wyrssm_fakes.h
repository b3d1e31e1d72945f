// wyrssm_fakes.h: the test doubles of wyrssm's unit tests -- a local
// cluster hive in memory behind the wy_MS registry pointers, a
// group-services client that records what it is asked and answers from a
// script, an engine queue that records events, and a fatal exit that
// throws -- installed together for a scope by wyrssm_fakes.
#pragma once

#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "wyrssm_binding.h"
#include "wyrssm_entry.h"
#include "wyrssm_gs.h"
#include "wyrssm_names.h"
#include "wyrssm_os.h"
#include "wyrssm_propose.h"

namespace wyrssm_test {

// The fatal exit of the library, as an exception.
struct fatal_exit : std::runtime_error {
  int status;
  explicit fatal_exit(int s) : std::runtime_error("fatal exit"), status(s) {}
};

struct value {
  qdwin::DWORD type = 0;
  std::vector<unsigned char> bytes;
};

// The local hive: keys by lower-case path below the root ("" the root).
struct hive {
  std::mutex m;
  std::map<std::wstring, std::map<std::wstring, value>> keys;
  std::map<std::wstring, std::wstring> names;  // lower-case path -> as created
  int writes = 0;

  static std::wstring lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(static_cast<wint_t>(c)));
    while (!s.empty() && s.back() == L'\\') s.pop_back();
    return s;
  }
  void key(const std::wstring& path) {
    std::lock_guard<std::mutex> l(m);
    std::wstring p;
    size_t from = 0;
    const std::wstring t = path.back() == L'\\' ? path.substr(0, path.size() - 1) : path;
    for (;;) {
      const size_t at = t.find(L'\\', from);
      p = t.substr(0, at);
      keys[lower(p)];
      names[lower(p)] = p;
      if (at == std::wstring::npos) break;
      from = at + 1;
    }
  }
  void dword(const std::wstring& path, const std::wstring& name, uint32_t v) {
    key(path);
    std::lock_guard<std::mutex> l(m);
    value& x = keys[lower(path)][lower(name)];
    x.type = 4;
    x.bytes.assign(reinterpret_cast<unsigned char*>(&v), reinterpret_cast<unsigned char*>(&v) + 4);
  }
  void sz(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    key(path);
    std::lock_guard<std::mutex> l(m);
    value& x = keys[lower(path)][lower(name)];
    x.type = 1;
    const unsigned char* b = reinterpret_cast<const unsigned char*>(text.c_str());
    x.bytes.assign(b, b + (text.size() + 1) * sizeof(wchar_t));
  }
  // The DWORD at path/name, -1 when there is none.
  long get_dword(const std::wstring& path, const std::wstring& name) {
    std::lock_guard<std::mutex> l(m);
    auto k = keys.find(lower(path));
    if (k == keys.end()) return -1;
    auto v = k->second.find(lower(name));
    if (v == k->second.end() || v->second.bytes.size() != 4) return -1;
    uint32_t d;
    memcpy(&d, v->second.bytes.data(), 4);
    return d;
  }
  std::wstring get_sz(const std::wstring& path, const std::wstring& name) {
    std::lock_guard<std::mutex> l(m);
    auto k = keys.find(lower(path));
    if (k == keys.end()) return L"?";
    auto v = k->second.find(lower(name));
    if (v == k->second.end()) return L"?";
    return std::wstring(reinterpret_cast<const wchar_t*>(v->second.bytes.data()));
  }
};

hive& the_hive();

// One gvk call as the fake client saw it.
struct gvk_call {
  std::string what;  // "init", "join", "vote", "state", "message"
  int value = 0;     // vote value
  std::string text;  // state value or message
};

struct gvk_script {
  std::mutex m;
  std::vector<gvk_call> calls;
  int init_rc = 0;
  int join_rc = 0;
  std::deque<int> submit_rcs;  // answers of the next submissions (then 0)
  int vote_rc = 0;
  std::deque<int> dispatch_rcs;  // answers of gvk_dispatch_timed (then 34, after a short nap)
  gvk_join_request_t last_join{};
  gvk_group_attributes_t last_attributes{};
  std::atomic<int> dispatches{0};
  int count(const std::string& what) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (const gvk_call& c : calls) n += c.what == what;
    return n;
  }
  std::vector<gvk_call> of(const std::string& what) {
    std::lock_guard<std::mutex> l(m);
    std::vector<gvk_call> out;
    for (const gvk_call& c : calls)
      if (c.what == what) out.push_back(c);
    return out;
  }
};

gvk_script& the_gvk();

struct queued_event {
  std::string event, machine, data;
};
std::vector<queued_event> queued();
void clear_queued();

// One deferred reply as the engine was asked to send it.
struct deferred_reply {
  int handle = 0, rc = 0, last_error = 0;
  std::string text;
};
std::vector<deferred_reply> replies();
int queued_count(const std::string& event, const std::string& machine);

// Installs every double (the hive as this node's MSCS root, the gvk
// client, the queue, the deferred replies, the exit, run_command recording, divisor 1000) and
// clears the library's tables; restores the product's on destruction.
class wyrssm_fakes {
 public:
  explicit wyrssm_fakes(int my_node = 1);
  ~wyrssm_fakes();
  std::vector<std::vector<std::string>> commands();

 private:
  wyrssm_os_override os_;
};

// A provider list of node numbers (instance = node).
struct providers {
  std::vector<gvk_provider_t> list;
  gvk_provider_list_t rec{};
  explicit providers(std::initializer_list<int> nodes) {
    for (int n : nodes) {
      gvk_provider_t p{};
      p.gs_instance_number = static_cast<int16_t>(n);
      p.gs_node_number = static_cast<int16_t>(n);
      list.push_back(p);
    }
    rec.gs_count = static_cast<uint32_t>(list.size());
    rec.gs_providers = list.data();
  }
  providers(const providers&) = delete;
};

// A notification of a protocol with its proposal.
struct protocol {
  providers current, changing;
  std::string proposed_text, current_text;
  gvk_state_value_t proposed{}, cur{};
  gvk_provider_message_t message{};
  gvk_proposal_t proposal{};
  gvk_n_phase_notification_t n_phase{};
  gvk_approved_notification_t approved{};

  protocol(gvk_request_t type, std::initializer_list<int> cur_nodes, std::initializer_list<int> chg_nodes,
           const std::string& text = "", int phase = 1, int proposer = 0)
      : current(cur_nodes), changing(chg_nodes), proposed_text(text), current_text(text) {
    proposed.gs_length = static_cast<int32_t>(proposed_text.size() + 1);
    proposed.gs_state = proposed_text.data();
    cur.gs_length = static_cast<int32_t>(current_text.size() + 1);
    cur.gs_state = current_text.data();
    message.gs_length = static_cast<int32_t>(proposed_text.size() + 1);
    message.gs_message = proposed_text.data();
    proposal.gs_phase_number = static_cast<uint16_t>(phase);
    proposal.gs_proposed_by.gs_node_number = static_cast<int16_t>(proposer);
    proposal.gs_current_providers = &current.rec;
    proposal.gs_changing_providers = &changing.rec;
    proposal.gs_proposed_state_value = &proposed;
    proposal.gs_current_state_value = &cur;
    proposal.gs_provider_message = &message;
    n_phase.gs_notification_type = 3;
    n_phase.gs_protocol_type = type;
    n_phase.gs_proposal = &proposal;
    approved.gs_notification_type = 4;
    approved.gs_protocol_type = type;
    approved.gs_proposal = &proposal;
  }
};

}  // namespace wyrssm_test

// Waits up to 5 s for a condition (every 2 ms).
template <class F>
bool qdtest_wait(F f) {
  for (int i = 0; i < 2500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}
