// qddg_ts: the topology services reporter (qddg_ts.h).
#include "qddg_ts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "qddg_.h"
#include "qddg_os.h"
#include "qdpl.h"

namespace {

constexpr int kEventWaitSeconds = 10;  // one event wait of the loop
constexpr unsigned kCell = 16;         // width of a table cell

// A table cell: the text, then blanks up to 16 characters.
void cell(qdgl_output& out, const char* text) {
  // A text of 16 or more characters gets no blank and runs into the next column. The comparison
  // also keeps the unsigned subtraction from wrapping. "adapter id" has 10 characters, so 6 blanks
  // follow.
  const size_t n = strlen(text);
  out << text;
  if (n < kCell) out.put_chars(' ', static_cast<unsigned>(kCell - n));
}

void cell(qdgl_output& out, int value) {
  // The longest 32-bit value, "-2147483648", takes 11 characters and the terminator, so 16 bytes
  // are enough.
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  cell(out, text);
}

void dashes(qdgl_output& out, unsigned n) {
  out.put_chars('-', n);
  out << kEol;
}

// A failed call's message through C stdio with no line end, in program
// order with what the stream holds.
void fail_line(qdgl_output& out, const char* format) {
  // The format must hold exactly one %d, which receives hb_get_errno().
  out.flush();
  printf(format, hb_get_errno());
  fflush(stdout);
}

[[noreturn]] void postcondition_failed() {
  throw exc_postcondition_failed_t(__FILE__, __LINE__, "exc_postcondition_failed");
}

}  // namespace

// The semaphore starts reset and is posted at once, because the event loop reads a set semaphore
// as "go on". Without the post a monitor run would stop after its first event wait.
qddg_ts::qddg_ts() : _run_sema(qdgl_sync_sema::state_reset), _group(new Hb_Group) {
  _run_sema.post();
}

qddg_ts::~qddg_ts() {
  bool wait = false;
  {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    _out << "Closing..." << kEol;
    _out.flush();
    // The reset is the stop request to the event loop; the loop's later post on the same semaphore
    // is the answer.
    _run_sema.reset();
    wait = _looping;
  }
  // The wait must stay outside the locked block: print_event and let_go take the same lock before
  // the loop can post, so waiting with it held would deadlock.
  if (wait) _run_sema.wait();
}

void qddg_ts::activate() { _summary = true; }

// Takes no lock itself, since run calls it with qddg_output_lock() held and a std::mutex cannot be
// locked twice by one thread.
void qddg_ts::usage() {
  _out << "usage:\tqddg qdts <diagnostic options> <help>" << kEol << "\tdiagnostic options" << kEol
       << "\t\tnone specified\t\t\tSummary report" << kEol
       << "\t\tmonitor -<monitored entity>\tContinuous report" << kEol
       << "\t\tmonitored entity\t\tQD component entity" << kEol << "\t\thelp\t\t\t\tHelp text"
       << kEol << "\tmonitored entity options" << kEol << "\t\tnone specified\tAll notifications"
       << kEol << "\t\t-adapter\tAdapter notifications" << kEol << "\t\t-node\t\tNode notifications"
       << kEol;
  _out.flush();
}

void qddg_ts::set_option(const qdgl_ntarray_of<char, 0>& word) {
  if (word == "monitor") {
    _mode = QDDG_MONITOR;
    return;
  }
  if (word == "detail") qddg_unsupported_option(_out);
  // "detail" falls through to here as well. Each word overwrites the mode, so the last one
  // decides.
  _mode = QDDG_HELP;
}

// Leaves the mode alone when it subscribes: "qdts -node" without "monitor" subscribes, prints the
// summary and ends.
void qddg_ts::set_entity(const qdgl_ntarray_of<char, 0>& word) {
  if (word == "adapter")
    subscribe(adapters);
  else if (word == "node")
    subscribe(nodes);
  else
    set_option("help");
}

void qddg_ts::subscribe(entity e) {
  Hb_Subscription_Group record;
  memset(&record, 0, sizeof record);
  const qddg_os_calls& os = qddg_os();
  const int filled = e == adapters ? os.hb_add_all_adapters_to_subscription_group(&record)
                                   : os.hb_add_all_nodes_to_subscription_group(&record);
  if (filled == HB_FAILURE) postcondition_failed();
  if (os.hb_subscribe(e == adapters ? "all adapters" : "all nodes", &record, 7) == HB_FAILURE)
    postcondition_failed();
  // One flag serves both entities. After "-adapter" alone, run finds it set and does not add the
  // nodes.
  _subscribed = true;
}

void qddg_ts::run() {
  qddg_component::run();
  if (_mode == QDDG_HELP) {
    std::lock_guard<std::mutex> g(qddg_output_lock());
    usage();
    return;
  }
  // A failed call cuts the summary short but not the run, so monitor mode still goes on to its
  // events.
  if (_summary) print_summary();
  if (_mode == QDDG_MONITOR) {
    {
      std::lock_guard<std::mutex> g(qddg_output_lock());
      _out << kEol << "EVENTS" << kEol << kEol;
      _out.flush();
    }
    if (!_subscribed) {
      subscribe(adapters);
      subscribe(nodes);
    }
    {
      std::lock_guard<std::mutex> g(qddg_output_lock());
      _looping = true;
    }
    // The loop lets go however it ends (a failed event ends it with an
    // exception), so that a destructor waiting for it is released.
    struct let_go {
      qddg_ts& ts;
      ~let_go() { ts.let_go(); }
    } guard{*this};
    for (;;) {
      print_event(kEventWaitSeconds);
      // A zero timeout only polls, and the manual-reset semaphore stays set after a successful
      // wait. A timeout therefore means the destructor has reset it. A reset that lands at the
      // start of the pause is noticed after that pause and one more event wait: with a 100 ms
      // pause, up to about 10.1 seconds.
      if (_run_sema.wait(0) == qdgl_wait_timed_out) break;
      qdpl_sleep(qddg_os().pause_ms);
    }
    return;
  }
  let_go();
}

// Clearing the flag and posting must share one hold of the lock. Otherwise a destructor could
// still see _looping set, reset the semaphore after this post and wait for a post that never
// comes.
void qddg_ts::let_go() {
  std::lock_guard<std::mutex> g(qddg_output_lock());
  _looping = false;
  _run_sema.post();
}

void qddg_ts::print_summary() {
  qdgl_output& out = _out;
  int node_count = 0, adapter_count = 0, network_count = 0;
  // The first call connects to the daemon: made without the output lock.
  const int counted = qddg_os().hb_get_number_of_configured_nodes(&node_count);
  std::lock_guard<std::mutex> g(qddg_output_lock());
  if (counted == HB_FAILURE) return fail_line(out, "hb_get_number_of_configured_nodes failed (%d)");
  if (hb_get_number_of_configured_adapters(&adapter_count) == HB_FAILURE)
    return fail_line(out, "hb_get_number_of_configured_adapters failed (%d)");
  if (hb_get_number_of_configured_networks(&network_count) == HB_FAILURE)
    return fail_line(out, "hb_get_number_of_configured_networks failed (%d)");
  out << kEol << "Total configured nodes\t\t= " << node_count << kEol
      << "Total configured adapters\t= " << adapter_count << kEol
      << "Total configured networks (MAX)\t= " << network_count << kEol << kEol;

  out << "ADAPTER INFORMATION" << kEol << kEol;
  // Four columns of 16 characters.
  dashes(out, 64);
  cell(out, "adapter id");
  cell(out, "node");
  cell(out, "ip address");
  cell(out, "type");
  out << kEol;
  dashes(out, 64);
  short adapter = 0;
  int cursor = 0;
  for (int rc = hb_get_first_configured_adapter_number(&adapter, &cursor); rc == HB_SUCCESS;
       rc = hb_get_next_configured_adapter_number(&adapter, &cursor)) {
    int address = 0;
    short node = 0;
    char type[HB_ADAPTER_TYPE_SIZE] = {};
    if (hb_get_adapter_address_by_number(adapter, &address) != HB_SUCCESS)
      return fail_line(out, "hb_get_adapter_address_by_number failed (%d)");
    if (hb_get_node_number_by_adapter_number(adapter, &node) != HB_SUCCESS)
      return fail_line(out, "hb_get_node_number_by_adapter_number (%d)");
    if (hb_get_adapter_type_by_number(adapter, type) != HB_SUCCESS)
      return fail_line(out, "hb_get_adapter_type_by_number (%d)");
    // Guarantees a terminator even if the call filled the whole array; the last character is then
    // given up.
    type[sizeof type - 1] = '\0';
    in_addr a{};
    a.s_addr = static_cast<in_addr_t>(address);
    // INET_ADDRSTRLEN counts the terminator, so a dotted address has at most 15 characters and
    // keeps at least one blank in its cell.
    char dotted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, dotted, sizeof dotted);
    cell(out, adapter);
    cell(out, node);
    cell(out, dotted);
    out << type << kEol;
    out.flush();
  }
  dashes(out, 64);
  out << kEol << "NODE INFORMATION" << kEol;
  short node = 0;
  // The adapter walk has used this cursor, so it goes back to zero before the node walk starts.
  cursor = 0;
  for (int rc = hb_get_first_configured_node_number(&node, &cursor); rc == HB_SUCCESS;
       rc = hb_get_next_configured_node_number(&node, &cursor))
    out << static_cast<int>(node) << kEol;

  out << kEol << "NETWORK INFORMATION" << kEol << kEol;
  dashes(out, 48);
  cell(out, "id");
  cell(out, "name");
  cell(out, "type");
  out << kEol;
  dashes(out, 48);
  short network = 0;
  cursor = 0;
  for (int rc = hb_get_first_configured_network_number(&network, &cursor); rc == HB_SUCCESS;
       rc = hb_get_next_configured_network_number(&network, &cursor)) {
    char name[HB_NETWORK_NAME_SIZE] = {};
    char type[HB_NETWORK_TYPE_SIZE] = {};
    if (hb_get_network_name_by_number(network, name) != HB_SUCCESS)
      return fail_line(out, "hb_get_network_name_by_number (%d)");
    if (hb_get_network_type_by_number(network, type) != HB_SUCCESS)
      return fail_line(out, "hb_get_network_type_by_number (%d)");
    name[sizeof name - 1] = '\0';
    type[sizeof type - 1] = '\0';
    cell(out, network);
    cell(out, name);
    // The last column is padded here, unlike in the adapter table. The cluster test compares these
    // blanks byte for byte.
    cell(out, type);
    out << kEol;
  }
  dashes(out, 48);
  out.flush();
}

// Handles at most one event per call. A timeout prints nothing, another error prints its number,
// and both return normally, so the caller's loop continues.
void qddg_ts::print_event(int timeout_seconds) {
  Hb_Timeout timeout{timeout_seconds, 0};
  Hb_Event event = Hb_No_Event;
  char name[HB_GROUP_NAME_SIZE] = {};
  // Cleared before each wait: a configuration update fills no record, and
  // its "Group type:" line must not show what an earlier event left.
  memset(_group.get(), 0, sizeof *_group);
  const int rc = qddg_os().hb_get_event_message(&timeout, &event, name, _group.get());
  std::lock_guard<std::mutex> g(qddg_output_lock());
  qdgl_output& out = _out;
  if (rc != HB_SUCCESS) {
    const int error = hb_get_errno();
    if (error != HB_ETIMEDOUT) {
      out << "hb_get_event_message() returned: " << error << kEol;
      out.flush();
    }
    return;
  }
  name[sizeof name - 1] = '\0';
  const int code = static_cast<int>(event);
  out << "Event:\t" << code << "\t";
  if (code == Hb_No_Event) {
    out << "Hb_No_Event";
    out.flush();
    return;
  }
  // The code is a set of bits, and the first match in this order gives the name. Code 4 prints
  // Hb_New_Group and 128 Hb_Config_Update; 5 would print Hb_Death, with the number still showing
  // both bits.
  if (code & Hb_Death)
    out << "Hb_Death ";
  else if (code & Hb_Join)
    out << "Hb_Join ";
  else if (code & Hb_New_Group)
    out << "Hb_New_Group ";
  else if (code & Hb_Config_Update)
    out << "Hb_Config_Update ";
  out << kEol;
  // The first word of the record tells the kind of group. The zeroed record of a configuration
  // update reads as Hb_Node_Group, which is the type the cluster test expects there.
  const int type = _group->word[0];
  out << "Group name:\t" << name << kEol << "Group type:\t"
      << (type == Hb_Node_Group      ? "Hb_Node_Group "
          : type == Hb_Adapter_Group ? "Hb_Adapter_Group "
                                     : "Unknown")
      << kEol << kEol;
  // Without this test an update, whose type reads as a node group, would be printed as a node
  // list.
  if (!(code & Hb_Config_Update)) {
    if (type == Hb_Node_Group)
      out << qddg_node_group(*_group, out) << kEol;
    else if (type == Hb_Adapter_Group)
      out << qddg_adapter_group(*_group, out, code) << kEol;
  }
  dashes(out, 48);
  out.flush();
}
