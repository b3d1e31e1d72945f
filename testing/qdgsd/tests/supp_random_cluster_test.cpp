// A seeded randomized run on a real domain of 3 to 5 daemons with 10% loss
// on the data path: rounds of joins, leaves, state changes, provider
// messages, expels and subscriptions of supp_rand_member clients, with
// kill -9 of a random client or daemon in the middle of them and partitions
// of random node sets healed within the round.  After every round each
// surviving member's view of its group (providers in order and state value)
// is the same, the members' daemons know the group by one id, each
// subscriber's providers are the members', no protocol is left (a bounded
// wait), every daemon names the same one name server and each node's
// clients are its daemon's supplicants.  At the end every client quits and
// each daemon keeps only its groups' own objects.
//
// QD_RANDOM_SEED sets the seed ("clock" takes one from the clock; unset, the
// suite's fixed seed 1000), printed; QD_RANDOM_ROUNDS the number of rounds
// (default 50, the suite's run; longer runs set it); QD_RANDOM_VERBOSE
// prints each round's timings and views; QD_PBS_TIMER_DIVISOR (default 10)
// divides the daemons' broadcast retry and sync timers.  A failing round
// prints the seed and the round, so that the run can be repeated.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "supp_cluster_support.h"

namespace {

using supp_cluster::Command;
using supp_cluster::kEvent;
using supp_cluster::kSettle;
using supp_cluster::Lines;

long Ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

unsigned Seed() {
  static const unsigned seed = [] {
    const char* s = std::getenv("QD_RANDOM_SEED");
    if (!s || !*s) return 1000u;
    if (std::string(s) != "clock") return static_cast<unsigned>(std::strtoul(s, nullptr, 0));
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count() %
                                 1000000007);
  }();
  return seed;
}

int Rounds() {
  const char* s = std::getenv("QD_RANDOM_ROUNDS");
  const long n = s && *s ? std::strtol(s, nullptr, 10) : 50;
  return n < 1 ? 1 : static_cast<int>(std::min(n, 100000L));
}

struct RandomDomain {
  static gsd_cluster::options Options() {
    // The daemons' broadcast service recovers a lost broadcast after 3 s of
    // quiet instead of 30 (its other retry timers a tenth too), so that a
    // round rarely waits half a minute; QD_PBS_TIMER_DIVISOR=1 runs the
    // product's timing.
    setenv("QD_PBS_TIMER_DIVISOR", "10", 0);
    gsd_cluster::options o = supp_cluster::Daemons(3 + static_cast<int>(Seed() % 3));
    o.directory = "";
    return o;
  }
};

// The groups of the run: the first two take votes, the third does not.
struct GroupKind {
  const char* name;
  const char* phases;
};
// The randomized run uses the first three; the others serve one case each,
// so that the case meets its group new (a daemon keeps a group's meta-group a
// while after its last local member went).
constexpr GroupKind kGroups[] = {{"rg1", "n"}, {"rg2", "n"}, {"rg3", "1"},
                                 {"rg4", "n"}, {"rg5", "n"}, {"rg6", "n"}};

// One supp_rand_member process.
struct Client {
  int node = 0;
  pid_t pid = -1;
  int group = 0;
  bool subscriber = false;
  int instance = 0;
  std::string commands, out;
  bool alive = true;
  int status = -1;
  std::string Id() const { return supp_cluster::IdOf(instance, node); }
  std::string Out() const { return qdtest::read_file(out); }
};

class RandomRun : public supp_cluster::DomainCluster<RandomDomain> {
 protected:
  void SetUp() override {
    DomainCluster::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::cout << "random run seed " << Seed() << " on " << C().size() << " nodes" << std::endl;
    gsd_link_fault lossy;
    lossy.drop = 10;
    ASSERT_TRUE(C().set_link(-1, -1, lossy));
    for (int n = 1; n <= C().size(); ++n) C().set_restart(n, false);
  }
  void TearDown() override {
    for (Client& c : clients_)
      if (c.alive && c.pid > 0) kill(c.pid, SIGKILL);
    for (Client& c : clients_)
      if (c.alive && c.pid > 0) qdtest::wait_child(c.pid, kEvent);
    DomainCluster::TearDown();
  }

  // Appends one command line to a client's file.
  static void Tell(const Client& c, const std::string& line) {
    const int fd = open(c.commands.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!write(fd, text.data(), text.size());
    close(fd);
  }

  // Notes clients that have ended.
  void Reap() {
    for (Client& c : clients_) {
      if (!c.alive) continue;
      int status = 0;
      if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
        c.alive = false;
        c.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
  }

  bool Running(int n) const { return C().daemon_pid(n) > 0 && !down_.count(n); }

  // A new client of node n, once its init is through; its index or -1.
  int Start(int n, int group, bool subscriber) {
    Client c;
    c.node = n;
    c.group = group;
    c.subscriber = subscriber;
    c.instance = ++instances_;
    const std::string base = C().log_dir(n) + "/rand." + std::to_string(c.instance);
    c.commands = base + ".cmd";
    c.out = base + ".out";
    const int fd = open(c.commands.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    close(fd);
    c.pid = C().start_client(n, qdtest::test_bin("supp_rand_member"), {c.commands}, c.out);
    if (c.pid <= 0) return -1;
    clients_.push_back(c);
    Client& k = clients_.back();
    const bool up =
        qdtest::wait_until([&] { return k.Out().find("init rc=") != std::string::npos; }, kEvent);
    if (!up || k.Out().find("init rc=0\n") == std::string::npos) {
      std::cout << "client " << k.Id() << " did not start: " << k.Out() << std::endl;
      kill(k.pid, SIGKILL);
      qdtest::wait_child(k.pid, kEvent);
      k.alive = false;
      return -1;
    }
    const GroupKind& g = kGroups[group];
    Tell(k, subscriber ? std::string("sub ") + g.name
                       : std::string("join ") + g.name + " " + std::to_string(k.instance) + " " +
                             g.phases + " " + std::to_string(n));
    return static_cast<int>(clients_.size()) - 1;
  }

  // A member's state: joined (its own id in an approved view), gone (its
  // leave approved), or neither yet.
  static bool Joined(const Client& c, const std::string& out) {
    for (const std::string& line : Lines(out, "view "))
      if (line.find(c.Id()) != std::string::npos) return true;
    return false;
  }
  static std::string LastView(const std::string& out, const char* prefix) {
    const std::vector<std::string> lines = Lines(out, prefix);
    return lines.empty() ? "" : lines.back().substr(std::string(prefix).size());
  }
  static std::string ProvidersOf(const std::string& view) {
    const size_t open = view.find('['), close = view.find(']');
    return open == std::string::npos || close == std::string::npos
               ? ""
               : view.substr(open + 1, close - open - 1);
  }

  // The word after key in a "group" command's reply, "" when none.
  static std::string Word(const std::string& reply, const std::string& key) {
    const size_t at = reply.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return reply.substr(from, reply.find(' ', from) - from);
  }

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  void Pause(int max_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Pick(max_ms))); }

  // A random running node, 0 when none runs.
  int AnyNode() {
    std::vector<int> up;
    for (int n = 1; n <= C().size(); ++n)
      if (Running(n)) up.push_back(n);
    return up.empty() ? 0 : up[static_cast<size_t>(Pick(static_cast<int>(up.size())))];
  }
  // A random live member (joined and not gone), -1 when none.
  int AnyMember() {
    std::vector<int> members;
    for (size_t i = 0; i < clients_.size(); ++i) {
      const Client& c = clients_[i];
      if (!c.alive || c.subscriber) continue;
      const std::string out = c.Out();
      if (Joined(c, out) && out.find("gone\n") == std::string::npos)
        members.push_back(static_cast<int>(i));
    }
    return members.empty() ? -1
                           : members[static_cast<size_t>(Pick(static_cast<int>(members.size())))];
  }
  int AnyLiveClient() {
    std::vector<int> live;
    for (size_t i = 0; i < clients_.size(); ++i)
      if (clients_[i].alive) live.push_back(static_cast<int>(i));
    return live.empty() ? -1 : live[static_cast<size_t>(Pick(static_cast<int>(live.size())))];
  }

  // kill -9 of node n's daemon with its beats, so that the others see the
  // node go; it comes back at the end of the round.
  void KillDaemon(int n) {
    note("kill -9 of daemon " + std::to_string(n));
    C().stop_beats(n);
    C().kill_daemon(n);
    down_.insert(n);
  }

  // The domain cut into a random node set and the rest, for a while.
  void Partition() {
    std::vector<int> a, b;
    for (int n = 1; n <= C().size(); ++n) (Chance(50) ? a : b).push_back(n);
    if (a.empty() || b.empty()) return;
    std::ostringstream what;
    for (int n : a) what << n << ' ';
    note("partition " + what.str() + "from the rest");
    C().partition({a, b});
    Pause(2500);
    C().heal();
  }

  // A state change or provider message (verb) of text from a random
  // member, one-phase or n-phase.
  void Propose(const char* verb, const std::string& text) {
    const int m = AnyMember();
    if (m >= 0)
      Tell(clients_[static_cast<size_t>(m)],
           std::string(verb) + (Chance(50) ? " 1 " : " n ") + text);
  }

  // A random member proposes that another provider of its view be
  // expelled (n-phase, no deactivate phase).
  void Expel() {
    const int m = AnyMember();
    if (m < 0) return;
    const Client& c = clients_[static_cast<size_t>(m)];
    std::vector<std::string> others;
    std::istringstream words(ProvidersOf(LastView(c.Out(), "view ")));
    for (std::string w; words >> w;)
      if (w != c.Id()) others.push_back(w);
    if (others.empty()) return;
    const std::string target = others[static_cast<size_t>(Pick(static_cast<int>(others.size())))];
    note("expel of " + target + " by " + c.Id());
    Tell(c, "expel n " + target);
  }

  // One random event of a round.
  void Event(int round) {
    const std::string tag = "r" + std::to_string(round) + "." + std::to_string(Pick(1000));
    switch (Pick(11)) {
      case 0:
      case 1: {  // a join
        const int n = AnyNode();
        if (n) Start(n, Pick(3), false);
        break;
      }
      case 2: {  // a leave
        const int m = AnyMember();
        if (m >= 0) Tell(clients_[static_cast<size_t>(m)], Chance(50) ? "leave 1" : "leave n");
        break;
      }
      case 3:
      case 4: Propose("state", "s" + tag); break;
      case 5: Propose("msg", "m" + tag); break;
      case 6: {  // a subscription
        const int n = AnyNode();
        if (n) Start(n, Pick(3), true);
        break;
      }
      case 7: {  // kill -9 of a client, now and then of a daemon
        if (Chance(40) && static_cast<int>(down_.size()) + 1 < C().size()) {
          const int n = AnyNode();
          if (n) KillDaemon(n);
        } else {
          const int k = AnyLiveClient();
          if (k >= 0) {
            note("kill -9 of client " + clients_[static_cast<size_t>(k)].Id());
            kill(clients_[static_cast<size_t>(k)].pid, SIGKILL);
          }
        }
        break;
      }
      case 8:
        if (Chance(40)) Partition();
        break;
      case 10: Expel(); break;
      default: {  // a member votes the other way from now on
        const int m = AnyMember();
        if (m >= 0)
          Tell(clients_[static_cast<size_t>(m)], Chance(20) ? "vote reject" : "vote approve");
        break;
      }
    }
  }

  void note(const std::string& text) {
    for (int n = 1; n <= C().size(); ++n) C().note(n, text);
  }

  // The stopped daemons back, each once the others no longer have its node.
  bool Restore() {
    for (int n : down_) {
      for (int o = 1; o <= C().size(); ++o) {
        if (o == n || !Running(o)) continue;
        qdtest::wait_until(
            [&] {
              const std::string reply = Command(C(), o, "group ZtheNameServerXY");
              return reply.find("members=") != std::string::npos &&
                     Word(reply, "members=").find(std::to_string(n)) == std::string::npos;
            },
            kSettle);
      }
      C().start_beats(n);
      if (!C().start_daemon(n, true)) return false;
    }
    down_.clear();
    for (int n = 1; n <= C().size(); ++n)
      if (C().daemon_pid(n) <= 0 && !C().start_daemon(n, true)) return false;
    return true;
  }

  // Constructed less destructed of the object-count row named label in
  // node n's last count display; -1 when it has none.
  static long Live(const std::string& log, const std::string& label) {
    const size_t at = log.rfind(label);
    if (at == std::string::npos) return -1;
    const size_t open = log.find('[', at);
    if (open == std::string::npos) return -1;
    char* end = nullptr;
    const long made = std::strtol(log.c_str() + open + 1, &end, 10);
    if (!end || std::string(end, 3) != "]/[") return -1;
    return made - std::strtol(end + 3, nullptr, 10);
  }

  // What is wrong after a round, "" when nothing: the views, the name
  // servers and the counts.
  std::string Check() {
    Reap();
    std::ostringstream wrong;
    std::map<int, int> local;  // live clients per node
    for (int g = 0; g < 3; ++g) {
      std::set<std::string> views, ids;
      std::set<int> nodes;  // of the members
      std::vector<std::string> subs;
      for (const Client& c : clients_) {
        if (!c.alive) continue;
        if (g == 0) ++local[c.node];
        if (c.group != g) continue;
        const std::string out = c.Out();
        if (c.subscriber) {
          // A subscription ends when its group dissolves or is refused
          // later (a delayed error); an accepted one has its first notice
          // by now.
          if (out.find("dissolved\n") != std::string::npos || !Lines(out, "delayed-error ").empty())
            continue;
          if (out.find("sub rc=0\n") != std::string::npos && Lines(out, "sview ").empty())
            wrong << c.Id() << " waits for its subscription; ";
          subs.push_back(LastView(out, "sview "));
          continue;
        }
        if (out.find("gone\n") != std::string::npos) continue;
        if (!Joined(c, out)) {
          // A join not decided yet, or refused: refused joins print rc or
          // a rejected view without the client.
          if (out.find("join rc=0\n") != std::string::npos && Lines(out, "view ").empty() &&
              Lines(out, "delayed-error ").empty())
            wrong << c.Id() << " waits for its join; ";
          continue;
        }
        views.insert(LastView(out, "view "));
        ids.insert(c.Id());
        nodes.insert(c.node);
      }
      if (views.size() > 1) {
        wrong << kGroups[g].name << " views differ:";
        for (const std::string& v : views) wrong << " {" << v << "}";
        wrong << "; ";
        continue;
      }
      if (views.empty()) continue;
      const std::string providers = ProvidersOf(*views.begin());
      std::set<std::string> shown;
      std::istringstream words(providers);
      for (std::string w; words >> w;) shown.insert(w);
      if (shown != ids)
        wrong << kGroups[g].name << " view {" << providers << "} is not its live members; ";
      // The members' daemons know the group by one id.
      std::set<std::string> gids;
      for (int n : nodes)
        gids.insert(Word(Command(C(), n, std::string("group ") + kGroups[g].name), "gid="));
      if (gids.size() != 1 || gids.begin()->empty()) {
        wrong << kGroups[g].name << " ids differ:";
        for (const std::string& id : gids) wrong << " {" << id << "}";
        wrong << "; ";
      }
      for (const std::string& s : subs)
        if (!s.empty() && ProvidersOf(s) != providers)
          wrong << kGroups[g].name << " subscriber sees {" << s << "}, members {" << providers
                << "}; ";
    }
    // The daemons are asked once the clients agree.
    if (!wrong.str().empty()) return wrong.str();
    std::set<std::string> servers;
    for (int n = 1; n <= C().size(); ++n) {
      const std::string q = Command(C(), n, "query 1");
      const size_t at = q.find("Domain Established by ");
      if (at == std::string::npos) {
        wrong << "node " << n << " has no domain; ";
        continue;
      }
      if (q.find("Domain Established by ", at + 1) != std::string::npos)
        wrong << "node " << n << " names two name servers; ";
      servers.insert(q.substr(at, q.find('\n', at) - at));
    }
    if (servers.size() > 1) wrong << "the daemons name " << servers.size() << " name servers; ";
    for (int n = 1; n <= C().size(); ++n) {
      const int shown = C().count(n, "qdgsd.log", "Subscribers (SSubscriber) ...");
      if (Command(C(), n, "query 2 32").empty() ||
          !C().wait_log(n, "qdgsd.log", "Subscribers (SSubscriber) ...", kEvent, shown + 1)) {
        wrong << "node " << n << " shows no counts; ";
        continue;
      }
      const std::string log = C().log(n);
      const long protocols = Live(log, "Virtual protocols (SVProtocol) ...");
      if (protocols != 0) wrong << "node " << n << " has " << protocols << " protocols left; ";
      const long supplicants = Live(log, "Clients (SSupplicant) ...");
      if (supplicants != local[n])
        wrong << "node " << n << " has " << supplicants << " supplicants for " << local[n]
              << " clients; ";
      // Without any client a group keeps only its own provider object.
      if (clients_.empty()) {
        const long groups = Live(log, "Groups (SGroup) ...");
        if (Live(log, "Providers (SProvider) ...") != groups)
          wrong << "node " << n << " keeps providers beside its " << groups << " groups; ";
        for (const char* row : {"Subscribers (SSubscriber) ...", "Members (SVSuppMember) ..."})
          if (Live(log, row) != (row[0] == 'M' ? groups : 0))
            wrong << "node " << n << " keeps " << row << "; ";
      }
    }
    return wrong.str();
  }

  // The live clients and each group's view, for a verbose run.
  std::string Summary() {
    std::ostringstream s;
    for (int g = 0; g < 3; ++g) {
      int members = 0, subs = 0;
      std::string view;
      for (const Client& c : clients_) {
        if (!c.alive || c.group != g) continue;
        const std::string out = c.Out();
        if (c.subscriber) {
          ++subs;
        } else if (Joined(c, out) && out.find("gone\n") == std::string::npos) {
          ++members;
          view = LastView(out, "view ");
        }
      }
      s << kGroups[g].name << ": " << members << "+" << subs << " {" << view << "} ";
    }
    return s.str();
  }

  // Waits (bounded) until a round's check finds nothing; what it found last.
  std::string Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettle);
    std::string wrong;
    for (int i = 0; i < 2000; ++i) {
      wrong = Check();
      if (wrong.empty() || std::chrono::steady_clock::now() > deadline) break;
      if (std::getenv("QD_RANDOM_VERBOSE") && i % 20 == 19)
        std::cout << "  waiting: " << wrong << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return wrong;
  }

  // The nodes other than the name server's, in order.
  std::vector<int> OtherThanNameServer() {
    const int ns = std::atoi(Word(Command(C(), 1, "group ZtheNameServerXY"), "gl=").c_str());
    std::vector<int> others;
    for (int n = 1; n <= C().size(); ++n)
      if (n != ns) others.push_back(n);
    return others;
  }

  std::mt19937 rng_{Seed()};
  std::vector<Client> clients_;
  std::set<int> down_;
  // Numbers the clients' files across the suite: the cases share one
  // cluster, and a client's output file is appended to, so a number used
  // again would show the new client an earlier one's views.
  static inline int instances_ = 0;
};

TEST_F(RandomRun, EveryRoundEndsWithOneViewPerGroup) {
  const int rounds = Rounds();
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(Seed()) + " round " + std::to_string(round));
    note("random round " + std::to_string(round));
    const auto round_start = std::chrono::steady_clock::now();
    // Each group starts the round with two members or more.
    for (int g = 0; g < 3; ++g) {
      int members = 0;
      for (const Client& c : clients_)
        members +=
            c.alive && !c.subscriber && c.group == g && c.Out().find("gone\n") == std::string::npos;
      for (; members < 2; ++members)
        if (const int n = AnyNode()) Start(n, g, false);
    }
    const int events = 1 + Pick(3);
    for (int e = 0; e < events; ++e) {
      Event(round);
      Pause(400);
    }
    C().heal();
    const auto events_done = std::chrono::steady_clock::now();
    ASSERT_TRUE(Restore()) << "a daemon did not come back";
    const auto restored = std::chrono::steady_clock::now();
    const std::string wrong = Settle();
    ASSERT_EQ(wrong, "") << "seed " << Seed() << " round " << round;
    if (std::getenv("QD_RANDOM_VERBOSE"))
      std::cout << "round " << round << " (events " << Ms(round_start, events_done)
                << " ms, restore " << Ms(events_done, restored) << " ms, settle "
                << Ms(restored, std::chrono::steady_clock::now()) << " ms): " << Summary()
                << std::endl;
    // Ended clients' files go; at most a few dozen live clients stay.
    Reap();
    size_t live = 0;
    for (const Client& c : clients_) live += c.alive;
    while (live > 24) {
      const int k = AnyLiveClient();
      Tell(clients_[static_cast<size_t>(k)], "quit");
      qdtest::wait_child(clients_[static_cast<size_t>(k)].pid, kEvent);
      clients_[static_cast<size_t>(k)].alive = false;
      --live;
    }
  }
  // Every client quits; each daemon's objects balance again.
  for (Client& c : clients_)
    if (c.alive) Tell(c, "quit");
  for (Client& c : clients_)
    if (c.alive) {
      EXPECT_EQ(qdtest::wait_child(c.pid, kEvent), 0) << c.Out();
    }
  clients_.clear();
  EXPECT_EQ(Settle(), "");
  std::cout << "random run seed " << Seed() << ": " << rounds << " rounds" << std::endl;
}

}  // namespace

// A voting group whose members are all on node 3, known on node 1 through
// a member that left and on node 2 through a subscriber: once node 3's
// daemon is killed, the subscriber hears that the group dissolved and no
// protocol is left on the other daemons (the failure protocols of the
// dead providers, with nobody to vote, end by the default vote).
TEST_F(RandomRun, LastVotersNodeDies) {
  auto joined = [&](int k, size_t providers) {
    return qdtest::wait_until(
        [&] {
          const Client& c = clients_[static_cast<size_t>(k)];
          const std::string out = c.Out();
          // n ids of 10 characters between single blanks
          return Joined(c, out) && ProvidersOf(LastView(out, "view ")).size() == providers * 11 - 1;
        },
        kSettle);
  };
  const int former = Start(1, 0, false);
  ASSERT_GE(former, 0);
  ASSERT_TRUE(joined(former, 1)) << clients_[static_cast<size_t>(former)].Out();
  const int first = Start(3, 0, false);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(joined(first, 2)) << clients_[static_cast<size_t>(first)].Out();
  const int second = Start(3, 0, false);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(joined(second, 3)) << clients_[static_cast<size_t>(second)].Out();
  Tell(clients_[static_cast<size_t>(former)], "leave 1");
  ASSERT_TRUE(joined(first, 2)) << clients_[static_cast<size_t>(first)].Out();
  const int subscriber = Start(2, 0, true);
  ASSERT_GE(subscriber, 0);
  const Client& s = clients_[static_cast<size_t>(subscriber)];
  ASSERT_TRUE(
      qdtest::wait_until([&] { return s.Out().find("sview ") != std::string::npos; }, kSettle))
      << s.Out();
  KillDaemon(3);
  EXPECT_TRUE(
      qdtest::wait_until([&] { return s.Out().find("dissolved\n") != std::string::npos; }, kEvent))
      << s.Out();
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Settle(), "");
}

// A joiner's insertion that the group leader's broadcast brought to one side
// only when the leader's daemon died (its datagrams to the other side cut).
// Reaching the other member only: the new leader counts the joiner in and
// asks it to report; the joiner, which has no message of the group, is sent
// the newest.  Reaching the joiner only: the new leader knows nothing of it
// and refuses its recovery as a stranger's; the joiner starts its join
// again.  Either way the join completes.  Each case has a group of its own.
class LostInsertion : public RandomRun {
 protected:
  void Run(int g, bool joinerMissesIt) {
    const std::string group = std::string("group ") + kGroups[g].name;
    ASSERT_TRUE(C().set_link(-1, -1, gsd_link_fault{}));
    const std::vector<int> others = OtherThanNameServer();
    ASSERT_GE(others.size(), 3u);
    const int leader = others[0], prince = others[1], joinerNode = others[2];
    auto providers = [&](int k) {
      const Client& c = clients_[static_cast<size_t>(k)];
      const std::string out = c.Out();
      return Joined(c, out) ? (ProvidersOf(LastView(out, "view ")).size() + 1) / 11 : 0;
    };
    std::string held;  // the group is new: no daemon holds it
    ASSERT_TRUE(qdtest::wait_until(
        [&] {
          held.clear();
          for (int n = 1; n <= C().size(); ++n) {
            const std::string status = Command(C(), n, group);
            if (status.rfind("ok", 0) == 0) held += std::to_string(n) + ": " + status + "; ";
          }
          return held.empty();
        },
        kEvent))
        << held;
    const int first = Start(leader, g, false);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(qdtest::wait_until([&] { return providers(first) == 1; }, kSettle));
    const int second = Start(prince, g, false);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(qdtest::wait_until([&] { return providers(second) == 2; }, kSettle));
    // Quiet first (no protocol, every broadcast acknowledged), or the leader
    // would wait for an acknowledgement before the insertion.
    ASSERT_TRUE(qdtest::wait_until(
        [&] {
          const std::string status = Command(C(), leader, group);
          return Word(status, "protocol=") == "0" && Word(status, "LWM=") == Word(status, "HWM=");
        },
        kSettle));
    gsd_link_fault cut;
    cut.cut = true;
    ASSERT_TRUE(C().set_link(leader, joinerMissesIt ? joinerNode : prince, cut));
    const int joiner = Start(joinerNode, g, false);
    ASSERT_GE(joiner, 0);
    // The side that heard the insertion lists the other.
    const int heard = joinerMissesIt ? prince : joinerNode;
    const int listed = joinerMissesIt ? joinerNode : prince;
    ASSERT_TRUE(qdtest::wait_until(
        [&] {
          return Word(Command(C(), heard, group), "members=").find(std::to_string(listed)) !=
                 std::string::npos;
        },
        kSettle));
    KillDaemon(leader);
    // A cut is kept until healed; later cases share the cluster.
    ASSERT_TRUE(C().heal(gsd_cluster::fault_path::data));
    ASSERT_TRUE(C().clear_links());
    ASSERT_TRUE(Restore());
    EXPECT_TRUE(qdtest::wait_until([&] { return providers(joiner) == 2; }, kSettle))
        << clients_[static_cast<size_t>(joiner)].Out();
    EXPECT_EQ(Settle(), "");
  }
};

TEST_F(LostInsertion, ReachedTheMemberNotTheJoiner) { Run(3, true); }

TEST_F(LostInsertion, ReachedTheJoinerNotTheMember) { Run(4, false); }

// A subscription whose request to the group leader dies with the leader's
// daemon (the subscriber's datagrams to it are held back until then): the
// subscriber's daemon becomes the leader of a group without providers and
// ends the subscription, which would otherwise wait for a priming that no
// daemon sends.
TEST_F(RandomRun, SubscriptionWhoseLeaderDiesBeforeItsPriming) {
  ASSERT_TRUE(C().set_link(-1, -1, gsd_link_fault{}));
  const std::vector<int> others = OtherThanNameServer();
  ASSERT_GE(others.size(), 2u);
  const int leader = others[0], watcher = others[1];
  const int provider = Start(leader, 5, false);
  ASSERT_GE(provider, 0);
  ASSERT_TRUE(qdtest::wait_until(
      [&] { return !LastView(clients_[static_cast<size_t>(provider)].Out(), "view ").empty(); },
      kSettle));
  gsd_link_fault slow;
  slow.delay_ms = 3000;
  ASSERT_TRUE(C().set_link(watcher, leader, slow));
  const int subscriber = Start(watcher, 5, true);
  ASSERT_GE(subscriber, 0);
  // The watcher's daemon is in the group (its insertion committed); its
  // request for the group's information is still held back.
  ASSERT_TRUE(qdtest::wait_until(
      [&] {
        const std::string g = Command(C(), watcher, "group rg6");
        return g.rfind("ok", 0) == 0 && Word(g, "justCreated=") == "0";
      },
      kSettle));
  KillDaemon(leader);
  ASSERT_TRUE(C().clear_links());
  const Client& s = clients_[static_cast<size_t>(subscriber)];
  EXPECT_TRUE(qdtest::wait_until(
      [&] {
        const std::string out = s.Out();
        return out.find("dissolved\n") != std::string::npos ||
               out.find("delayed-error ") != std::string::npos ||
               out.find("sview ") != std::string::npos;
      },
      kEvent))
      << s.Out();
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Settle(), "");
}

// An n-phase leave in a voting group that the other member rejects: the
// leaver is out of the group after the first phase and stays out, so the
// subscriber (on a node without providers) hears that it left, as the
// members do.
TEST_F(RandomRun, RejectedLeaveReachesSubscribers) {
  auto sees = [&](int k, const std::string& prefix, const std::string& id, bool in,
                  int ms = kSettle) {
    return qdtest::wait_until(
        [&] {
          const std::string view = LastView(clients_[static_cast<size_t>(k)].Out(), prefix.c_str());
          return !view.empty() && (ProvidersOf(view).find(id) != std::string::npos) == in;
        },
        ms);
  };
  const int g = 0;  // rg1, a voting group
  const int leaver = Start(1, g, false);
  ASSERT_GE(leaver, 0);
  const int stayer = Start(2, g, false);
  ASSERT_GE(stayer, 0);
  const std::string leaverId = clients_[static_cast<size_t>(leaver)].Id();
  const std::string stayerId = clients_[static_cast<size_t>(stayer)].Id();
  ASSERT_TRUE(sees(stayer, "view ", leaverId, true)) << clients_[static_cast<size_t>(stayer)].Out();
  ASSERT_TRUE(sees(leaver, "view ", stayerId, true)) << clients_[static_cast<size_t>(leaver)].Out();
  const int subscriber = Start(3, g, true);
  ASSERT_GE(subscriber, 0);
  ASSERT_TRUE(sees(subscriber, "sview ", leaverId, true))
      << clients_[static_cast<size_t>(subscriber)].Out();
  Tell(clients_[static_cast<size_t>(stayer)], "vote reject");
  Tell(clients_[static_cast<size_t>(leaver)], "leave n");
  ASSERT_TRUE(sees(stayer, "view ", leaverId, false))
      << clients_[static_cast<size_t>(stayer)].Out();
  EXPECT_TRUE(sees(subscriber, "sview ", leaverId, false, kEvent))
      << clients_[static_cast<size_t>(subscriber)].Out();
  Tell(clients_[static_cast<size_t>(stayer)], "vote approve");
  EXPECT_EQ(Settle(), "");
}

// An n-phase leave in group g, new in the domain, of members on nodes 1
// (the group leader), 2 (the leaver) and 3, and a subscriber on node sub,
// and the daemon of node `killed` killed while the leave waits for the vote
// of node 3's member (held back by SIGSTOP until then).  The first phase took
// the leaver out of the group everywhere; the leave ends once that member
// votes, and the survivors, member and subscriber, see the leaver and the
// dead node's members gone.
class LeaveWithADaemonKilled : public RandomRun {
 protected:
  // Waits (bounded) until client k's last view (prefix) lists ids.
  bool Shows(int k, const char* prefix, const std::string& ids) {
    return qdtest::wait_until(
        [&] {
          return ProvidersOf(LastView(clients_[static_cast<size_t>(k)].Out(), prefix)) == ids;
        },
        kSettle);
  }
  // Members of group g on nodes 1 (its group leader), 2 and 3, joined one
  // after the other so that the views list them in order, and a
  // subscriber on node sub that sees them.  Their ids in *all.
  void Gather(int g, int sub, int member[3], int* subscriber, std::string* all) {
    for (int i = 0; i < 3; ++i) {
      member[i] = Start(i + 1, g, false);
      ASSERT_GE(member[i], 0);
      *all += (i ? " " : "") + clients_[static_cast<size_t>(member[i])].Id();
      ASSERT_TRUE(Shows(member[i], "view ", *all))
          << clients_[static_cast<size_t>(member[i])].Out();
      if (i == 0) {
        ASSERT_EQ(Word(Command(C(), 1, std::string("group ") + kGroups[g].name), "gl="), "1");
      }
    }
    // Each member saw its own join; the earlier members must see the last
    // one too, or a protocol of theirs may still collide with that join.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(Shows(member[i], "view ", *all))
          << clients_[static_cast<size_t>(member[i])].Out();
    }
    *subscriber = Start(sub, g, true);
    ASSERT_GE(*subscriber, 0);
    ASSERT_TRUE(Shows(*subscriber, "sview ", *all))
        << clients_[static_cast<size_t>(*subscriber)].Out();
  }

  void Run(int g, int killed, int sub) {
    int member[3] = {-1, -1, -1}, subscriber = -1;
    std::string all;
    Gather(g, sub, member, &subscriber, &all);
    if (HasFatalFailure()) return;
    const Client& leaver = clients_[static_cast<size_t>(member[1])];
    const Client& voter = clients_[static_cast<size_t>(member[2])];
    const char kFirstPhase[] = "Protocol first-phase (of N) bcast received.";
    const int seen = C().count(3, "qdgsd.log", kFirstPhase);
    ASSERT_EQ(kill(voter.pid, SIGSTOP), 0);
    // A leave that collides with a protocol still ending on the group leader
    // (GVK_COLLIDE) is asked again, a few times at most.
    auto count = [](const std::string& text, const std::string& what) {
      int n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    const char kCollided[] = "leave rc=16\n";
    bool gone = false;
    for (int attempt = 0; attempt < 5 && !gone; ++attempt) {
      const int collided = count(leaver.Out(), kCollided);
      Tell(leaver, "leave n");
      ASSERT_TRUE(qdtest::wait_until(
          [&] {
            const std::string out = leaver.Out();
            gone = out.find("gone\n") != std::string::npos;
            return gone || count(out, kCollided) > collided;
          },
          kEvent))
          << leaver.Out();
    }
    EXPECT_TRUE(gone) << leaver.Out();
    EXPECT_TRUE(C().wait_log(3, "qdgsd.log", kFirstPhase, kEvent, seen + 1));
    KillDaemon(killed);
    ASSERT_EQ(kill(voter.pid, SIGCONT), 0);
    // Node 1's member goes with its daemon; the leaver is gone anyway.
    const std::string left =
        killed == 1 ? voter.Id() : clients_[static_cast<size_t>(member[0])].Id() + " " + voter.Id();
    EXPECT_TRUE(Shows(member[2], "view ", left)) << voter.Out();
    EXPECT_TRUE(Shows(subscriber, "sview ", left))
        << clients_[static_cast<size_t>(subscriber)].Out();
    ASSERT_TRUE(Restore());
    EXPECT_EQ(Settle(), "");
  }
};

// The group leader's node dies: the new group leader ends the leave.
TEST_F(LeaveWithADaemonKilled, GroupLeadersNode) { Run(1, 1, 2); }

// The same in a group whose failures take one phase (an n-phase leave
// still votes).
TEST_F(LeaveWithADaemonKilled, GroupLeadersNodeInAOnePhaseGroup) { Run(2, 1, 2); }

// The leaver's node dies after the first phase: nothing of the leaver is
// left to fail, and the leave still ends.
TEST_F(LeaveWithADaemonKilled, LeaversNode) { Run(0, 2, 3); }

// A one-phase leave whose request never reaches the group leader: the
// leaver's node (its data path to the group leader cut) dies after sending
// it, and the failure of the leaver takes it out of the group on every
// survivor, members and subscriber alike.
class LeaveRequestOfADyingNode : public LeaveWithADaemonKilled {};

TEST_F(LeaveRequestOfADyingNode, EndsAsItsFailure) {
  int member[3] = {-1, -1, -1}, subscriber = -1;
  std::string all;
  Gather(2, 3, member, &subscriber, &all);  // rg3, one phase
  if (HasFatalFailure()) return;
  // Every datagram of node 2 to node 1 is lost (a link fault, not a
  // partition: the topology still sees the node).
  gsd_link_fault lost;
  lost.drop = 100;
  ASSERT_TRUE(C().set_link(2, 1, lost));
  const char kSticky[] = "Sending sticky message to the GL.";
  const char kLeave[] = "GL told us to create a leave protocol!";
  const int sent = C().count(2, "qdgsd.log", kSticky);
  const int leaves = C().count(3, "qdgsd.log", kLeave);
  Tell(clients_[static_cast<size_t>(member[1])], "leave 1");
  EXPECT_TRUE(C().wait_log(2, "qdgsd.log", kSticky, kEvent, sent + 1));
  KillDaemon(2);
  gsd_link_fault lossy;
  lossy.drop = 10;
  ASSERT_TRUE(C().set_link(2, 1, lossy));
  const std::string left = clients_[static_cast<size_t>(member[0])].Id() + " " +
                           clients_[static_cast<size_t>(member[2])].Id();
  EXPECT_TRUE(Shows(member[2], "view ", left)) << clients_[static_cast<size_t>(member[2])].Out();
  EXPECT_TRUE(Shows(subscriber, "sview ", left)) << clients_[static_cast<size_t>(subscriber)].Out();
  // The leave itself never ran (a log moved aside meanwhile only lowers
  // the count).
  EXPECT_LE(C().count(3, "qdgsd.log", kLeave), leaves);
  ASSERT_TRUE(Restore());
  EXPECT_EQ(Settle(), "");
}
