// wyqd_control_server.cpp: family 0x03 on the receiving node: the local
// MSCS controls, the cached node and interface reads, the proposals and
// the group's answer relayed in each command's reply form
// (wyqd_control_family.h).
#include <string.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "qdgl_exc.h"
#include "qdwin/errors.h"
#include "wygl_gs_peer.h"
#include "wyqd_agent_event.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_family.h"
#include "wyqd_config_util.h"
#include "wyqd_control_cache.h"
#include "wyqd_control_family.h"
#include "wyqd_control_ms.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_ms_api.h"
#include "wyqd_registry_family.h"
#include "wyqd_trace.h"
#include "wyut.h"

using namespace qdwin;

namespace {

constexpr uint32_t kDenied = 5;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kNotSupported = 50;
constexpr uint32_t kMoreData = 234;
constexpr uint32_t kNoMoreItems = 259;
constexpr uint32_t kStored = 5024;
constexpr uint32_t kTypeBuffer = 1040;
const wchar_t kProductGroup[] = L"WYClusterGroup";

// Resource types whose disk information is refused.
const wchar_t* const kKnownTypes[] = {
    L"_MERVOX_HIDDEN", L"wytimeserv", L"Distributed Transaction Coordinator", L"File Share",
    L"Generic Application", L"Generic Service", L"IIS Virtual Root", L"IP Address", L"Local Quorum",
    L"Microsoft Message Queue Server", L"Network Name", L"Print Spooler", L"Time Service"};

// Takes one value off the stream. The answers are read by position, so it also serves to step over
// a value that is not needed.
qdgl_value next(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return v;
}

// A reply value of the output: its bytes, or its byte count when the
// request gave no buffer.
qdgl_value output_value(const std::vector<unsigned char>& buffer, int out_size, uint32_t bytes) {
  if (out_size == 0) return qdgl_value(static_cast<int>(bytes));
  // Bounds the copy by what the vector holds, so a reported count larger than the allocation
  // cannot read past its end.
  const uint32_t n = std::min<uint32_t>(bytes, static_cast<uint32_t>(buffer.size()));
  return qdgl_value(qdgl_refcounted_vector_of<unsigned char>(buffer.data(), static_cast<int>(n)));
}

// The number of values depends on rc, so a reader must look at rc first. 234 with 300 bytes needed
// writes 234, 300, 0, 0; success writes 0, the output, 0, 0; a refusal such as 5 writes 5, 0, 0.
void read_reply(wyqd_ha_rpc_server_request& request, uint32_t rc, const std::vector<unsigned char>& buffer,
                int out_size, uint32_t bytes) {
  request << static_cast<int>(rc);
  if (rc == kMoreData)
    request << static_cast<int>(bytes);
  else if (rc == 0)
    request << output_value(buffer, out_size, bytes);
  request << 0 << 0;
}

// Proposes the header, the body and the last INT; the answer's stream.
void propose(qdgl_gs_peer_request& p, const wyqd_ha_command& header, const wyqd_control_body& body, int last) {
  // The voter reads in this order: the body with out_size as its tail, then the last INT. The
  // resource commands put the proposing node's number there, which resource_check compares with
  // the voter's own; the others send 0.
  p << header;
  wyqd_control_body_write(p, body);
  p << body.out_size << last;
  p.end_of_request();
}

// Records the reply against the client once the group approved it.
void record(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  // Takes the reply bytes written so far, so it has to be called after the complete reply is in
  // the request. Without a manager nothing is recorded.
  if (wyqd_ha_server_manager::exists())
    wyqd_ha_server_manager::getSelf().command_executed(header, request.reply_bytes());
}

// The group held at the agent for one property change.
struct group_hold {
  // These fields make up the unlock text, so they are filled before take(). The tail is the
  // resource of a resource change and stays empty for a group change.
  int command = 0;
  std::wstring group, tail;
  // True only between a successful take() and the first release().
  bool held = false;

  // A failed lock leaves held false, so a later release() sends nothing for a group this request
  // does not hold.
  uint32_t take() {
    uint32_t rc = wyqd_agent_event_send(WYQD_AGENT_GROUP_LOCK, group.c_str());
    held = rc == 0;
    return rc;
  }
  // The flag is cleared before the send, so a second call does nothing. That matters when a
  // handler has released and then throws while writing its reply: wyqd_process_control calls
  // release again from its catch.
  void release(uint32_t rc) {
    if (!held) return;
    held = false;
    // Four fields parted by blanks. Command 0x1030006 with rc 0 gives "16973830 0", the group and
    // an empty tail, so the text then ends in a blank.
    const std::wstring text = std::to_wstring(command) + L" " + std::to_wstring(rc) + L" " + group + L" " + tail;
    uint32_t r = wyqd_config_guarded("Catch ERROR exc rc=%d\n", [&] {
      return wyqd_agent_event_send(WYQD_AGENT_GROUP_UNLOCK, text.c_str());
    });
    // A failed unlock is only traced: the outcome of the change is settled by now and the client
    // still gets that rc.
    if (r != 0) wyqd_trace("release %ls failed rc=%d (0x%x)\n", text.c_str(), r, r);
  }
};

// Runs the control on this node alone; nothing is proposed and nothing is recorded.
int direct(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  wyqd_control_body b;
  wyqd_control_body_read(request, &b);
  // The request object takes the reply too. The handlers therefore read what they need, consume
  // the request, and only then write.
  request.consume_request();
  std::vector<unsigned char> buffer;
  uint32_t bytes = 0;
  // A refused size or a failed allocation skips the control and travels as the rc of the ordinary
  // reply.
  uint32_t rc = wyqd_control_out_buffer(b.out_size, &buffer);
  if (rc == 0)
    rc = wyqd_control_ms_control(header.getCommand(), b.object_text(), b.code, b.input_data(), b.input_size(),
                                 buffer.empty() ? nullptr : buffer.data(), static_cast<uint32_t>(b.out_size), &bytes);
  read_reply(request, rc, buffer, b.out_size, bytes);
  return static_cast<int>(rc);
}

// Exact comparison, case included.
bool known_type(const wchar_t* type) {
  for (const wchar_t* t : kKnownTypes)
    if (wcscmp(type, t) == 0) return true;
  return false;
}

// Only disk information asked through the group command is proposed, after its type has passed and
// its group was found. Everything else is read on this node. Both ways leave their result in rc,
// buffer and bytes, which the reply at the end is made of.
int resource_read(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  wyqd_control_body b;
  wyqd_control_body_read(request, &b);
  request.consume_request();
  const int local = wyqd_config_local_node();
  std::vector<unsigned char> buffer;
  uint32_t bytes = 0;
  uint32_t rc = wyqd_control_out_buffer(b.out_size, &buffer);
  void* out = buffer.empty() ? nullptr : buffer.data();
  const uint32_t size = static_cast<uint32_t>(b.out_size);
  // Used twice: for the plain local reads, and for a disk read that brought no answer from the
  // group.
  auto local_control = [&] {
    return wyqd_control_ms_control(header.getCommand(), b.object_text(), b.code, b.input_data(), b.input_size(),
                                   out, size, &bytes);
  };
  // Nothing to do: the code from the buffer step goes straight to the reply at the end.
  if (rc != 0) {
  } else if (b.code != WYQD_CLUSCTL_RESOURCE_STORAGE_GET_DISK_INFO ||
             header.getCommand() != WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK) {
    // Only the group command proposes: the direct one is served under the
    // group lock, which the vote on this node needs.
    rc = local_control();
  } else {
    // The type asked into a buffer of its own: the caller's may be absent
    // or too small for a type name.
    std::vector<unsigned char> type(kTypeBuffer + sizeof(wchar_t), 0);
    uint32_t got = 0;
    // The size offered is one wchar_t less than the vector holds, so the zero at its end closes
    // the text for the comparison below.
    rc = wyqd_control_ms_control(header.getCommand(), b.object_text(), WYQD_CLUSCTL_RESOURCE_GET_RESOURCE_TYPE,
                                 nullptr, 0, type.data(), kTypeBuffer, &got);
    // Refused before anything is proposed, in the form read_reply gives to a code other than 0 and
    // 234.
    if (rc == 0 && known_type(reinterpret_cast<const wchar_t*>(type.data()))) {
      request << static_cast<int>(kInvalidFunction) << 0 << 0;
      return static_cast<int>(kInvalidFunction);
    }
    std::wstring group;
    // Only the code of the lookup counts here: a resource whose group cannot be found is answered
    // with that code and not proposed.
    if (rc == 0) rc = wyqd_config_resource_group_uuid(b.object, &group);
    if (rc == 0) {
      qdgl_gs_peer_request p(qdgl_gs_peer::peer());
      propose(p, header, b, local);
      qdgl_value first = next(p);
      // In the voter, a node that does not own the group, or whose resource is not in state 2,
      // writes no message. An answer without a first value therefore leaves the read to this
      // node's own MSCS.
      if (first.is_null() || first.is_eoi()) {
        rc = local_control();
      } else {
        // This is the vote's rc. When it is not 0 no header or status is read, and the code goes
        // to the reply at the end.
        rc = static_cast<uint32_t>(first.as_int());
        if (rc == 0) {
          // The echoed header is not used, but it must be read off to reach the status behind it.
          wyqd_ha_command answered(p);
          rc = static_cast<uint32_t>(wyqd_read_int(p));
          if (rc == kMoreData) {
            bytes = static_cast<uint32_t>(wyqd_read_int(p));
          } else if (rc == 0 || rc == kStored) {
            // Steps over the object, host, code and input that wyqd_control_body_write put in
            // front of the output. The type flag behind the output is left unread.
            for (int i = 0; i < 4; ++i) next(p);
            qdgl_value o = next(p);
            if (o.is_bin()) {
              const auto& v = o.as_bin();
              // The owner's byte count is bounded by the local buffer before the copy.
              bytes = std::min<uint32_t>(v.length(), static_cast<uint32_t>(buffer.size()));
              if (bytes) memcpy(buffer.data(), static_cast<const unsigned char*>(v), bytes);
            } else {
              // A request with out_size 0 gets an INT from the owner: the byte count instead of
              // the bytes.
              bytes = static_cast<uint32_t>(o.as_int());
            }
          }
          // Returns here and not through the common end, because only an answer that came from the
          // group is recorded.
          read_reply(request, rc, buffer, b.out_size, bytes);
          record(request, header);
          return static_cast<int>(rc);
        }
      }
    }
  }
  read_reply(request, rc, buffer, b.out_size, bytes);
  return static_cast<int>(rc);
}

// The member reply: rc, the empty header, the status and what follows it.
void member_reply(wyqd_ha_rpc_server_request& request, uint32_t rc, uint32_t status, const wyqd_control_body& b,
                  const qdgl_value& host, const qdgl_value& output, uint32_t needed) {
  // rc speaks for the request, status for the control itself. A status other than 0 and 234 ends
  // the reply, so a caller must not expect values behind it.
  request << static_cast<int>(rc) << wyqd_ha_command() << static_cast<int>(status);
  if (status == kMoreData) {
    request << static_cast<int>(needed);
  } else if (status == 0) {
    request << b.object_value << host << b.code << b.input_value << output;
  }
}

// Tries three sources in turn: this node's cache, the owning node through the group, and a
// substitute when the owner is silent. The host value tells them apart in part: the substitute
// sends INT 0 there, the cache echoes the request's.
int member_read(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  const int cmd = header.getCommand();
  wyqd_control_body b;
  wyqd_control_body_read(request, &b);
  request.consume_request();
  // The object must be text, because it becomes the cache key just below.
  if (!wyqd_control_size_ok(b.out_size) || !b.has_object) {
    member_reply(request, WYQD_RC_INVALID_PARAMETER, WYQD_RC_INVALID_PARAMETER, b, b.host_value, qdgl_value(), 0);
    return static_cast<int>(WYQD_RC_INVALID_PARAMETER);
  }
  const auto uuid = b.object_value.as_uni();
  // The cache first; an entry flushed between contains and find is asked
  // of the group.
  try {
    wyqd_control_cache& cache = wyqd_control_cache::cache();
    if (cache.contains(uuid, b.code)) {
      wyqd_control_cache::bytes cached = cache.find(uuid, b.code);
      const uint32_t length = cached.length();
      // With 300 bytes cached, an out_size of 400 gets the bytes, while 100 or 0 gets status 234
      // and the size 300.
      if (static_cast<uint32_t>(b.out_size) < length) {
        member_reply(request, 0, kMoreData, b, b.host_value, qdgl_value(), length);
      } else {
        member_reply(request, 0, 0, b, b.host_value,
                     b.out_size ? qdgl_value(cached) : qdgl_value(static_cast<int>(length)), 0);
      }
      return 0;
    }
  } catch (...) {
    wyqd_trace("Exception thrown, probably due to cache (%ls, %d) flushed", b.object.c_str(), b.code);
  }
  std::vector<unsigned char> buffer;
  // Only the interface read can be served from this node when the owner is silent, so only it
  // needs a local buffer. A bad size or lack of memory is reported before anything is proposed.
  if (cmd == WYQD_CMD_R_CLUSTER_NETINTERFACE_CONTROL) {
    uint32_t rc = wyqd_control_out_buffer(b.out_size, &buffer);
    if (rc != 0) {
      member_reply(request, rc, rc, b, b.host_value, qdgl_value(), 0);
      return static_cast<int>(rc);
    }
  }
  qdgl_gs_peer_request p(qdgl_gs_peer::peer());
  propose(p, header, b, 0);
  qdgl_value first = next(p);
  if (first.is_null() || first.is_eoi()) {
    // The owner did not answer.
    const qdgl_value host(0);
    // A silent node is a success without data: status 0, with INT 0 as both host and output.
    if (cmd == WYQD_CMD_R_CLUSTER_NODE_CONTROL) {
      wyqd_trace("Node %ls down, no data retrieved", b.object.c_str());
      member_reply(request, 0, 0, b, host, qdgl_value(0), 0);
      return 0;
    }
    uint32_t bytes = 0;
    const uint32_t code = wyqd_control_netinterface_local_properties(
        cmd, b.object_text(), b.code, b.input_data(), b.input_size(), buffer.empty() ? nullptr : buffer.data(),
        static_cast<uint32_t>(b.out_size), &bytes);
    // 234 travels as the status, so that the caller reads the size needed
    // behind the header.
    const uint32_t rc = code == kMoreData ? 0 : code;
    // bytes goes in twice: within the output value for status 0, and as the size needed for 234.
    // Code 50 is sent as both rc and status; 234 is sent as rc 0 and status 234.
    member_reply(request, rc, code, b, host, output_value(buffer, b.out_size, bytes), bytes);
    return static_cast<int>(rc);
  }
  const uint32_t rc = static_cast<uint32_t>(first.as_int());
  // A vote that failed is passed on as the bare code, without header or status, and is not
  // recorded.
  if (rc != 0) {
    request << static_cast<int>(rc);
    return static_cast<int>(rc);
  }
  wyqd_ha_command answered(p);
  const uint32_t status = static_cast<uint32_t>(wyqd_read_int(p));
  uint32_t needed = 0;
  qdgl_value host = b.host_value, output;
  if (status == kMoreData) {
    needed = static_cast<uint32_t>(wyqd_read_int(p));
  } else if (status == 0 || status == kStored) {
    // The reply repeats the owner's values, read in the order wyqd_control_body_write wrote them.
    // out_size remains the one of this request and decides below what kind of output is expected.
    b.object_value = next(p);
    host = next(p);
    b.code = wyqd_read_int(p);
    b.input_value = next(p);
    output = next(p);
    // Only real output is cached. With out_size 0 the output is a mere byte count, which must not
    // be stored as the property data.
    if (b.out_size != 0 && output.is_bin()) {
      try {
        wyqd_control_cache::cache().insert(b.object_value.as_uni(), b.code, output.as_bin());
      } catch (...) {
        // A cache that cannot take the entry does not fail the read, as the output is already at
        // hand.
        wyqd_trace("Exception thrown, cache (%ls, %d) failed", b.object.c_str(), b.code);
      }
    } else {
      output = qdgl_value(output.as_int());
    }
  }
  // rc is 0 whatever the control gave, since its own result travels as the status.
  member_reply(request, 0, status, b, host, output, needed);
  record(request, header);
  return 0;
}

// The checks that need no group come first, then the agent's hold, the proposal, the release and
// the reply. A refused request thus reaches neither the agent nor the group.
int group_change(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header, group_hold& hold) {
  wyqd_control_body b;
  wyqd_control_body_read(request, &b);
  request.consume_request();
  uint32_t rc = 0;
  // The object becomes a field of the blank-separated text that release() sends, so it has to pass
  // as a word before the hold is taken.
  if (!b.has_object || !wyqd_agent_entry_word(b.object.c_str()) || !wyqd_control_size_ok(b.out_size))
    rc = WYQD_RC_INVALID_PARAMETER;
  else if (wyqd_control_reserved_group_rename(b.object, b.code, b.input_data(), b.input_size()))
    rc = kDenied;
  bool approved = false;
  if (rc == 0) {
    // Set before the lock is asked for, since release() builds its text from them even when it is
    // called from an exception handler.
    hold.command = header.getCommand();
    hold.group = b.object;
    rc = hold.take();
  }
  if (rc == 0) {
    qdgl_gs_peer_request p(qdgl_gs_peer::peer());
    propose(p, header, b, 0);
    // An exception from here leaves through wyqd_process_control, which releases the hold.
    rc = static_cast<uint32_t>(next(p).as_int());
    approved = rc == 0;
  }
  // Also reached after a refusal or a failed lock, where held is false and nothing is sent.
  hold.release(rc);
  request << static_cast<int>(rc);
  if (approved) record(request, header);
  return static_cast<int>(rc);
}

// Works like group_change, but the hold is on the group that contains the resource, with the
// resource as the tail, and the client gets the rest of the group's answer behind rc.
int resource_change(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header, group_hold& hold) {
  wyqd_control_body b;
  wyqd_control_body_read(request, &b);
  request.consume_request();
  const int local = wyqd_config_local_node();
  uint32_t rc = 0;
  std::wstring group;
  if (!b.has_object || !wyqd_agent_entry_word(b.object.c_str()) || !wyqd_control_size_ok(b.out_size))
    rc = WYQD_RC_INVALID_PARAMETER;
  if (rc == 0) rc = wyqd_config_resource_group_uuid(b.object, &group);
  // Comes after the group lookup because the refusal depends on which group the resource is in.
  if (rc == 0 && wyqd_control_reserved_resource_rename(group, b.object, b.code, b.input_data(), b.input_size()))
    rc = kDenied;
  if (rc == 0) {
    hold.command = header.getCommand();
    hold.group = group;
    hold.tail = b.object;
    rc = hold.take();
  }
  // No release is needed on this path: either the lock was never asked for or it was not granted.
  if (rc != 0) {
    request << static_cast<int>(rc);
    return static_cast<int>(rc);
  }
  qdgl_gs_peer_request p(qdgl_gs_peer::peer());
  propose(p, header, b, local);
  rc = static_cast<uint32_t>(next(p).as_int());
  // This is the vote's rc. For an "IP Address" or "Network Name" the voter votes 0 and puts the
  // control's own result in the status, so 0 here does not prove that the control succeeded.
  hold.release(rc);
  // The first INT has already been taken off p, so it is written again in front of the rest.
  request << static_cast<int>(rc) << static_cast<qdgl_input&>(p);
  if (rc == 0) record(request, header);
  return static_cast<int>(rc);
}

// Relays both ways without looking at the answer. The returned 0 only says that the relay was
// done; the group's rc is in the reply.
int forward(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  wyqd_control_body b;
  wyqd_control_body_read(request, &b);
  if (!wyqd_control_size_ok(b.out_size)) {
    request.consume_request();
    request << static_cast<int>(WYQD_RC_INVALID_PARAMETER);
    return static_cast<int>(WYQD_RC_INVALID_PARAMETER);
  }
  qdgl_gs_peer_request p(qdgl_gs_peer::peer());
  p << header;
  wyqd_control_body_write(p, b);
  // What is left of the request goes between out_size and the last INT, so the request may be
  // consumed only after this line.
  p << b.out_size << static_cast<qdgl_input&>(request) << 0;
  request.consume_request();
  p.end_of_request();
  request << static_cast<qdgl_input&>(p);
  return 0;
}

// The walk of a change's input list: true when it holds a REG_SZ "Name".
bool gives_name(const void* in, uint32_t in_size) {
  if (!in) return false;
  // Null starts the walk; each call moves it on to the next property.
  const void* position = nullptr;
  std::vector<wchar_t> name(260);
  std::vector<unsigned char> data(4096);
  // The bound ends the walk even if the position should stop advancing.
  for (int i = 0; i < 100000; ++i) {
    // Set anew for each property, because the call takes the sizes by pointer and may change them.
    DWORD type = 0, chars = 260, size = 4096;
    const DWORD rc = wyut_proplist_get(in, in_size, &position, &type, name.data(), &chars, data.data(), &size);
    if (rc != 0) return false;  // 259 at the end; an error ends the check
    // The value is not compared, so giving the present name again counts as well.
    if (type == REG_SZ && wcscmp(name.data(), L"Name") == 0) return true;
  }
  return false;
}

}  // namespace

// The voter applies this same check, so both sides agree on which sizes are valid.
bool wyqd_control_size_ok(int size) { return wyqd_client_size_ok(size); }

// Leaves the stream right behind out_size. What follows depends on the command: the voter reads
// one more INT there, forward passes the remainder on.
void wyqd_control_body_read(qdgl_input& in, wyqd_control_body* b) {
  wyqd_control_body_read_head(in, b);
  b->out_size = wyqd_read_int(in);
}

// Keeps the object, host and input both as raw values, for echoing them unchanged, and in decoded
// form for the calls on this node.
void wyqd_control_body_read_head(qdgl_input& in, wyqd_control_body* b) {
  in >> b->object_value;
  b->has_object = b->object_value.is_uni();
  b->object = wyqd_wide(b->object_value);
  in >> b->host_value;
  b->host = wyqd_wide(b->host_value);
  b->code = wyqd_read_int(in);
  in >> b->input_value;
  b->has_input = b->input_value.is_bin();
  if (b->has_input) {
    const auto& v = b->input_value.as_bin();
    const unsigned char* p = v;
    b->input.assign(p, p + v.length());
  } else {
    b->input_value.as_int();  // INT 0: no input; another kind throws
  }
}

// Writes the raw values, so a change to the decoded object or input alone would not go out.
// out_size is left to the caller: proposals put it next, answers put their output there.
void wyqd_control_body_write(qdgl_output& out, const wyqd_control_body& b) {
  out << b.object_value << b.host_value << b.code << b.input_value;
}

// Size 0 succeeds and leaves the buffer as it was, which callers turn into a null pointer.
// Otherwise at least 256 zeroed bytes are made: 40 gives 256, 1000 gives 1000. Callers must
// therefore pass on the size requested, not the vector's.
uint32_t wyqd_control_out_buffer(int size, std::vector<unsigned char>* buffer) {
  if (!wyqd_control_size_ok(size)) return WYQD_RC_INVALID_PARAMETER;
  if (size == 0) return 0;
  try {
    buffer->assign(std::max(static_cast<size_t>(size), static_cast<size_t>(256)), 0);
  } catch (const std::bad_alloc&) {
    // Turned into a code so that the client gets a normal reply.
    return WYQD_RC_NO_MEMORY;
  }
  return 0;
}

// Maps the command to a kind of object, turns the uuid into the name MSCS is asked by, and runs
// the control. Resource types are addressed by the given text itself and skip the lookup.
uint32_t wyqd_control_ms_control(int command, const wchar_t* object, int code, void* in, uint32_t in_size,
                                 void* out, uint32_t out_size, uint32_t* bytes) {
  if (!object) return WYQD_RC_INVALID_PARAMETER;
  int kind = 0;
  switch (command) {
    case WYQD_CMD_CLUSTER_GROUP_CONTROL_DIRECT: kind = WYUT_CLUSTER_GROUP; break;
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DIRECT:
    case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK: kind = WYUT_CLUSTER_RESOURCE; break;
    case WYQD_CMD_CLUSTER_NETWORK_CONTROL_DIRECT: kind = WYUT_CLUSTER_NETWORK; break;
    case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL_DIRECT:
      // The longest type name accepted has 259 characters.
      if (wcslen(object) >= 260) return WYQD_RC_INVALID_PARAMETER;
      return wyqd_control_type_control(object, code, in, in_size, out, out_size, bytes);
    default: return WYQD_RC_INVALID_COMMAND;
  }
  std::wstring name;
  uint32_t rc = wyqd_config_uuid_to_name(object, kind, &name);
  if (rc != 0) return rc;
  rc = wyqd_control_object_control(kind, name.c_str(), code, in, in_size, out, out_size, bytes);
  // Only a successful call with a buffer has a property list to patch, and *bytes is then its
  // length.
  if (rc == 0 && out && out_size != 0) {
    if (code == WYQD_CLUSCTL_GROUP_GET_COMMON_PROPERTIES)
      rc = wyqd_control_persistent_state_patch(out, *bytes, L"Tallowmere\\Property\\Groups", object,
                                               L"PersistentState");
    else if (code == WYQD_CLUSCTL_RESOURCE_GET_COMMON_PROPERTIES)
      rc = wyqd_control_persistent_state_patch(out, *bytes, L"Tallowmere\\Property\\Resources", object,
                                               L"PersistentState");
  }
  return rc;
}

// Overwrites one DWORD of a property list with the value kept in the cluster hive under base and
// object. A list without that property is left alone and counts as success.
uint32_t wyqd_control_persistent_state_patch(void* out, uint32_t out_size, const wchar_t* base, const wchar_t* object,
                                             const wchar_t* value_name) {
  DWORD found = 0;
  void* value = wyut_proplist_search(out, out_size, value_name, &found);
  if (!value) {
    // The search reports its reason through the last error, so it is fetched before any other call
    // can change it.
    const uint32_t e = get_last_error();
    return e == kNoMoreItems ? 0 : e;
  }
  wchar_t* path = nullptr;
  uint32_t rc = wyqd_misc_key_path_join(base, object, &path);
  if (rc != 0) return rc;
  uint32_t type = 0, dword = 0, size = sizeof(dword);
  rc = wyqd_cluster_value_get(path, WYQD_CONFIG_KEY_READ, value_name, &type, &dword, &size);
  free(path);
  // A value that was never stored counts as 0; other read errors are returned and leave the list
  // untouched.
  if (rc == ERROR_FILE_NOT_FOUND) {
    dword = 0;
    rc = 0;
  } else if (rc == 0 && type != REG_DWORD) {
    rc = WYQD_RC_INVALID_PARAMETER;
  }
  // value points into the caller's buffer, so the list is changed in place and keeps its length.
  if (rc == 0) rc = wyut_proplist_replace_dw(value, dword);
  return rc;
}

// Rebuilds the interface's read-only common properties from the cluster hive. An interface that is
// not found there gives success with 0 bytes.
uint32_t wyqd_control_netinterface_local_properties(int, const wchar_t* object, int code, void*, uint32_t, void* out,
                                                    uint32_t out_size, uint32_t* bytes) {
  if (code != WYQD_CLUSCTL_NETINTERFACE_GET_RO_COMMON_PROPERTIES) {
    wyqd_trace("Executing ClusterNetinterfaceControl() with a control code of%d is not supported if the owning node "
               "is not UP.\n",
               code);
    return kNotSupported;
  }
  if (!object) return WYQD_RC_INVALID_PARAMETER;
  if (!wy_MSClusterRegEnumKey) return WYQD_RC_MS_API_NULL;
  const std::wstring root = L"Tallowmere\\Property\\NetworkInterfaces";
  HKEY key = nullptr;
  // The key is freed after the loop, so errors inside the loop break out of it and do not return.
  uint32_t rc = wyqd_cluster_key_get(root.c_str(), WYQD_CONFIG_KEY_ALL_ACCESS, &key);
  if (rc != 0) return rc;
  void* list = nullptr;
  DWORD room = 0, length = 0, count = 0;
  // One string value as wide text; its REG_SZ appended under property.
  auto add = [&](const std::wstring& path, const wchar_t* name, const wchar_t* property,
                 const std::function<uint32_t(std::wstring*)>& map) -> uint32_t {
    // One wchar_t more than the size offered, so the text is closed even when the value fills all
    // 260.
    std::vector<wchar_t> text(261, 0);
    uint32_t type = 0, size = 260 * sizeof(wchar_t);
    uint32_t r = wyqd_cluster_value_get(path.c_str(), WYQD_CONFIG_KEY_ALL_ACCESS, name, &type, text.data(), &size);
    // A value that is not a REG_SZ is left out and the list goes on; one that cannot be read ends
    // the whole build with its code.
    if (r != 0 || type != REG_SZ) return r;
    std::wstring value(text.data());
    if (map && (r = map(&value)) != 0) return r;
    return wyut_proplist_sz(&list, &room, &length, &count, property, value.c_str());
  };
  auto lookup = [](const std::wstring& folder, const wchar_t* name) {
    // The folder is captured by copy because the returned function outlives this call. For the
    // Network value "n1" it reads "Name" under Tallowmere\Property\Networks\n1 and puts that in
    // place of "n1".
    return [folder, name](std::wstring* v) -> uint32_t {
      std::vector<wchar_t> text(261, 0);
      uint32_t type = 0, size = 260 * sizeof(wchar_t);
      uint32_t r = wyqd_cluster_value_get((folder + *v).c_str(), WYQD_CONFIG_KEY_ALL_ACCESS, name, &type,
                                          text.data(), &size);
      if (r == 0) v->assign(text.data());
      return r;
    };
  };
  for (DWORD i = 0; rc == 0 && i < 1000000; ++i) {
    wchar_t name[260];
    DWORD chars = 260;
    const LONG e = wy_MSClusterRegEnumKey(key, i, name, &chars, nullptr);
    if (e == static_cast<LONG>(kNoMoreItems)) break;
    if (e != 0) {
      wyqd_trace("MS ClusterRegEnumKey FAILED rc=%d\n", static_cast<int>(e));
      rc = WYQD_RC_GENERAL_FAILURE;
      break;
    }
    // Exact comparison, so the object must have the case of the key's name.
    if (wcscmp(name, object) != 0) continue;
    const std::wstring path = root + L"\\" + name;
    rc = add(path, L"Adapter", L"Adapter", nullptr);
    if (rc == 0) rc = add(path, L"Address", L"Address", nullptr);
    if (rc == 0) rc = add(path, L"Name", L"Name", nullptr);
    // The interface's key keeps ids for its network and node, and the list is to show their names.
    if (rc == 0) rc = add(path, L"Network", L"Network", lookup(L"Tallowmere\\Property\\Networks\\", L"Name"));
    if (rc == 0) rc = add(path, L"Node", L"Node", lookup(L"Tallowmere\\Property\\Nodes\\", L"NodeName"));
    break;
  }
  wyqd_cluster_key_get_free(key);
  if (rc == 0) {
    *bytes = length;
    // *bytes is already set here, so the caller of a too small buffer learns the size needed along
    // with 234.
    if (out_size < length)
      rc = kMoreData;
    else if (length)
      memcpy(out, list, length);
  }
  wyut_proplist_free(list);
  return rc;
}

// True only for a change of common properties that gives a "Name" to the product's group. If the
// uuid has no name the answer is false, and the request goes on to the later steps.
bool wyqd_control_reserved_group_rename(const std::wstring& object, int code, const void* in, uint32_t in_size) {
  if (code != WYQD_CLUSCTL_GROUP_SET_COMMON_PROPERTIES) return false;
  std::wstring name;
  if (wyqd_config_group_uuid_to_name(object, &name) != 0 || name != kProductGroup) return false;
  return gives_name(in, in_size);
}

// The same rule for three resources, and only while they are in the product's group; a resource of
// the same name in another group may be renamed.
bool wyqd_control_reserved_resource_rename(const std::wstring& group, const std::wstring& object, int code,
                                           const void* in, uint32_t in_size) {
  if (code != WYQD_CLUSCTL_RESOURCE_SET_COMMON_PROPERTIES) return false;
  std::wstring group_name, name;
  if (wyqd_config_group_uuid_to_name(group, &group_name) != 0 || group_name != kProductGroup) return false;
  if (wyqd_config_resource_uuid_to_name(object, &name) != 0) return false;
  if (name != L"WYClusterName" && name != L"WYTimeService" && name != L"WYClusterIPAddress") return false;
  return gives_name(in, in_size);
}

int wyqd_process_control(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  // Lives here and not in the handlers, so that the catch blocks can still release it. For
  // commands that never take it, release() does nothing.
  group_hold hold;
  try {
    switch (header.getCommand()) {
      case WYQD_CMD_CLUSTER_GROUP_CONTROL_DIRECT:
      case WYQD_CMD_CLUSTER_NETWORK_CONTROL_DIRECT:
      case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL_DIRECT: return direct(request, header);
      case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DIRECT:
      case WYQD_CMD_CLUSTER_RESOURCE_CONTROL_DISK: return resource_read(request, header);
      case WYQD_CMD_R_CLUSTER_NODE_CONTROL:
      case WYQD_CMD_R_CLUSTER_NETINTERFACE_CONTROL: return member_read(request, header);
      case WYQD_CMD_CLUSTER_GROUP_CONTROL: return group_change(request, header, hold);
      case WYQD_CMD_CLUSTER_RESOURCE_CONTROL: return resource_change(request, header, hold);
      case WYQD_CMD_CLUSTER_NODE_CONTROL:
      case WYQD_CMD_CLUSTER_NETWORK_CONTROL:
      case WYQD_CMD_CLUSTER_NETINTERFACE_CONTROL:
      case WYQD_CMD_CLUSTER_RESOURCE_TYPE_CONTROL: return forward(request, header);
      default:
        request.consume_request();
        request << static_cast<int>(WYQD_RC_INVALID_COMMAND);
        return static_cast<int>(WYQD_RC_INVALID_COMMAND);
    }
  } catch (const exc_t& e) {
    // The agent is told the exception's code as the result of the change, and the exception then
    // goes on to the caller.
    hold.release(e.code);
    throw;
  } catch (...) {
    hold.release(WYQD_RC_GENERAL_FAILURE);
    throw;
  }
}

// Sets the server, voter and worker entries of the family together. They depend on one order of
// values on the stream, so a change to the body has to be made for all three.
void wyqd_control_family_install() {
  wyqd_family_table_set(WYQD_FAMILY_CONTROL, {wyqd_process_control, wyqd_process_control_voter,
                                              wyqd_process_control_worker});
}
