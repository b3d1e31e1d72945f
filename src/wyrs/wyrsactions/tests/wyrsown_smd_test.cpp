// The definition files of the ownership machines and the time-service
// machine, read as the engine's grammar gives them: every transition leads
// to a state of the file, every action is a builtin or an action the
// library exports, SHUTDOWN leads everywhere to the shutdown action, and
// every resting state (one that waits for an event) names every event the
// machine can be sent -- so a GET's first phase is always voted and a
// request always answered.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct state {
  std::string action;
  std::vector<std::pair<std::string, std::string>> events;  // with the groups' events
};

struct machine {
  std::string initial;
  std::map<std::string, state> states;
};

// Reads a definition: comments dropped, statements "key = value".
machine read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  for (size_t a; (a = s.find("/*")) != std::string::npos;) s.erase(a, s.find("*/", a) + 2 - a);
  machine m;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> groups;
  std::istringstream lines(s);
  std::string line, group, current;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key, eq, value, arrow, target;
    words >> key >> eq;
    std::getline(words >> std::ws, value);
    if (key == "initialstate") m.initial = value;
    if (key == "eventgroup" && current.empty()) group = value;
    if (key == "endeventgroup") group.clear();
    if (key == "beginstate") current = "?";
    if (key == "endstate") current.clear();
    if (key == "name" && current == "?") {
      current = value;
      m.states[current];
    }
    if (key == "action" && !current.empty()) m.states[current].action = value;
    if (key == "event") {
      std::istringstream ev(value);
      std::string name;
      ev >> name >> arrow >> target;
      if (!group.empty()) groups[group].push_back({name, target});
      else m.states[current].events.push_back({name, target});
    }
    if (key == "eventgroup" && !current.empty())
      for (const auto& e : groups[value]) m.states[current].events.push_back(e);
  }
  return m;
}

void check(const std::string& file, const std::set<std::string>& all_events, const std::set<std::string>& resting_actions) {
  SCOPED_TRACE(file);
  machine m = read(std::string(WYRSOWN_SMD_DIR) + "/" + file);
  ASSERT_FALSE(m.states.empty());
  EXPECT_TRUE(m.states.count(m.initial));
  EXPECT_TRUE(m.states.count("quiesced"));
  void* lib = dlopen(WYRSSM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const auto& [name, s] : m.states) {
    SCOPED_TRACE(name);
    std::string action = s.action.substr(0, s.action.find(' '));
    ASSERT_FALSE(action.empty());
    if (action != "waitevent") {
      EXPECT_NE(dlsym(lib, action.c_str()), nullptr) << action << " is not exported";
    }
    std::set<std::string> seen;
    for (const auto& [event, target] : s.events) {
      EXPECT_TRUE(seen.insert(event).second) << event << " twice";
      if (target != "_IGNORE_") {
        EXPECT_TRUE(m.states.count(target)) << event << " -> " << target;
      }
    }
    if (name != "shutdown" && name != "quiesced" && name != "failed") {
      auto it = std::find_if(s.events.begin(), s.events.end(), [](const auto& e) { return e.first == "SHUTDOWN"; });
      ASSERT_NE(it, s.events.end()) << "no SHUTDOWN";
      EXPECT_EQ(it->second, "shutdown");
    }
    if (resting_actions.count(action) || name == "quiesced") {
      for (const std::string& e : all_events) EXPECT_TRUE(seen.count(e)) << "resting state misses " << e;
    }
  }
  dlclose(lib);
}

TEST(wyrsown_smd, OwnershipMachineRestingStatesHearEveryEvent) {
  check("wyrsgosm.smd",
        {"SYNC_APPROVED", "SYNC_COLLIDE", "NODEUP", "NODEFAILED", "NODELEAVE", "NODE_RESUME", "GET_START",
         "GET_START_MINE", "GET_APPROVED", "GET_DENIED", "GET_COLLIDE", "GROUP_ONLINE", "GROUP_MOVE", "GROUP_OFFLINE",
         "GROUP_FAILED", "GROUP_RESET", "RESOURCE_ONLINE", "RESOURCE_OFFLINE", "RESOURCE_FAIL", "SHUTDOWN"},
        {"waitevent", "wyrsgosm_sync", "wyrsgssm_vote_approve", "wyrsgssm_vote_reject"});
  machine m = read(std::string(WYRSOWN_SMD_DIR) + "/wyrsgosm.smd");
  // The states the configuration machine waits for after loading a group.
  for (const char* s : {"monitor_owned", "monitor_owned_other", "monitor_unowned", "monitor_unowned_lnn"})
    EXPECT_TRUE(m.states.count(s)) << s;
}

TEST(wyrsown_smd, ResourceGroupMachine) {
  check("wyrsrgsm.smd",
        {"OWN", "RELEASE", "GROUP_ONLINE", "GROUP_OFFLINE", "RESOURCE_ONLINE", "RESOURCE_OFFLINE", "RESOURCE_FAIL",
         "SHUTDOWN"},
        {"waitevent"});
  machine m = read(std::string(WYRSOWN_SMD_DIR) + "/wyrsrgsm.smd");
  EXPECT_TRUE(m.states.count("wait_for_ownership"));
}

TEST(wyrsown_smd, TimeServiceMachine) {
  check("wyrstssm.smd", {"TIMESERVONLINE", "TIMESERVRESET", "INITIALIZED", "NODEFAILED", "SHUTDOWN"},
        {"waitevent"});
  machine m = read(std::string(WYRSOWN_SMD_DIR) + "/wyrstssm.smd");
  // The configuration machine's shutdown waits for it in quiesced.
  EXPECT_TRUE(m.states.count("quiesced"));
  EXPECT_EQ(m.initial, "initializing");
}

}  // namespace

namespace {

// The cluster machine: every request of the cluster service and every
// answer or collision coming back is taken in waiting and running alike
// (a request before the resource services are ready is served, not
// dropped), and each action returns to running.
TEST(wyrsown_smd, ClusterMachineTakesEveryRequestWaitingAndRunning) {
  const std::set<std::string> events = {
      "LOCAL_GROUP_START", "LOCAL_GROUP_DELETE", "LOCAL_GROUP_ONLINE", "LOCAL_GROUP_MOVE", "LOCAL_GROUP_OFFLINE",
      "LOCAL_GROUP_FAILED", "LOCAL_GROUP_RESET", "LOCAL_GROUP_LOCK", "LOCAL_GROUP_UNLOCK", "LOCAL_NODE_PAUSE",
      "LOCAL_NODE_RESUME", "LOCAL_RESOURCE_ONLINE", "LOCAL_RESOURCE_OFFLINE", "LOCAL_RESOURCE_FAIL",
      "LOCAL_NODE_EVICT", "LOCAL_RESOURCE_CHANGE_GROUP", "RC", "COLLIDE", "COLLIDE_LOCK", "COLLIDE_UNLOCK",
      "COLLIDE_PAUSE", "COLLIDE_RESUME", "NODEFAILED", "INITIALIZED", "SHUTDOWN"};
  check("wyrsclsm.smd", events, {"waitevent"});
  machine m = read(std::string(WYRSOWN_SMD_DIR) + "/wyrsclsm.smd");
  for (const auto& [name, s] : m.states) {
    if (s.action == "waitevent" || name == "shutdown" || name == "quiesced" || name == "failed" ||
        name == "initializing" || name == "initialized")
      continue;
    ASSERT_FALSE(s.events.empty()) << name;
    EXPECT_EQ(s.events[0], (std::pair<std::string, std::string>{"SUCCESS", "running"})) << name;
  }
  EXPECT_EQ(m.states["waiting"].events[0].second, "running");
}

}  // namespace
