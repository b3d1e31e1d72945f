// wyqd_config_server.cpp: family 0x07 on the receiving node: local checks,
// the groups held at the resource-services agent, the proposal, the
// releases and the client's reply.
//
// Road of one command: read the client's values -> checks (the first
// failure is the rc) -> hold the groups concerned (0x90000) -> propose the
// header and values, wait for the outcome -> release every hold (0x90001,
// text "<code> <rc> <fields>") -> reply -> record the reply against the
// client (exactly once: a re-sent request is answered with it).
//
// Invariants:
//   1. Every hold taken is released on every path: on an exception with
//      the exception's code (else 0x20000004) as the release's rc, and the
//      exception goes on.
//   2. A failed release is traced only; the reply carries the outcome's rc.
//   3. A client text that would reach an agent event holds no blank,
//      quote or control character (else 0x20000000, nothing held or
//      proposed): the agent splits its command line at blanks.
//   4. A failed check or hold proposes nothing.
#include <functional>
#include <string>
#include <vector>

#include "wygl_gs_peer.h"
#include "wyqd_agent_event.h"
#include "wyqd_cluster_hive.h"
#include "wyqd_config_family.h"
#include "wyqd_config_os.h"
#include "wyqd_config_util.h"
#include "wyqd_dispatch.h"
#include "wyqd_ha_server_manager.h"
#include "wyqd_trace.h"

namespace {

constexpr uint32_t kDenied = 5;
constexpr uint32_t kInvalid = 87;
constexpr uint32_t kNotEmpty = 145;
constexpr uint32_t kNodeDown = 5005;
constexpr uint32_t kOwnersDiffer = 5016;
constexpr uint32_t kBadState = 5023;
constexpr uint32_t kCoreResource = 5026;
const wchar_t kProductGroup[] = L"WYClusterGroup";
const wchar_t kDummyUuid[] = L"XXXX_Mervox_DUMMY_UUID_XXXX";

bool core_resource(const std::wstring& group_name, const std::wstring& name) {
  return group_name == kProductGroup &&
         (name == L"WYClusterName" || name == L"WYTimeService" || name == L"WYClusterIPAddress");
}

bool one_word(const std::wstring& text) { return wyqd_agent_entry_word(text.c_str()); }

uint32_t guarded(const std::function<uint32_t()>& body) {
  return wyqd_config_guarded("Catch ERROR exc rc=%d\n", body);
}

qdgl_value next(qdgl_input& in) {
  qdgl_value v;
  in >> v;
  return v;
}

std::wstring wide(const qdgl_value& v) { return wyqd_wide(v.as_unicharp()); }

// The groups one command holds, and their releases.
class holds {
 public:
  explicit holds(int command) : command_(command) {}
  // The release text's fields of a held group for an rc (default
  // "<group> "); set once the command's fields are known, capturing them
  // by value: an exception's release runs after the command's locals are
  // gone.
  std::function<std::wstring(uint32_t rc, const std::wstring& group, const holds& self)> fields =
      [](uint32_t, const std::wstring& group, const holds&) { return group + L" "; };
  // What the release texts may name that comes later: the new resource's
  // uuid, whether the proposal was made.
  std::wstring created;
  bool proposed = false;

  uint32_t hold(const std::wstring& group) {
    uint32_t rc = wyqd_agent_event_send(WYQD_AGENT_GROUP_LOCK, group.c_str());
    if (rc == 0) held_.push_back(group);
    return rc;
  }
  // Releases every hold, the last taken first.
  void release_all(uint32_t rc) {
    while (!held_.empty()) {
      const std::wstring group = held_.back();
      held_.pop_back();
      send(std::to_wstring(command_) + L" " + std::to_wstring(rc) + L" " + fields(rc, group, *this));
    }
  }
  // A release of its own text; the holds are then given up.
  void release_text(const std::wstring& text) {
    held_.clear();
    send(text);
  }

 private:
  static void send(const std::wstring& text) {
    uint32_t rc = guarded([&] { return wyqd_config_os().group_unlock(text.c_str()); });
    if (rc != 0) wyqd_trace("release %ls failed rc=%d (0x%x)\n", text.c_str(), rc, rc);
  }
  int command_;
  std::vector<std::wstring> held_;
};

// Proposes the header and values; the outcome's rc, and read(stream) for
// its values when it is 0.
uint32_t propose(const wyqd_ha_command& header, std::initializer_list<qdgl_value> values,
                 const std::function<void(qdgl_input&)>& read = nullptr) {
  qdgl_gs_peer_request p(qdgl_gs_peer::peer());
  p << header;
  for (const qdgl_value& v : values) p << v;
  p.end_of_request();
  uint32_t rc = static_cast<uint32_t>(next(p).as_int());
  if (rc == 0 && read) read(p);
  return rc;
}

// Proposes the header and what write puts after it; the outcome text is
// the reply.  The outcome's rc.
uint32_t relay(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header,
               const std::function<void(qdgl_output&)>& write) {
  qdgl_gs_peer_request p(qdgl_gs_peer::peer());
  p << header;
  write(p);
  p.end_of_request();
  const std::string text = p.get_input_buffer();
  request << p;
  qdgl_input_str again(text.c_str());
  return static_cast<uint32_t>(next(again).as_int());
}

// The product group's name of a resource's group, and the resource's name.
uint32_t names_of(const std::wstring& resource, std::wstring* group, std::wstring* group_name, std::wstring* name) {
  uint32_t rc = wyqd_config_resource_group_uuid(resource, group);
  if (rc == 0) rc = wyqd_config_group_uuid_to_name(*group, group_name);
  if (rc == 0) rc = wyqd_config_resource_uuid_to_name(resource, name);
  return rc;
}

struct served {
  uint32_t rc = 0;
  bool approved = false;  // the group approved a proposal
};

served serve(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header, holds& h) {
  const int cmd = header.getCommand();
  served s;
  uint32_t& rc = s.rc;
  auto outcome = [&](uint32_t r) {
    rc = r;
    s.approved = r == 0;
  };
  switch (cmd) {
    case WYQD_CMD_CREATE_CLUSTER_GROUP: {
      qdgl_value name = next(request), uuid;
      request.consume_request();
      outcome(propose(header, {name}, [&](qdgl_input& in) {
        wyqd_ha_command skipped(in);
        next(in);
        uuid = next(in);
      }));
      if (rc == 0) {
        const std::wstring id = wide(uuid);
        guarded([&] { return wyqd_agent_event_send(0x1070000, id.c_str()); });
      }
      request << static_cast<int>(rc);
      if (rc == 0) request << header << name << uuid;
      return s;
    }
    case WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST:
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_NODE:
    case WYQD_CMD_ADD_CLUSTER_RESOURCE_DEPENDENCY:
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_NODE:
    case WYQD_CMD_REMOVE_CLUSTER_RESOURCE_DEPENDENCY: {
      qdgl_value first = next(request), second = next(request);
      request.consume_request();
      const std::wstring a = wide(first);
      std::wstring group, b;
      if (cmd == WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST) {
        second.as_value_array();
        group = a;
      } else {
        b = wide(second);
      }
      if (!one_word(a) || (cmd != WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST && !one_word(b))) {
        rc = WYQD_RC_INVALID_PARAMETER;
      } else if (cmd != WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST) {
        rc = wyqd_config_resource_group_uuid(a, &group);
      }
      if (rc == 0 && cmd == WYQD_CMD_ADD_CLUSTER_RESOURCE_DEPENDENCY) {
        std::wstring other_group;
        rc = wyqd_config_resource_group_uuid(b, &other_group);
        if (rc == 0 && other_group != group) rc = kInvalid;
      }
      h.fields = [cmd, a, b](uint32_t, const std::wstring& g, const holds& self) {
        if (cmd == WYQD_CMD_SET_CLUSTER_GROUP_NODE_LIST) return g + L" ";
        if (cmd == WYQD_CMD_REMOVE_CLUSTER_RESOURCE_NODE && !self.proposed) return g + L" " + a;
        return g + L" " + a + L" " + b + L" ";
      };
      if (rc == 0) rc = h.hold(group);
      if (rc == 0 && cmd == WYQD_CMD_REMOVE_CLUSTER_RESOURCE_NODE) {
        uint32_t state = static_cast<uint32_t>(-1);
        rc = wyqd_config_resource_state_get(a, &state);
        if (rc == 0 && (state == 2 || state == 4 || state == 129)) {
          std::wstring owner;
          rc = wyqd_config_resource_node_get(a, &owner);
          if (rc == 0 && owner == b) rc = kBadState;
        }
      }
      if (rc == 0) {
        h.proposed = true;
        outcome(propose(header, {first, second}));
      }
      h.release_all(rc);
      request << static_cast<int>(rc);
      return s;
    }
    case WYQD_CMD_CHANGE_CLUSTER_RESOURCE_GROUP: {
      qdgl_value resource = next(request), target = next(request);
      request.consume_request();
      const std::wstring r = wide(resource), to = wide(target);
      std::wstring from, from_node, to_node;
      if (!one_word(r) || !one_word(to)) rc = WYQD_RC_INVALID_PARAMETER;
      if (rc == 0) rc = wyqd_config_resource_group_uuid(r, &from);
      if (rc == 0) rc = wyqd_config_group_node_get(from, &from_node);
      if (rc == 0) rc = wyqd_config_group_node_get(to, &to_node);
      if (rc == 0 && from_node != to_node) rc = kOwnersDiffer;
      if (rc == 0) {
        // Ascending uuid order, so two moves never hold crosswise.
        const std::wstring& first = from < to ? from : to;
        const std::wstring& second = from < to ? to : from;
        rc = h.hold(first);
        if (rc == 0) rc = h.hold(second);
        if (rc != 0) {
          h.release_text(first);
        } else {
          outcome(propose(header, {resource, target}));
          h.release_all(rc);
        }
      }
      request << static_cast<int>(rc);
      return s;
    }
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE_TYPE:
    case WYQD_CMD_DELETE_CLUSTER_RESOURCE_TYPE:
    case WYQD_CMD_SET_CLUSTER_NETWORK_NAME: {
      outcome(relay(request, header, [&](qdgl_output& p) { p << static_cast<qdgl_input&>(request); }));
      return s;
    }
    case WYQD_CMD_DELETE_CLUSTER_GROUP: {
      qdgl_value group = next(request);
      request.consume_request();
      const std::wstring g = wide(group);
      if (!one_word(g)) rc = WYQD_RC_INVALID_PARAMETER;
      if (rc == 0) rc = h.hold(g);
      if (rc == 0) {
        int offline = 0;
        rc = wyqd_config_group_is_offline(g, &offline);
        if (rc == 0 && !offline) rc = kBadState;
      }
      if (rc == 0) {
        qdgl_value_array contains;
        rc = wyqd_config_multi_sz_get(L"Tallowmere\\Property\\Groups\\" + g, L"Contains", &contains);
        if (rc == 0 && contains.get_size() > 0) rc = kNotEmpty;
      }
      if (rc == 0) outcome(propose(header, {group}));
      h.release_all(rc);
      request << static_cast<int>(rc);
      return s;
    }
    case WYQD_CMD_CREATE_CLUSTER_RESOURCE: {
      qdgl_value group = next(request), name = next(request), type = next(request), flags = next(request);
      request.consume_request();
      const std::wstring g = wide(group);
      flags.as_int();
      qdgl_value out_group, out_resource;
      h.fields = [](uint32_t r, const std::wstring& held, const holds& self) {
        return held + L" " + (r == 0 ? self.created : std::wstring(kDummyUuid));
      };
      if (!one_word(g)) rc = WYQD_RC_INVALID_PARAMETER;
      if (rc == 0) rc = h.hold(g);
      if (rc == 0) {
        outcome(propose(header, {group, name, type, flags}, [&](qdgl_input& in) {
          wyqd_ha_command skipped(in);
          out_group = next(in);
          out_resource = next(in);
          h.created = wide(out_resource);
        }));
      }
      h.release_all(rc);
      request << static_cast<int>(rc);
      if (rc == 0) request << header << out_group << out_resource;
      return s;
    }
    case WYQD_CMD_DELETE_CLUSTER_RESOURCE: {
      qdgl_value resource = next(request);
      request.consume_request();
      const std::wstring r = wide(resource);
      std::wstring group, group_name, name;
      if (!one_word(r)) rc = WYQD_RC_INVALID_PARAMETER;
      if (rc == 0) rc = guarded([&] {
        uint32_t e = names_of(r, &group, &group_name, &name);
        return e == 0 && core_resource(group_name, name) ? kCoreResource : e;
      });
      h.fields = [r](uint32_t, const std::wstring& g, const holds&) { return g + L" " + r; };
      if (rc == 0) rc = h.hold(group);
      if (rc == 0) {
        uint32_t state = static_cast<uint32_t>(-1);
        int blocked = 0;
        rc = wyqd_config_resource_state_get(r, &state);
        if (rc == 0) rc = wyqd_config_resource_delete_blocked(r, &blocked);
        if (rc == 0 && state != 3 && state != 4) rc = kBadState;
        if (rc == 0 && blocked) rc = kNodeDown;
      }
      if (rc == 0) outcome(propose(header, {resource}));
      h.release_all(rc);
      request << static_cast<int>(rc);
      return s;
    }
    case WYQD_CMD_SET_CLUSTER_NETWORK_PRIORITY_ORDER: {
      qdgl_value networks = next(request);
      request.consume_request();
      rc = guarded([&] {
        const qdgl_value_array& list = networks.as_value_array();
        qdgl_value_array internal;
        uint32_t e = wyqd_config_internal_networks(&internal);
        if (e != 0) return e;
        if (internal.get_size() != list.get_size()) return kInvalid;
        internal -= networks;
        return internal.get_size() > 0 ? kInvalid : 0u;
      });
      if (rc != 0) {
        request << static_cast<int>(rc);
        return s;
      }
      // The reply is the outcome text, which begins with the outcome's rc;
      // nothing is read after it (the connection stays).
      outcome(relay(request, header, [&](qdgl_output& p) { p << networks; }));
      return s;
    }
    case WYQD_CMD_SET_CLUSTER_GROUP_NAME:
    case WYQD_CMD_SET_CLUSTER_RESOURCE_NAME: {
      qdgl_value object = next(request), name = next(request);
      request.consume_request();
      const std::wstring o = wide(object);
      rc = guarded([&] {
        std::wstring group, group_name, present;
        if (cmd == WYQD_CMD_SET_CLUSTER_GROUP_NAME) {
          uint32_t e = wyqd_config_group_uuid_to_name(o, &group_name);
          return e == 0 && group_name == kProductGroup ? kDenied : e;
        }
        uint32_t e = names_of(o, &group, &group_name, &present);
        return e == 0 && core_resource(group_name, present) ? kDenied : e;
      });
      if (rc == 0) outcome(propose(header, {object, name}));
      request << static_cast<int>(rc);
      return s;
    }
    default:
      request.consume_request();
      rc = WYQD_RC_INVALID_COMMAND;
      request << static_cast<int>(rc);
      return s;
  }
}

}  // namespace

wyqd_config_os_calls& wyqd_config_os() {
  static wyqd_config_os_calls calls{wyqd_agent_group_unlock};
  return calls;
}

void wyqd_config_reset_os() { wyqd_config_os().group_unlock = wyqd_agent_group_unlock; }

int wyqd_process_config(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header) {
  holds h(header.getCommand());
  served s;
  try {
    s = serve(request, header, h);
  } catch (const exc_t& e) {
    h.release_all(e.code);
    throw;
  } catch (...) {
    h.release_all(WYQD_RC_GENERAL_FAILURE);
    throw;
  }
  // The reply, not the group's outcome text, answers a re-send of this
  // request from this daemon.
  if (s.approved && wyqd_ha_server_manager::exists())
    wyqd_ha_server_manager::getSelf().command_executed(header, request.reply_bytes());
  if (s.rc != 0)
    wyqd_trace("\nReturn Code, FILE:%s, LINE:%d, RC:%d (0x%08x)\n", "wyqd_config_server", __LINE__,
               static_cast<int>(s.rc), s.rc);
  return static_cast<int>(s.rc);
}

void wyqd_config_family_install() {
  wyqd_family_table_set(WYQD_FAMILY_CONFIG, {wyqd_process_config, wyqd_process_config_voter,
                                             wyqd_process_config_worker});
}
