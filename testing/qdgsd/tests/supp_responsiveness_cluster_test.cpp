// Ping checks end to end on a real qdgsd daemon (the name-server test
// daemon): two gvkwatch members of one group, one of them asking for ping
// checks.  Stopped with SIGSTOP it no longer answers, and the other member
// gets a responsiveness announcement naming it with summary 0x40; after
// SIGCONT it answers again and the other gets one with 0x100.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gsd_cluster_fixture.h"
#include "qdtest.h"
#include "supp_cluster_support.h"

namespace {

using supp_cluster::kEvent;

constexpr int kNode = 1;

struct OneDaemon {
  static gsd_cluster::options Options() { return supp_cluster::Daemons(1); }
};

// The provider id of instance on the node as gvkwatch prints it.
std::string IdOf(int instance) { return supp_cluster::IdOf(instance, kNode); }

// Lines of out that announce summary and name id.
int Announcements(const std::string& out, const std::string& summary, const std::string& id) {
  return static_cast<int>(
      supp_cluster::Lines(out, "announcement ", {" summary=" + summary + " ", id}).size());
}

class ResponsivenessCluster : public supp_cluster::DomainCluster<OneDaemon> {
 protected:
  // Starts a one-phase member of group with instance and waits until its
  // join is approved; its output goes to *file.  -1 when it did not get
  // there.
  static pid_t Join(const std::string& group, int instance, const std::vector<std::string>& more,
                    std::string* file) {
    *file = C().log_dir(kNode) + "/resp24." + std::to_string(instance) + ".out";
    std::vector<std::string> args = {
        "-j", group, "-i", std::to_string(instance), "-p", "1", "-n", "100000", "-t", "600"};
    args.insert(args.end(), more.begin(), more.end());
    pid_t pid = -1;
    if (!supp_cluster::StartWatch(C(), kNode, args, *file, &pid)) return -1;
    const std::string id = IdOf(instance);
    const bool joined = qdtest::wait_until(
        [&] {
          const std::string out = qdtest::read_file(*file);
          return out.find("approved ") != std::string::npos && out.find(id) != std::string::npos;
        },
        kEvent);
    return joined ? pid : -1;
  }
};

TEST_F(ResponsivenessCluster, StoppedClientIsAnnouncedNotResponsiveThenResponsiveAgain) {
  std::string watcherOut, pingedOut;
  const pid_t watcher = Join("resp24g", 1, {}, &watcherOut);
  ASSERT_GT(watcher, 0) << qdtest::read_file(watcherOut);
  const pid_t pinged = Join("resp24g", 2, {"-r", "1"}, &pingedOut);
  ASSERT_GT(pinged, 0) << qdtest::read_file(pingedOut);
  const std::string id = IdOf(2);
  // Checks are answered: nothing is announced while it runs.
  ASSERT_TRUE(
      C().wait_log(kNode, "qdgsd.log", "Received responsiveness message, rc == [1].", kEvent));
  EXPECT_EQ(Announcements(qdtest::read_file(watcherOut), "0x40", id), 0);

  ASSERT_EQ(kill(pinged, SIGSTOP), 0);
  const bool lost = qdtest::wait_until(
      [&] { return Announcements(qdtest::read_file(watcherOut), "0x40", id) > 0; }, kEvent);
  ASSERT_EQ(kill(pinged, SIGCONT), 0);
  ASSERT_TRUE(lost) << qdtest::read_file(watcherOut);
  EXPECT_TRUE(qdtest::wait_until(
      [&] { return Announcements(qdtest::read_file(watcherOut), "0x100", id) > 0; }, kEvent))
      << qdtest::read_file(watcherOut);
  EXPECT_GE(C().count(kNode, "qdgsd.log", "Supplicant responsiveness check timed out!"), 1);
  kill(pinged, SIGKILL);
  kill(watcher, SIGKILL);
  (void)qdtest::wait_child(pinged, kEvent);
  (void)qdtest::wait_child(watcher, kEvent);
}

}  // namespace
