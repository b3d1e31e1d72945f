// gvkwatch: a small client of group services.  It sets up, joins (-j) or
// subscribes to (-s) a group, prints each notification decoded, one line
// each, votes in every n-phase notification as told (-v), and can send a
// query (-q detail) first.  A join is n-phase unless -p 1 makes it
// one-phase; -b lets the group batch joins, -l its failure leaves, and -d
// sets its default vote.  Once its join is approved it sends a provider
// message (-m text) and, once that is decided, proposes a new state value
// (-c text); proposals are one-phase unless -P n.  With -e id it expels
// the provider of that id (as printed, 0xNNNNIIII) once its join is
// approved, with deactivate phase 1 and the flag -f text, if any.  -D
// names the deactivate script the daemon runs when this client is
// expelled.  A subscription asks
// for every change unless -k gives its control bits.  With -r seconds it
// asks for ping checks every that many seconds, each to be answered within
// as many, and answers each one responsive.  It ends after -n
// notifications (default 10), after -t seconds without one (default 30), or
// when the daemon is lost; a query alone (-q without -j or -s) ends once
// its snapshot came, unless -n asks for more (exit 1 when none came).  When the node's daemon
// cannot be reached, it says which node it tried and what a client of a
// node needs set.
//
//   gvkwatch [-j group | -s group [-k bits]] [-i instance] [-p 1|n] [-b] [-l]
//            [-v approve|continue|reject] [-d approve|reject] [-q detail]
//            [-n count] [-t seconds] [-m text] [-c text] [-P 1|n] [-r seconds]
//            [-e id [-f flag]] [-D script]
//   gvkwatch --help
//
// Exit code: 0, 2 for bad arguments, 1 for a query alone without its
// snapshot, else the return code of the call that failed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gvk.h"

namespace {

int vote_value = GVK_VOTE_APPROVE;
const char* message_text = nullptr;
const char* state_text = nullptr;
int32_t expel_id = 0;
const char* expel_flag = nullptr;
gvk_num_phases_t proposal_phases = GVK_ONE_PHASE;

std::string list(const gvk_provider_list_t* l) {
  if (!l) return "-";
  std::string s = "[";
  for (uint32_t i = 0; i < l->gs_count && i < 64; i++) {
    char b[16];
    snprintf(b, sizeof b, "%s0x%08x", i ? " " : "",
             static_cast<unsigned>(l->gs_providers[i].gs_provider_id));
    s += b;
  }
  return s + "]";
}

std::string bytes(const char* p, int32_t n) {
  if (!p || n <= 0) return "\"\"";
  std::string s = "\"";
  for (int32_t i = 0; i < n && i < 64; i++) s += (p[i] >= 32 && p[i] < 127) ? p[i] : '.';
  return s + "\"";
}

void print_proposal(const char* what, int32_t token, uint32_t type, uint32_t summary,
                    const gvk_proposal_t* p) {
  printf("%s token=%d protocol=%u summary=0x%x phase=%u proposer=0x%08x current=%s changing=%s",
         what, token, type, summary, p->gs_phase_number,
         static_cast<unsigned>(p->gs_proposed_by.gs_provider_id),
         list(p->gs_current_providers).c_str(), list(p->gs_changing_providers).c_str());
  if (p->gs_proposed_state_value)
    printf(
        " state=%s",
        bytes(p->gs_proposed_state_value->gs_state, p->gs_proposed_state_value->gs_length).c_str());
  if (p->gs_current_state_value)
    printf(
        " current-state=%s",
        bytes(p->gs_current_state_value->gs_state, p->gs_current_state_value->gs_length).c_str());
  if (p->gs_provider_message)
    printf(" message=%s",
           bytes(p->gs_provider_message->gs_message, p->gs_provider_message->gs_length).c_str());
  printf("\n");
  fflush(stdout);
}

void on_n_phase(const gvk_n_phase_notification_t* n) {
  print_proposal("n-phase", n->gs_provider_token, n->gs_protocol_type, n->gs_summary_code,
                 n->gs_proposal);
  int rc = gvk_vote(n->gs_provider_token, vote_value, nullptr, nullptr, 0);
  printf("vote %d rc=%d\n", vote_value, rc);
  fflush(stdout);
}
// The next proposal once the last one (the join first) is decided: the
// message, then the state value.
void propose_next(int32_t token, uint32_t decided) {
  if (decided == GVK_JOIN && expel_id) {
    gvk_provider_t target;
    target.gs_provider_id = expel_id;
    gvk_expel_request_t e{proposal_phases, 0, {1, &target}, 1, const_cast<char*>(expel_flag)};
    printf("expel 0x%08x rc=%d\n", static_cast<unsigned>(expel_id), gvk_expel(token, &e));
    expel_id = 0;
  } else if (decided == GVK_JOIN && message_text) {
    gvk_message_request_t m{
        proposal_phases,
        0,
        {static_cast<int32_t>(strlen(message_text)), const_cast<char*>(message_text)}};
    printf("message rc=%d\n", gvk_send_message(token, &m));
  } else if ((decided == GVK_JOIN || decided == GVK_PROVIDER_MESSAGE) && state_text) {
    gvk_state_change_request_t c{
        proposal_phases,
        0,
        {static_cast<int32_t>(strlen(state_text)), const_cast<char*>(state_text)}};
    printf("state rc=%d\n", gvk_change_state_value(token, &c));
  }
  fflush(stdout);
}

void on_approved(const gvk_approved_notification_t* n) {
  print_proposal("approved", n->gs_provider_token, n->gs_protocol_type, n->gs_summary_code,
                 n->gs_proposal);
  propose_next(n->gs_provider_token, n->gs_protocol_type);
}
void on_rejected(const gvk_rejected_notification_t* n) {
  print_proposal("rejected", n->gs_provider_token, n->gs_protocol_type, n->gs_summary_code,
                 n->gs_proposal);
  propose_next(n->gs_provider_token, n->gs_protocol_type);
}
int32_t on_ping(const gvk_responsiveness_notification_t*) { return 1; }

void on_announcement(const gvk_announcement_notification_t* n) {
  printf("announcement token=%d summary=0x%x providers=%s\n", n->gs_provider_token,
         n->gs_summary_code, list(n->gs_affected_providers).c_str());
  fflush(stdout);
}
void on_subscription(const gvk_subscription_notification_t* n) {
  printf("subscription token=%d kind=0x%x current=%s changing=%s\n", n->gs_subscriber_token,
         n->gs_subscription_kind, list(n->gs_current_providers).c_str(),
         list(n->gs_changing_providers).c_str());
  fflush(stdout);
}
void on_error(const gvk_delayed_error_notification_t* n) {
  printf("delayed-error token=%d request=%u code=%d\n", n->gs_provider_token, n->gs_protocol_type,
         n->gs_delayed_return_code);
  fflush(stdout);
}
int queries_seen = 0;
void on_query(const gvk_query_notification_t* n) {
  printf("query detail=%u\n%s\n", n->gs_query_detail, n->gs_query_output);
  fflush(stdout);
  ++queries_seen;
}

// "1" or "n" as a phase count.
bool parse_phases(const char* word, gvk_num_phases_t* phases) {
  if (strcmp(word, "1") == 0)
    *phases = GVK_ONE_PHASE;
  else if (strcmp(word, "n") == 0)
    *phases = GVK_N_PHASES;
  else
    return false;
  return true;
}

const char kUsage[] =
    "usage: gvkwatch [-j group | -s group [-k bits]] [-i instance] [-p 1|n] [-b] [-l]\n"
    "                [-v approve|continue|reject] [-d approve|reject] [-q detail] [-n count]\n"
    "                [-t seconds] [-m text] [-c text] [-P 1|n] [-r seconds]\n"
    "                [-e id [-f flag]] [-D script]\n"
    "A client of the group services daemon of the node that QD_INSTANCE_DIR,\n"
    "QD_NODE_ADDRESS and QD_SERVICES_FILE name; prints each notification.\n"
    "  -q detail  a status query (1: the snapshot); alone it ends after the snapshot\n"
    "  -j group   joins the group as a provider (-p 1: one-phase join; -i instance)\n"
    "  -s group   subscribes to the group (-k the subscription's control bits)\n"
    "  -v vote    its vote in every n-phase notification (approve)\n"
    "  -m text    a provider message once joined; -c text a state change (-P n: n-phase)\n"
    "  -e id      expels the provider id (0xNNNNIIII) once joined, with flag -f\n"
    "  -D script  the deactivate script the daemon runs when this client is expelled\n"
    "  -r seconds ping checks at that interval; -b, -l batch joins, leaves\n"
    "  -n count   ends after that many notifications (10); -t seconds after that long\n"
    "             without one (30)\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

// Says why a client of this node cannot reach its daemon: the node it
// tried and what a client of a node needs set.
void explain_unreachable(int rc) {
  auto value = [](const char* name) {
    const char* v = getenv(name);
    return std::string(v && *v ? v : "unset");
  };
  const std::string dir = value("QD_INSTANCE_DIR");
  if (dir == "unset")
    fprintf(stderr,
            "gvkwatch: cannot reach a group services daemon (return code %d): QD_INSTANCE_DIR "
            "is not set\n",
            rc);
  else
    fprintf(stderr,
            "gvkwatch: cannot reach the group services daemon of the node in %s (return code "
            "%d)\n",
            dir.c_str(), rc);
  fprintf(stderr,
          "gvkwatch: a client of a node needs QD_INSTANCE_DIR (the node's instance directory), "
          "QD_NODE_ADDRESS (its address) and QD_SERVICES_FILE (its services file) set, and the "
          "node's daemon running; now QD_INSTANCE_DIR=%s QD_NODE_ADDRESS=%s "
          "QD_SERVICES_FILE=%s\n",
          dir.c_str(), value("QD_NODE_ADDRESS").c_str(), value("QD_SERVICES_FILE").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return 0;
    }
  const char* join = nullptr;
  const char* subscribe = nullptr;
  unsigned subscriptions = 0xF;
  int instance = 1, count = 10, seconds = 30, query = 0, ping = 0;
  gvk_num_phases_t phases = GVK_N_PHASES;
  gvk_batch_ctrl_t batch = GVK_NO_BATCHING;
  gvk_vote_value_t default_vote = GVK_VOTE_APPROVE;
  const char* deactivate_script = nullptr;
  bool count_given = false;
  for (int c; (c = getopt(argc, argv, "j:s:k:i:p:blv:d:q:n:t:m:c:P:r:e:f:D:")) != -1;) {
    switch (c) {
      case 'p':
        if (!parse_phases(optarg, &phases)) return usage();
        break;
      case 'P':
        if (!parse_phases(optarg, &proposal_phases)) return usage();
        break;
      case 'm': message_text = optarg; break;
      case 'e': expel_id = static_cast<int32_t>(strtoul(optarg, nullptr, 0)); break;
      case 'f': expel_flag = optarg; break;
      case 'D': deactivate_script = optarg; break;
      case 'c': state_text = optarg; break;
      case 'd':
        if (strcmp(optarg, "approve") == 0)
          default_vote = GVK_VOTE_APPROVE;
        else if (strcmp(optarg, "reject") == 0)
          default_vote = GVK_VOTE_REJECT;
        else
          return usage();
        break;
      case 'b': batch |= GVK_BATCH_JOINS; break;
      case 'l': batch |= GVK_BATCH_LEAVES; break;
      case 'j': join = optarg; break;
      case 's': subscribe = optarg; break;
      case 'k': subscriptions = static_cast<unsigned>(strtoul(optarg, nullptr, 0)); break;
      case 'i': instance = atoi(optarg); break;
      case 'r': ping = atoi(optarg); break;
      case 'q': query = atoi(optarg); break;
      case 'n':
        count = atoi(optarg);
        count_given = true;
        break;
      case 't': seconds = atoi(optarg); break;
      case 'v':
        if (strcmp(optarg, "approve") == 0)
          vote_value = GVK_VOTE_APPROVE;
        else if (strcmp(optarg, "continue") == 0)
          vote_value = GVK_VOTE_CONTINUE;
        else if (strcmp(optarg, "reject") == 0)
          vote_value = GVK_VOTE_REJECT;
        else
          return usage();
        break;
      default: return usage();
    }
  }
  if ((join && subscribe) || count < 1 || seconds < 1 || ping < 0 || ping > 3600) return usage();
  gvk_responsiveness_t r{GVK_NO_RESPONSIVENESS, 0, 0, nullptr, 0};
  if (ping > 0) {
    r.gs_responsiveness_type = GVK_PING_RESPONSIVENESS;
    r.gs_responsiveness_interval = static_cast<uint32_t>(ping);
    r.gs_responsiveness_response_time_limit = static_cast<gvk_time_limit_t>(ping);
  }
  int32_t descriptor;
  int rc = gvk_init(&descriptor, 0, &r, deactivate_script, ping > 0 ? on_ping : nullptr, on_error,
                    on_query);
  printf("init rc=%d\n", rc);
  fflush(stdout);
  if (rc != 0) {
    explain_unreachable(rc);
    return rc;
  }
  int32_t token = -1;
  if (join) {
    gvk_group_attributes_t a{1,
                             40,
                             2,
                             batch,
                             phases,
                             GVK_ONE_PHASE,
                             default_vote,
                             GVK_MERGE_DISSOLVE,
                             0,
                             0,
                             const_cast<char*>(join),
                             nullptr};
    gvk_join_request_t j{&a,
                         static_cast<int16_t>(instance),
                         const_cast<char*>("gvkwatch"),
                         on_n_phase,
                         on_approved,
                         on_rejected,
                         on_announcement,
                         nullptr};
    rc = gvk_join(&token, &j);
    printf("join %s rc=%d token=%d\n", join, rc, token);
  } else if (subscribe) {
    gvk_subscribe_request_t s{static_cast<gvk_subscription_ctrl_t>(subscriptions),
                              const_cast<char*>(subscribe), on_subscription};
    rc = gvk_subscribe(&token, &s);
    printf("subscribe %s rc=%d token=%d\n", subscribe, rc, token);
  }
  fflush(stdout);
  if (rc == 0 && query) {
    rc = gvk_query(static_cast<uint32_t>(query), 1, 0x7F);
    printf("query rc=%d\n", rc);
    fflush(stdout);
  }
  // A query alone is done with its snapshot.
  const bool query_only = query && !join && !subscribe && !count_given;
  for (int seen = 0, idle = 0;
       rc == 0 && seen < count && idle < seconds && !(query_only && queries_seen > 0);) {
    int d = gvk_dispatch_timed(1000);
    if (d == GVK_TIMED_OUT) {
      idle++;
      continue;
    }
    idle = 0;
    seen++;
    if (d != 0) printf("dispatch rc=%d\n", d);
    fflush(stdout);
    if (d == GVK_READ_FAILED) return d;
  }
  gvk_quit();
  if (rc == 0 && query_only && queries_seen == 0) {
    fprintf(stderr, "gvkwatch: no snapshot came within %d s of the query\n", seconds);
    return 1;
  }
  return rc;
}
