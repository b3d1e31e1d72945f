// The switch manager stand-in against a test playing the switch service's
// side of the pipes: requests answered by their seq with the fabric's
// state, heartbeats, the control command's messages and settings, whole
// 32-bit exit codes; and the fabric shared by two nodes' managers.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fsd/fsd_protocol.h"
#include "fsd_node.h"
#include "meshmgr_ctl.h"
#include "meshmgr_fabric.h"
#include "qdtest.h"
#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "qdwin/node.h"
#include "qdwin/pipe.h"
#include "qdwin/winproc.h"
#include "qdwin/winsock.h"

namespace {

using namespace std::chrono_literals;

// One read of the inbound pipe: its bytes, or the read's error.
struct read_result {
  // False for a failed read, with its code in error. A read that merely timed out has no
  // read_result: link::read returns nullopt.
  bool ok = false;
  uint32_t error = 0;
  // Cut to the count actually read.
  std::vector<unsigned char> bytes;
};

// The service's side of one adapter's link, with its switch manager.
class link {
 public:
  // start: whether to start the switch manager (else only meshmgrctl serves).
  explicit link(int slot = 0, const std::vector<std::string>& env = {}, bool start = true)
      : slot_(slot) {
    // Both pipes are created before the manager starts, so it finds them on its first try. Each
    // name has a single instance, so two links of one slot cannot exist at once in a node.
    std::string n = std::to_string(slot);
    in_ = qdwin::CreateNamedPipe(("\\\\.\\pipe\\ToMeshwatch" + n).c_str(), qdwin::PIPE_ACCESS_INBOUND,
                                 qdwin::PIPE_TYPE_MESSAGE | qdwin::PIPE_READMODE_MESSAGE, 1, 0, 0,
                                 qdwin::NMPWAIT_WAIT_FOREVER, nullptr);
    out_ = qdwin::CreateNamedPipe(("\\\\.\\pipe\\FromMeshwatch" + n).c_str(),
                                  qdwin::PIPE_ACCESS_OUTBOUND,
                                  qdwin::PIPE_TYPE_MESSAGE | qdwin::PIPE_READMODE_MESSAGE, 1, 0, 0,
                                  qdwin::NMPWAIT_WAIT_FOREVER, nullptr);
    if (!start) return;
    // Starts the manager through env, so its settings come as NAME=VALUE words and the test's own
    // environment stays unchanged.
    std::vector<std::string> argv = {"env"};
    for (const auto& e : env) argv.push_back(e);
    argv.push_back(qdtest::bin("meshmgr"));
    argv.push_back("-a" + n);
    proc_ = qdwin::create_process_argv(argv, nullptr, nullptr, 0);
  }
  // The manager is ended before the pipes close. Closing them breaks off a read still pending in
  // reader_, which is then given up to five seconds to finish.
  ~link() {
    if (proc_) {
      qdwin::terminate_process(proc_, 9);
      qdwin::wait_process(proc_, 5000);
      qdwin::close_process(proc_);
    }
    close_pipes();
    if (reader_.valid()) reader_.wait_for(5s);
  }

  bool connect() {
    if (!in_ || !out_ || !proc_) {
      ADD_FAILURE() << "pipes " << in_ << " " << out_ << " process " << proc_ << " error "
                    << qdwin::get_last_error();
      return false;
    }
    // ConnectNamedPipe blocks until a client comes, so it runs on another thread and the test can
    // give up after ten seconds.
    auto c = std::async(std::launch::async, [this] {
      // A client that came first leaves the instance connected (535).
      auto connect = [](qdwin::fhandle h) {
        return qdwin::ConnectNamedPipe(h) || qdwin::get_last_error() == qdwin::ERROR_PIPE_CONNECTED;
      };
      // The same order in which the manager opens them: its outgoing pipe first.
      return connect(in_) && connect(out_);
    });
    if (c.wait_for(10s) != std::future_status::ready) {
      qdwin::terminate_process(proc_, 9);  // the client end breaks: the connect returns
      c.wait();
      return false;
    }
    return c.get();
  }
  // Clears the handles, so the destructor may call it again after a test has closed them.
  void close_pipes() {
    if (in_) qdwin::close_handle(in_);
    if (out_) qdwin::close_handle(out_);
    in_ = out_ = nullptr;
  }

  // Sends one request as one pipe message; a partial write is a failure.
  bool send(const fsd::MeshmgrRequest& r) {
    unsigned char buf[fsd::kMeshmgrRequestSize];
    fsd::encode_meshmgr_request(r, buf);
    uint32_t done = 0;
    return qdwin::write_file(out_, buf, sizeof buf, &done) && done == sizeof buf;
  }

  // The next read within wait (one outstanding read at a time: a read that
  // timed out is taken up by the next call).
  std::optional<read_result> read(std::chrono::milliseconds wait, uint32_t size = 984) {
    // Starts a read only when none is pending. After a timeout the earlier read goes on with the
    // size it was given, and the size of the new call is not used.
    if (!reader_.valid()) {
      reader_ = std::async(std::launch::async, [this, size] {
        read_result r;
        r.bytes.resize(size);
        uint32_t done = 0;
        r.ok = qdwin::read_file(in_, r.bytes.data(), size, &done);
        // Fetched on the thread that did the read, right after it, before another call can replace
        // it.
        r.error = r.ok ? 0 : qdwin::get_last_error();
        r.bytes.resize(done);
        return r;
      });
    }
    if (reader_.wait_for(wait) != std::future_status::ready) return std::nullopt;
    // get() leaves reader_ without a state, so the next call starts a new read.
    return reader_.get();
  }

  // The next message that is not a heartbeat (when skip_heartbeats).
  std::optional<fsd::MeshmgrResponse> message(std::chrono::milliseconds wait = 5s,
                                              bool skip_heartbeats = true) {
    // One deadline for the whole call: heartbeats that are skipped use up the same wait.
    auto end = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 1000; ++i) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto r = read(left);
      // A timeout and a failed read both end the search; callers see only that no message came.
      if (!r || !r->ok) return std::nullopt;
      fsd::MeshmgrResponse m;
      // Bytes that do not decode as a message are skipped like heartbeats.
      if (!fsd::decode_meshmgr_response(r->bytes.data(), r->bytes.size(), &m)) continue;
      if (skip_heartbeats && m.msgtype == fsd::kHeartbeat) continue;
      return m;
    }
    return std::nullopt;
  }

  // meshmgrctl with args: exit code and output.
  std::pair<int, std::string> ctl(const std::vector<std::string>& args) {
    // Puts the slot in front, so tests give only the command and its arguments.
    std::vector<std::string> a = {"-a" + std::to_string(slot_)};
    a.insert(a.end(), args.begin(), args.end());
    std::string out = qdwin::instance_dir() + "/ctl.out";
    int rc = qdtest::run_to_file(qdtest::bin("meshmgrctl"), "meshmgrctl", a, out, {}, 10000);
    return {rc, qdtest::read_file(out)};
  }

  qdwin::process_handle proc() const { return proc_; }

 private:
  int slot_;
  qdwin::fhandle in_ = nullptr;
  qdwin::fhandle out_ = nullptr;
  qdwin::process_handle proc_ = nullptr;
  std::future<read_result> reader_;
};

// The remaining fields keep their defaults; tests fill in what their command needs.
fsd::MeshmgrRequest request(uint32_t command, uint32_t seq) {
  fsd::MeshmgrRequest r;
  r.command = command;
  r.seq = seq;
  return r;
}

uint32_t own_address() { return meshmgr::address_of(qdwin::node_address()); }

// The steps run against one manager, so each expected state includes what the earlier requests
// did.
TEST(Meshmgr, RequestsAreAnsweredBySeqWithTheFabricState) {
  link l;
  ASSERT_TRUE(l.connect());
  fsd::MeshmgrRequest start = request(fsd::kStartCluster, 2);
  fsd::set_text(start.fabricname, "FAB1");
  fsd::set_text(start.topologyname, "NODE8CHIP1");
  // Node 0 is this node: it is the only one in the fabric and took the lowest free number. The
  // answer's primary word therefore becomes 1.
  start.primary = 0;
  // A seq with its 31 low bits set must come back unchanged; the record shows it as 2147483647.
  fsd::MeshmgrRequest fence = request(fsd::kFenceNodes, 0x7FFFFFFF);
  fence.nodecount = 1;
  fence.nodes[0] = 0;
  struct step {
    fsd::MeshmgrRequest r;
    const char* fabric;
    uint32_t primary;
    uint32_t fenced;
  } steps[] = {
      {request(fsd::kGetClusterStatus, 1), "", 0, 0},
      {start, "FAB1", 1, 0},
      {fence, "FAB1", 1, 1},
      {request(fsd::kQuiesce, 1), "FAB1", 1, 1},
  };
  // The last step is a quiesce without stop, so name, primary and fence flag must stay as the
  // fence left them.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.r.seq);
    ASSERT_TRUE(l.send(s.r));
    auto m = l.message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msgtype, fsd::kCommand);
    EXPECT_EQ(m->command, s.r.command);
    EXPECT_EQ(m->seq, s.r.seq);
    EXPECT_EQ(m->completion, fsd::kSuccess);
    EXPECT_EQ(fsd::text_of(m->switchfabric_name), s.fabric);
    EXPECT_EQ(m->primary, s.primary);
    EXPECT_EQ(m->node_adapternum, 1u);
    ASSERT_EQ(m->node_count, 1u);
    fsd::NodeEntry e = m->own_entry();
    EXPECT_EQ(e.switchIP, own_address());
    EXPECT_EQ(e.externalIP, own_address());
    EXPECT_EQ(fsd::text_of(e.name), qdwin::node_name());
    EXPECT_EQ(e.fenced, s.fenced);
  }
  auto [rc, out] = l.ctl({"requests"});
  EXPECT_EQ(rc, 0);
  // The manager answers "ok 4" and the lines; meshmgrctl takes off the "ok" and its blank, leaving
  // the count first.
  EXPECT_NE(out.find("4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("seq=2 command=STARTCLUSTER"), std::string::npos) << out;
  // An empty name prints as nothing after its equals sign, hence the blank straight after
  // "backup=".
  EXPECT_NE(out.find("fabric=FAB1 backup= topology=NODE8CHIP1"), std::string::npos) << out;
  EXPECT_NE(out.find("seq=2147483647 command=FENCENODES stop=0"), std::string::npos) << out;
}

// Each case runs meshmgrctl and then checks the one message the manager sent. The table covers
// defaults for absent fields, names as well as bare numbers for codes, and both kinds of error
// argument.
TEST(Meshmgr, ControlCommandsSendTheirMessages) {
  link l;
  ASSERT_TRUE(l.connect());
  struct c {
    std::vector<std::string> args;
    uint32_t msgtype, completion, command;
  } cases[] = {
      {{"abort"}, fsd::kAbort, fsd::kSuccess, fsd::kNoCommand},
      {{"message", "NODECHANGE"}, fsd::kNodeChange, fsd::kSuccess, fsd::kNoCommand},
      {{"message", "TAKEOVER", "FAIL", "STARTCLUSTER", "7"}, fsd::kTakeover, fsd::kFail,
       fsd::kStartCluster},
      {{"message", "9"}, 9, fsd::kSuccess, fsd::kNoCommand},
      {{"error", "43", "5", "FAB1"}, fsd::kError, fsd::kSuccess, fsd::kNoCommand},
  };
  for (const auto& k : cases) {
    // Names the case by its first two words in a failure report.
    SCOPED_TRACE(k.args[0] + (k.args.size() > 1 ? " " + k.args[1] : ""));
    EXPECT_EQ(l.ctl(k.args).first, 0);
    auto m = l.message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->msgtype, k.msgtype);
    EXPECT_EQ(m->completion, k.completion);
    EXPECT_EQ(m->command, k.command);
    if (k.msgtype == fsd::kError) {
      EXPECT_EQ(m->message.id, 43u);
      ASSERT_EQ(m->message.argc, 2u);
      EXPECT_EQ(m->message.args[0].kind, fsd::kArgInt);
      // The integer 5 is stored low byte first, so it shows in value[0].
      EXPECT_EQ(m->message.args[0].value[0], 5);
      EXPECT_EQ(m->message.args[1].kind, fsd::kArgString);
      EXPECT_EQ(fsd::text_of(reinterpret_cast<const char*>(m->message.args[1].value), 32), "FAB1");
    }
    if (k.msgtype == fsd::kTakeover) {
      EXPECT_EQ(m->seq, 7u);
    }
  }
  // Writes of any length: 983 bytes come as one short message; 985 do not
  // fit the service's buffer.
  EXPECT_EQ(l.ctl({"heartbeats", "off"}).first, 0);
  std::this_thread::sleep_for(100ms);
  // Reads until 200 ms pass in silence. The last read stays pending with its 984-byte buffer, and
  // the next l.read takes it up.
  while (l.read(200ms)) {
  }
  EXPECT_EQ(l.ctl({"bytes", "983"}).first, 0);
  auto r = l.read(5s);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->bytes.size(), 983u);
  EXPECT_EQ(l.ctl({"bytes", "985"}).first, 0);
  r = l.read(5s);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  // 985 bytes are one more than the buffer takes, so the read fails and reports that the message
  // goes on.
  EXPECT_EQ(r->error, qdwin::ERROR_MORE_DATA);
  // Bad commands are refused with a reason.
  for (std::vector<std::string> bad : {std::vector<std::string>{"bytes", "0"},
                                       {"exit", "0x100000000"},
                                       {"late", "-1"},
                                       {"answer", "MAYBE"},
                                       {"frobnicate"}}) {
    auto [rc, out] = l.ctl(bad);
    // 1 means the manager refused the command; a bad command line would give 2.
    EXPECT_EQ(rc, 1) << bad[0];
    EXPECT_NE(out.find("error"), std::string::npos) << out;
  }
}

// Slot 1 must report adapter 2. The short period makes a heartbeat come at once, where the default
// would take a minute.
TEST(Meshmgr, AnswersFailLateAndHeartbeatsStop) {
  link l(1, {"QD_MESHMGR_HEARTBEAT_MS=50"});
  ASSERT_TRUE(l.connect());
  // Passes false so that message() returns the heartbeat it otherwise skips.
  auto hb = l.message(5s, false);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->msgtype, fsd::kHeartbeat);
  EXPECT_EQ(hb->node_adapternum, 2u);
  // Heartbeats answer no request, so their seq stays 0.
  EXPECT_EQ(hb->seq, 0u);

  EXPECT_EQ(l.ctl({"heartbeats", "off"}).first, 0);
  // Takes out heartbeats already in the pipe before the silence is tested.
  while (l.read(200ms)) {
  }
  EXPECT_FALSE(l.read(300ms)) << "a heartbeat after they were stopped";

  struct c {
    const char* answer;
    // The names are given in upper and in lower case; both must be understood.
    uint32_t completion;
  } cases[] = {{"FAIL", fsd::kFail}, {"notprimary", fsd::kNotPrimary}, {"success", fsd::kSuccess}};
  // Raised before each send, so the three cases use 11, 12 and 13, and an answer left over from an
  // earlier request would show.
  uint32_t seq = 10;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.answer);
    EXPECT_EQ(l.ctl({"answer", k.answer}).first, 0);
    ASSERT_TRUE(l.send(request(fsd::kGetClusterStatus, ++seq)));
    auto m = l.message();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->seq, seq);
    EXPECT_EQ(m->completion, k.completion);
  }
  // A failed start leaves the fabric as it was.
  EXPECT_EQ(l.ctl({"answer", "fail"}).first, 0);
  fsd::MeshmgrRequest start = request(fsd::kStartCluster, ++seq);
  fsd::set_text(start.fabricname, "NOPE");
  ASSERT_TRUE(l.send(start));
  auto m = l.message();
  ASSERT_TRUE(m);
  // No earlier request in this test named the fabric, so the name must still be empty.
  EXPECT_EQ(fsd::text_of(m->switchfabric_name), "");

  EXPECT_EQ(l.ctl({"late", "400"}).first, 0);
  ASSERT_TRUE(l.send(request(fsd::kGetClusterStatus, ++seq)));
  // The read begun here stays pending after its 150 ms, and the next l.message() gets the late
  // answer from it.
  EXPECT_FALSE(l.message(150ms)) << "answered before its delay";
  m = l.message();
  ASSERT_TRUE(m);
  // The late answer must be the one to this request; the completion is still "fail" from above and
  // is not checked here.
  EXPECT_EQ(m->seq, seq);
}

TEST(Meshmgr, ExitCodesArriveWhole) {
  // Each code needs more than the 8 bits of an ordinary exit status: 30022 is 0x7546 and would
  // arrive as 70.
  for (uint32_t code : {30022u, 30037u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(code);
    // A new link for each code, since the command ends the manager.
    link l;
    ASSERT_TRUE(l.connect());
    EXPECT_EQ(l.ctl({"exit", std::to_string(code)}).first, 0);
    ASSERT_EQ(qdwin::wait_process(l.proc(), 5000), qdwin::WAIT_OBJECT_0);
    uint32_t got = 0;
    ASSERT_TRUE(qdwin::get_exit_code_process(l.proc(), &got));
    EXPECT_EQ(got, code);
  }
}

// Closing both pipes makes the manager's pending read fail, which it takes as a normal end.
TEST(Meshmgr, EndsWhenTheServiceClosesItsPipes) {
  link l;
  ASSERT_TRUE(l.connect());
  l.close_pipes();
  ASSERT_EQ(qdwin::wait_process(l.proc(), 5000), qdwin::WAIT_OBJECT_0);
  // Starts at a value other than the expected 0, so a call that did not fill it in would show.
  uint32_t got = 99;
  ASSERT_TRUE(qdwin::get_exit_code_process(l.proc(), &got));
  EXPECT_EQ(got, 0u);
}

// The flag is written before a manager starts, because a manager looks for it only once, at its
// start.
TEST(Meshmgr, NeverConnectsWhenTold) {
  link probe(0, {}, false);  // its control command only
  // Frees the single instance of each pipe name for the links created below.
  probe.close_pipes();
  ASSERT_EQ(probe.ctl({"never-connect"}).first, 0);
  {
    link l;
    // Waits until the control socket answers; a manager that is still starting gives no answer
    // yet.
    ASSERT_TRUE(qdtest::wait_until([&] { return l.ctl({"state"}).second == "unconnected\n"; }, 5000));
    // An ordinary manager also says "unconnected" at first. It retries every 50 ms, so after 200
    // ms with both pipes present the state tells the two apart.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(l.ctl({"state"}).second, "unconnected\n");
    // abort needs the pipe, so an unconnected manager refuses it.
    EXPECT_EQ(l.ctl({"abort"}).first, 1);
  }
  // Removes the flag, so the next manager connects as usual; this shows that the earlier one
  // stayed away because of the flag.
  ASSERT_EQ(probe.ctl({"connect"}).first, 0);
  link l;
  EXPECT_TRUE(l.connect());
}

// Sends an "exit" as another user: it must get no answer and must not end the manager.
TEST(Meshmgr, ControlRefusesOtherUsers) {
  link l;
  ASSERT_TRUE(l.connect());
  int rc = qdtest::as_user(qdtest::nobody_uid, [] {
    std::string error;
    std::string answer = meshmgr::ctl_call(0, "exit 3", &error);
    // An empty answer is how ctl_call reports a failure, so 0 here means the other user was
    // refused.
    return answer.empty() ? 0 : 1;
  });
  if (rc == 125) GTEST_SKIP() << "needs root to take another user";
  EXPECT_EQ(rc, 0);
  // Still answering its own user shows that the refused "exit 3" was not carried out and that the
  // control thread goes on.
  EXPECT_EQ(l.ctl({"state"}).second, "connected\n");
}

// Asks l for the status until it lists count nodes (bounded): the last answer.
fsd::MeshmgrResponse status_with(link& l, uint32_t count, uint32_t* seq) {
  // Stays at its defaults when no answer comes, so callers must check node_count.
  fsd::MeshmgrResponse m;
  // At most 250 requests with 20 ms between them, about five seconds of pauses.
  for (int i = 0; i < 250; ++i) {
    // Counts up the caller's seq, so requests it sends afterwards carry on from there.
    if (!l.send(request(fsd::kGetClusterStatus, ++*seq))) break;
    auto got = l.message();
    if (!got) break;
    m = *got;
    if (m.node_count >= count) break;
    std::this_thread::sleep_for(20ms);  // the other node's entry comes once it connected
  }
  return m;
}

// Two nodes' switch managers, each on its node's pipes (node 2's service
// side in a child process: a process serves one instance of a pipe name),
// see one fabric: both entries with their addresses and names, a start
// through node 2 seen by node 1.
TEST(Meshmgr, NodesOfATestShareTheirFabric) {
  // Both nodes get the same directory, so their managers open the same state file.
  std::string fabric = fsdtest::shared_fabric_dir();
  fsdtest::switch_node n1("NODE1", "127.0.0.2", {2, fabric, 1000});
  fsdtest::switch_node n2("NODE2", "127.0.0.3", {2, fabric, 1000});
  pid_t child = qdtest::fork_child([&] {
    // Set in the child before its link is built, so that its pipes and manager belong to node 2.
    setenv("QD_INSTANCE_DIR", n2.instance().c_str(), 1);
    link l2(0, n2.env());
    // Each return value marks the step that failed; the parent expects 0 and shows the code
    // otherwise.
    if (!l2.connect()) return 10;
    uint32_t seq = 0;
    // Waits for both entries, so the parent's manager has to join while the child runs.
    fsd::MeshmgrResponse m = status_with(l2, 2, &seq);
    if (m.node_count != 2 || m.own_entry().switchIP != 0x7F000003u) return 11;
    fsd::MeshmgrRequest start = request(fsd::kStartCluster, ++seq);
    fsd::set_text(start.fabricname, "FAB1");
    // Takes the number from the answer because it depends on which manager joined first.
    start.primary = m.own_entry().number;
    if (!l2.send(start)) return 12;
    auto a = l2.message();
    if (!a || a->primary != 1 || fsd::text_of(a->primary_name) != "NODE2") return 13;
    return 0;
  });
  ASSERT_GT(child, 0);
  std::string own = qdwin::instance_dir();
  // Changed only while l1 is built, which creates its pipes and starts its manager as node 1; the
  // test's own value comes back right after.
  setenv("QD_INSTANCE_DIR", n1.instance().c_str(), 1);
  link l1(0, n1.env());
  setenv("QD_INSTANCE_DIR", own.c_str(), 1);
  ASSERT_TRUE(l1.connect());
  // Must follow l1.connect(), since the child waits for node 1's entry. Once it has ended, its
  // start is in the shared state.
  ASSERT_EQ(qdtest::wait_child(child, 15000), 0);

  // The first request is then 101, which the last check looks for in node 1's record.
  uint32_t seq = 100;
  // Node 2's manager has ended by now, but its entry stays in the file, so both nodes are still
  // listed.
  fsd::MeshmgrResponse m = status_with(l1, 2, &seq);
  ASSERT_EQ(m.node_count, 2u);
  EXPECT_EQ(m.own_entry().switchIP, 0x7F000002u);
  EXPECT_EQ(fsd::text_of(m.own_entry().name), "NODE1");
  // With two entries the indices are 0 and 1, so 1 minus the own index is the other node.
  fsd::NodeEntry other = m.node_at(1 - m.node_index);
  EXPECT_EQ(other.externalIP, 0x7F000003u);
  EXPECT_EQ(fsd::text_of(other.name), "NODE2");
  EXPECT_EQ(fsd::text_of(m.switchfabric_name), "FAB1");
  EXPECT_EQ(fsd::text_of(m.primary_name), "NODE2");
  EXPECT_EQ(m.primary, 0u) << "node 1 is not the primary";
  std::string out;
  EXPECT_EQ(n1.meshmgrctl(0, {"requests"}, &out), 0);
  EXPECT_NE(out.find("seq=101 command=GETCLUSTERSTATUS"), std::string::npos) << out;
}

// Two nodes' managers share one fabric: both entries, each its own index,
// the primary word only on the primary.
TEST(MeshmgrFabric, NodesShareOneFabric) {
  std::string dir = qdwin::instance_dir() + "/fabric";
  ASSERT_TRUE(qdwin::make_dirs(dir));
  // The fabric constructor reads this variable, so it has to be set only while the three objects
  // are built.
  setenv("QD_MESHMGR_FABRIC_DIR", dir.c_str(), 1);
  meshmgr::fabric a(1, meshmgr::address_of("127.0.0.2"), "NODE1");
  meshmgr::fabric b(1, meshmgr::address_of("127.0.0.3"), "NODE2");
  // Same node and directory as b but adapter 2, which gives it a state file of its own.
  meshmgr::fabric other(2, meshmgr::address_of("127.0.0.3"), "NODE2");
  unsetenv("QD_MESHMGR_FABRIC_DIR");
  // a joins first and gets number 0, b then gets 1.
  ASSERT_TRUE(a.join());
  ASSERT_TRUE(b.join());
  ASSERT_TRUE(a.join());  // a second join keeps the one entry
  ASSERT_TRUE(other.join());
  fsd::MeshmgrRequest start = request(fsd::kStartCluster, 1);
  fsd::set_text(start.fabricname, "FAB1");
  // Names b's node as primary although the request goes through a, so b must learn of it from the
  // file.
  start.primary = 1;
  ASSERT_TRUE(a.apply(start));
  fsd::MeshmgrResponse ma = a.message(fsd::kNodeChange);
  fsd::MeshmgrResponse mb = b.message(fsd::kNodeChange);
  ASSERT_EQ(ma.node_count, 2u);
  EXPECT_EQ(mb.node_count, 2u);
  EXPECT_EQ(ma.own_entry().switchIP, 0x7F000002u);
  EXPECT_EQ(mb.own_entry().switchIP, 0x7F000003u);
  EXPECT_EQ(mb.own_entry().number, 1u);
  // Both messages name NODE2 as primary, but only b's own message carries the nonzero primary
  // word.
  EXPECT_EQ(ma.primary, 0u);
  EXPECT_EQ(mb.primary, 1u);
  EXPECT_EQ(fsd::text_of(ma.primary_name), "NODE2");
  EXPECT_EQ(fsd::text_of(mb.switchfabric_name), "FAB1");
  EXPECT_EQ(other.message(fsd::kNodeChange).node_count, 1u) << "adapter 2 is another fabric";
  EXPECT_EQ(fsd::text_of(other.message(fsd::kNodeChange).switchfabric_name), "");
}

}  // namespace
