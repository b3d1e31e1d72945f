// supp_rand_member: a client of group services for the randomized cluster
// run, steered through a command file that the test appends whole lines to.
// It joins or subscribes to one group, makes the proposals it is told to,
// votes in every n-phase notification as told, and prints one line per
// outcome with its view of the group (the current providers in order and
// the current state value), so that the test can compare the views of all
// clients.  It ends on "quit", when its own leave is approved (or, n-phase,
// reaches it) or when its daemon is lost.
//
//   supp_rand_member COMMAND_FILE
//
// Commands (one per line):
//   join GROUP INSTANCE 1|n NODE   join GROUP (one-phase or n-phase protocols)
//                             as provider (INSTANCE, NODE: this client's node)
//   sub GROUP                 subscribe to every change of GROUP
//   leave 1|n                 leave the group
//   state 1|n TEXT            propose TEXT as the state value
//   msg 1|n TEXT              send TEXT as a provider message
//   expel 1|n ID              propose that provider ID (hex) be expelled
//   vote approve|reject       the vote in later n-phase notifications
//   quit                      end at once
// Output lines:
//   init rc=R | join rc=R | sub rc=R | leave rc=R | state rc=R | msg rc=R |
//   expel rc=R
//   view providers=[ID ...] state="TEXT"      after each approved or rejected
//                                             notification of the provider
//   sview providers=[ID ...] state="TEXT" kind=K changing=[ID ...]
//                                             after each subscription notice
//   dissolved                                 the group dissolved: the
//                                             subscription has ended
//   gone                                      the own leave was approved, or
//                                             its n-phase notification came
//   lost rc=R                                 the daemon is gone
// Exit code: 0 after quit or the own leave, 2 for bad arguments, 3 when the
// daemon was lost, else the return code of gvk_init.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "gvk.h"

namespace {

int32_t token = -1;
int32_t vote_value = GVK_VOTE_APPROVE;
bool joined_self = false;  // the own join was approved
bool left_self = false;    // the own leave was approved
int32_t own_id = 0;
std::string providers = "[]";
std::string state;

std::string List(const gvk_provider_list_t* l) {
  std::string s = "[";
  for (uint32_t i = 0; l && i < l->gs_count && i < 512; i++) {
    char b[16];
    snprintf(b, sizeof b, "%s0x%08x", i ? " " : "",
             static_cast<unsigned>(l->gs_providers[i].gs_provider_id));
    s += b;
  }
  return s + "]";
}

bool Has(const gvk_provider_list_t* l, int32_t id) {
  for (uint32_t i = 0; l && i < l->gs_count && i < 512; i++)
    if (l->gs_providers[i].gs_provider_id == id) return true;
  return false;
}

// A state value as printable text (its bytes are the test's own words).
std::string Text(const gvk_state_value_t* v) {
  std::string s;
  for (int32_t i = 0; v && v->gs_state && i < v->gs_length && i < 256; i++)
    s += (v->gs_state[i] >= 32 && v->gs_state[i] < 127 && v->gs_state[i] != '"') ? v->gs_state[i]
                                                                                 : '.';
  return s;
}

void Print(const char* what) {
  printf("%s providers=%s state=\"%s\"\n", what, providers.c_str(), state.c_str());
  fflush(stdout);
}

// An n-phase leave of this provider ends it with the first phase's
// notification (the leaver takes no part in the vote); any other phase
// gets the vote.
void OnNPhase(const gvk_n_phase_notification_t* n) {
  const gvk_proposal_t* p = n->gs_proposal;
  if (n->gs_protocol_type == GVK_LEAVE && p && Has(p->gs_changing_providers, own_id)) {
    left_self = true;
    printf("gone\n");
    fflush(stdout);
    return;
  }
  gvk_vote(n->gs_provider_token, vote_value, nullptr, nullptr, 0);
}

// An outcome: the providers and the state value after it.
void OnOutcome(const gvk_approved_notification_t* n, bool approved) {
  const gvk_proposal_t* p = n->gs_proposal;
  if (!p) return;
  if (p->gs_current_providers) {
    const bool in = Has(p->gs_current_providers, own_id);
    if (approved && in) joined_self = true;
    if (approved && joined_self && !in) left_self = true;
    providers = List(p->gs_current_providers);
  }
  if (p->gs_current_state_value) state = Text(p->gs_current_state_value);
  if (left_self) {
    printf("gone\n");
    fflush(stdout);
    return;
  }
  Print("view");
}
void OnApproved(const gvk_approved_notification_t* n) { OnOutcome(n, true); }
void OnRejected(const gvk_rejected_notification_t* n) { OnOutcome(n, false); }
void OnAnnouncement(const gvk_announcement_notification_t*) {}

// A subscription notice: the providers from a notice of a membership
// change, the state value from one of a state change.
void OnSubscription(const gvk_subscription_notification_t* n) {
  const uint32_t kind = n->gs_subscription_kind;
  if (n->gs_current_providers && (kind & 0xE)) providers = List(n->gs_current_providers);
  if (n->gs_current_state_value && (kind & 0x1)) state = Text(n->gs_current_state_value);
  printf("sview providers=%s state=\"%s\" kind=0x%x changing=%s\n", providers.c_str(),
         state.c_str(), kind, List(n->gs_changing_providers).c_str());
  fflush(stdout);
  if (kind & GVK_GROUP_DISSOLVED) {
    printf("dissolved\n");
    fflush(stdout);
  }
}
void OnError(const gvk_delayed_error_notification_t* n) {
  printf("delayed-error request=%u code=%d\n", n->gs_protocol_type, n->gs_delayed_return_code);
  fflush(stdout);
}

bool Phases(const std::string& word, gvk_num_phases_t* phases) {
  if (word != "1" && word != "n") return false;
  *phases = word == "1" ? GVK_ONE_PHASE : GVK_N_PHASES;
  return true;
}

void Reply(const std::string& what, int rc) {
  printf("%s rc=%d\n", what.c_str(), rc);
  fflush(stdout);
}

// One command line; false on "quit".
bool Run(const std::string& line) {
  std::istringstream in(line);
  std::string verb, word;
  in >> verb >> word;
  std::string rest;
  std::getline(in, rest);
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  gvk_num_phases_t phases = GVK_ONE_PHASE;
  if (verb == "quit") return false;
  if (verb == "vote") {
    vote_value = word == "reject" ? GVK_VOTE_REJECT : GVK_VOTE_APPROVE;
  } else if (verb == "join" && token < 0) {
    std::istringstream r(rest);
    int instance = 0, node = 0;
    std::string p;
    r >> instance >> p >> node;
    if (instance < 1 || instance > 32767 || node < 1 || node > 2047 || !Phases(p, &phases))
      return Reply("join", 2), true;
    own_id = (node << 16) | instance;
    static std::string name;
    name = word;
    gvk_group_attributes_t a{1,
                             40,
                             2,
                             GVK_NO_BATCHING,
                             phases,
                             GVK_ONE_PHASE,
                             GVK_VOTE_APPROVE,
                             GVK_MERGE_DISSOLVE,
                             0,
                             0,
                             name.data(),
                             nullptr};
    static char local[] = "randmember";
    gvk_join_request_t j{&a,
                         static_cast<int16_t>(instance),
                         local,
                         OnNPhase,
                         OnApproved,
                         OnRejected,
                         OnAnnouncement,
                         nullptr};
    const int rc = gvk_join(&token, &j);
    Reply("join", rc);
    if (rc != 0) token = -1;
  } else if (verb == "sub" && token < 0) {
    static std::string name;
    name = word;
    gvk_subscribe_request_t s{static_cast<gvk_subscription_ctrl_t>(0xF), name.data(),
                              OnSubscription};
    const int rc = gvk_subscribe(&token, &s);
    Reply("sub", rc);
    if (rc != 0) token = -1;
  } else if (verb == "leave" && Phases(word, &phases)) {
    gvk_leave_request_t l{phases, 0, 0};
    Reply("leave", gvk_leave(token, &l));
  } else if (verb == "state" && Phases(word, &phases)) {
    gvk_state_change_request_t c{phases, 0, {static_cast<int32_t>(rest.size()), rest.data()}};
    Reply("state", gvk_change_state_value(token, &c));
  } else if (verb == "msg" && Phases(word, &phases)) {
    gvk_message_request_t m{phases, 0, {static_cast<int32_t>(rest.size()), rest.data()}};
    Reply("msg", gvk_send_message(token, &m));
  } else if (verb == "expel" && Phases(word, &phases)) {
    gvk_provider_t target{};
    target.gs_provider_id = static_cast<int32_t>(std::strtoul(rest.c_str(), nullptr, 16));
    gvk_expel_request_t e{phases, 0, {1, &target}, 0, nullptr};
    Reply("expel", gvk_expel(token, &e));
  } else {
    Reply("unknown", 2);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: supp_rand_member COMMAND_FILE\n");
    return 2;
  }
  const int commands = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (commands < 0) {
    perror(argv[1]);
    return 2;
  }
  int32_t descriptor = 0;
  gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
  const int rc = gvk_init(&descriptor, 0, &r, nullptr, nullptr, OnError, nullptr);
  Reply("init", rc);
  if (rc != 0) return rc;
  std::string pending;
  for (;;) {
    const int d = gvk_dispatch_timed(50);
    if (d != 0 && d != GVK_TIMED_OUT) {
      Reply("lost", d);
      return 3;
    }
    if (left_self) break;
    char buffer[4096];
    const ssize_t got = read(commands, buffer, sizeof buffer);
    if (got > 0) pending.append(buffer, static_cast<size_t>(got));
    if (pending.size() > 65536) pending.clear();  // no such lines from the test
    bool go_on = true;
    for (size_t end; go_on && (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      go_on = Run(line);
    }
    if (!go_on) break;
  }
  gvk_quit();
  return 0;
}
