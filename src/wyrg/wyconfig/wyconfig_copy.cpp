// wyconfig_copy.cpp: the copy of the first node's Microsoft configuration
// into a node's product subtree Tallowmere, with the node's own node and
// interface entries entered into every node's subtree.
#include <cstring>
#include <cwctype>
#include <map>
#include <set>

#include "wyconfig_clus.h"
#include "wyconfig_files.h"
#include "wyconfig_tools.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Holds no state, so one constant serves every call. It is also handed to the wyconfig_* registry
// helpers below, which then work through the cluster registry's calls.
const wyconfig_clus_ops kClus;

// The order matters, as the code picks a branch by index: 0 receives the copied values, 1 a key
// without values, 2 the initial state. Each ends in a backslash so that Kind\id can be appended
// directly.
const wchar_t* const kBranches[] = {L"Tallowmere\\Property\\", L"Tallowmere\\List\\", L"Tallowmere\\State\\"};

// Opens (or creates) root\path, logged under the call's name.
uint32_t open_key(HKEY root, const std::wstring& path, HKEY* key, bool create) {
  uint32_t rc = static_cast<uint32_t>(create ? kClus.create(root, path.c_str(), key)
                                             : kClus.open(root, path.c_str(), key));
  if (rc != 0) {
    wyconfig_trace(create ? "ClusterRegCreateKey()" : "ClusterRegOpenKey()", rc, path);
    WYCONFIG_LOGGED(rc, create ? "ClusterRegCreateKey() failed" : "ClusterRegOpenKey() failed");
  }
  return rc;
}

// Makes sure the key exists and closes it at once. A key that is already there is simply opened by
// the create call, so repeating this does no harm to its contents.
uint32_t make_key(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  uint32_t rc = open_key(root, path, &key, true);
  if (rc == 0) kClus.close(key);
  return rc;
}

uint32_t set(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
  uint32_t rc = static_cast<uint32_t>(kClus.set(key, name, type, data.data(), static_cast<DWORD>(data.size())));
  if (rc != 0) {
    // Only the handle is known here, not its path, so the trace record carries the value's name in
    // the place of the key.
    wyconfig_trace("ClusterRegSetValue()", rc, name);
    WYCONFIG_LOGGED(rc, "ClusterRegSetValue() failed");
  }
  return rc;
}

uint32_t set_dw(HKEY key, const wchar_t* name, DWORD v) {
  std::vector<BYTE> data(sizeof v);
  std::memcpy(data.data(), &v, sizeof v);
  return set(key, name, REG_DWORD, data);
}

uint32_t set_sz(HKEY key, const wchar_t* name, const std::wstring& text) {
  return set(key, name, REG_SZ, wyconfig_sz_bytes(text));
}

// Sets values at root\path; create: the key created first, the values
// set through the handle the creation returned (each call a round trip to
// the node: no second open).
template <class Fn>
uint32_t at(HKEY root, const std::wstring& path, Fn fn, bool create = false) {
  HKEY key = nullptr;
  uint32_t rc = open_key(root, path, &key, create);
  if (rc != 0) return rc;
  // The key is closed whatever fn returns, and fn's result becomes the result of the call. fn must
  // not keep the handle or close it itself.
  rc = fn(key);
  kClus.close(key);
  return rc;
}

template <class Fn>
uint32_t made(HKEY root, const std::wstring& path, Fn fn) {
  return at(root, path, fn, true);
}

// A Contains or DependsOn list without the product's hidden resources
// (every one of them), their names those of the source cluster.
uint32_t remove_hidden(wyconfig_build& build, std::vector<std::wstring>* ids) {
  // The kept ids go into a second list that is swapped in only after every name was found. An id
  // without a known name therefore fails the call and leaves *ids as it was.
  std::vector<std::wstring> kept;
  for (const std::wstring& id : *ids) {
    std::wstring name;
    uint32_t rc = build.source_name(WYUT_CLUSTER_RESOURCE, id, &name);
    if (rc != 0) return WYCONFIG_LOGGED(rc, "remove_hidden_res_uuid(). failed");
    if (!wyconfig_hidden(name)) kept.push_back(id);
  }
  ids->swap(kept);
  return 0;
}

using value_list = std::vector<std::pair<std::wstring, wyconfig_value>>;

// Every value of from, by rising index, with its type; the two lists
// filtered.  replace: values taken in place of those of the same name.
uint32_t read_values(wyconfig_build& build, HKEY from, value_list* out, const value_list& replace = {}) {
  out->clear();
  for (DWORD i = 0;; ++i) {
    std::wstring name;
    wyconfig_value v;
    uint32_t rc = wyconfig_enum_value(kClus, from, i, &name, &v);
    if (rc == kWyconfigNoMoreItems) return 0;
    if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterRegEnumValue() failed");
    // The replacement comes before the list filter and takes over type and data together. It only
    // affects values that from really holds: a replacement whose name does not occur there is not
    // added.
    for (const auto& r : replace)
      if (r.first == name) v = r.second;
    if (v.type == REG_MULTI_SZ && (name == L"Contains" || name == L"DependsOn")) {
      std::vector<std::wstring> ids = wyconfig_multi_sz_items(v.data);
      rc = remove_hidden(build, &ids);
      if (rc != 0) return rc;
      if (ids.empty()) continue;  // a list left empty is not written
      v.data = wyconfig_multi_sz_bytes(ids);
    }
    out->emplace_back(std::move(name), std::move(v));
  }
}

// The values into to, in order; the first failure ends the writes.
uint32_t set_values(HKEY to, const value_list& values) {
  for (const auto& [name, v] : values) {
    uint32_t rc = set(to, name.c_str(), v.type, v.data);
    if (rc != 0) return rc;
  }
  return 0;
}

// A read of source\sub, remembered for the build when source is the first
// node's root: the first success answers every later read of sub.
template <class T, class Read>
uint32_t remembered(std::map<std::wstring, T>& memo, bool first, const std::wstring& sub, T* out, Read read) {
  // The map is keyed by sub alone, so a read from any other source has to bypass it or it would be
  // given the first node's data. Changes made below the first root after a read are not noticed
  // until close_all empties the maps.
  if (first) {
    auto it = memo.find(sub);
    if (it != memo.end()) {
      *out = it->second;
      return 0;
    }
  }
  uint32_t rc = read(out);
  // Failures are not stored, so the next request for the same sub reads again.
  if (rc == 0 && first) memo[sub] = *out;
  return rc;
}

// The values of source\sub (sub empty: of source).
uint32_t source_values(wyconfig_build& build, HKEY source, const std::wstring& sub, value_list* out) {
  return remembered(build.source_values, source == build.first_root, sub, out, [&](value_list* values) {
    // With an empty sub the values are read through source itself. The comparison after the read
    // then keeps source open, because that handle belongs to the caller.
    HKEY from = source;
    uint32_t rc = sub.empty() ? 0 : open_key(source, sub, &from, false);
    if (rc != 0) return rc;
    rc = read_values(build, from, values);
    if (from != source) kClus.close(from);
    return rc;
  });
}

// The sub-keys of source\sub.
uint32_t source_keys(wyconfig_build& build, HKEY source, const std::wstring& sub, std::vector<std::wstring>* out) {
  return remembered(build.source_keys, source == build.first_root, sub, out, [&](std::vector<std::wstring>* subs) {
    HKEY key = nullptr;
    uint32_t rc = open_key(source, sub, &key, false);
    if (rc != 0) return rc;
    subs->clear();
    rc = wyconfig_sub_keys(kClus, key, subs);
    kClus.close(key);
    return WYCONFIG_LOGGED(rc, "ClusterRegEnumKey() failed");
  });
}

// Copies source\sub's values into target\Tallowmere\Property\sub (the
// target key must exist).
uint32_t copy_into_property(wyconfig_build& build, HKEY source, HKEY target, const std::wstring& sub) {
  // The target is opened first and the source is read completely before the first write, so a
  // missing target key or a failed read leaves the target's values untouched.
  HKEY to = nullptr;
  uint32_t rc = open_key(target, sub.empty() ? L"Tallowmere\\Property" : L"Tallowmere\\Property\\" + sub, &to,
                         false);
  if (rc != 0) return rc;
  value_list values;
  rc = source_values(build, source, sub, &values);
  if (rc == 0) rc = set_values(to, values);
  kClus.close(to);
  return rc;
}

// Copies source\sub's values into the open key to.
uint32_t copy_into(wyconfig_build& build, HKEY source, HKEY to, const std::wstring& sub) {
  value_list values;
  uint32_t rc = source_values(build, source, sub, &values);
  return rc == 0 ? set_values(to, values) : rc;
}

// The sub-path decides the place: Quorum goes to Tallowmere\Property\Quorum, and an empty sub puts
// the source root's own values directly into Tallowmere\Property.
uint32_t enum_and_set_values(wyconfig_build& build, HKEY source, HKEY target, const std::wstring& sub) {
  return WYCONFIG_LOGGED(copy_into_property(build, source, target, sub), "enum_and_set_values() failed");
}

// Creates the keys wyconfig_read_schema lists, in their order, until one fails. enum_cluster_hive
// runs this before enum_and_set_values, which opens its target key without creating it.
uint32_t createschema(wyconfig_build& build, HKEY target) {
  std::vector<std::wstring> keys;
  uint32_t rc = wyconfig_read_schema(&keys);
  for (size_t i = 0; rc == 0 && i < keys.size(); ++i) rc = make_key(target, keys[i]);
  (void)build;
  return WYCONFIG_LOGGED(rc, "createschema() failed");
}

// The initial state values of an object of kind K.
uint32_t initial_state(const wyconfig_build& build, HKEY key, const std::wstring& kind) {
  // The kind is the name of the folder the object was found in. One that is not listed here gets
  // no state values, and the call still succeeds, leaving just the empty key.
  uint32_t rc = 0;
  if (kind == L"Groups") {
    if (rc == 0) rc = set_dw(key, L"State", 1);
    if (rc == 0) rc = set_sz(key, L"Node", L"-1");
    if (rc == 0) rc = set_dw(key, L"Recache", 1);
  } else if (kind == L"Resources") {
    if (rc == 0) rc = set_dw(key, L"State", 3);
    if (rc == 0) rc = set_sz(key, L"Node", L"-1");
    if (rc == 0) rc = set_sz(key, L"Group", L"");
  } else if (kind == L"Networks") {
    rc = set_dw(key, L"State", 3);
  } else if (kind == L"NetworkInterfaces") {
    rc = set_dw(key, L"State", 0);
  } else if (kind == L"Nodes") {
    rc = set_dw(key, L"State", 1);
    if (rc == 0) rc = set_sz(key, L"SubClusterName", build.first_cluster_name);
  }
  return rc;
}

// The resources of the two Microsoft groups the product leaves alone, in
// the source cluster.
uint32_t ms_group_resources(wyconfig_build& build, std::set<std::wstring>* ids) {
  // Gathers ids rather than names because the sub-keys of Resources, which
  // enumerate_and_create_subkeys compares with this set, are named by id. The group enumeration
  // yields names, so each goes through source_id first.
  std::vector<std::wstring> groups;
  uint32_t rc = wyconfig_cluster_names(build.first_cluster, CLUSTER_ENUM_GROUP, &groups);
  if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterOpenEnum() failed");
  for (const std::wstring& g : groups) {
    if (!wyconfig_ms_group(g)) continue;
    HGROUP group = OpenClusterGroup(build.first_cluster, g.c_str());
    if (!group) return WYCONFIG_LOGGED(get_last_error(), "OpenClusterGroup() failed");
    std::vector<std::wstring> names;
    rc = wyconfig_group_names(group, CLUSTER_GROUP_ENUM_CONTAINS, &names);
    // Closed before the result is looked at, so a failed enumeration does not leave the group
    // open.
    CloseClusterGroup(group);
    if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterGroupOpenEnum() failed");
    for (const std::wstring& n : names) {
      std::wstring id;
      rc = build.source_id(WYUT_CLUSTER_RESOURCE, n, &id);
      if (rc != 0) return WYCONFIG_LOGGED(rc, "wyut_name_to_uuid() failed");
      ids->insert(id);
    }
  }
  return 0;
}

// A resource's sub-keys P (and theirs, Q) below Property\Resources\S.
uint32_t copy_resource_subkeys(wyconfig_build& build, HKEY source, HKEY target, const std::wstring& s) {
  // Follows exactly two levels below the resource; anything deeper is not copied. For a resource S
  // with a sub-key P that holds Q, the values of Resources\S\P\Q end up in
  // Tallowmere\Property\Resources\S\P\Q. The resource's own values are left to the caller.
  const std::wstring from = L"Resources\\" + s;
  std::vector<std::wstring> ps;
  uint32_t rc = source_keys(build, source, from, &ps);
  if (rc != 0) return rc;
  for (const std::wstring& p : ps) {
    const std::wstring sp = from + L"\\" + p;
    rc = made(target, L"Tallowmere\\Property\\" + sp, [&](HKEY pt) {
      std::vector<std::wstring> qs;
      uint32_t r = source_keys(build, source, sp, &qs);
      if (r != 0) return r;
      for (const std::wstring& q : qs) {
        // The target key is created relative to the open P key, while the source is addressed by
        // its full path from the root, as that path is the key under which the read is remembered.
        r = made(pt, q, [&](HKEY qt) { return copy_into(build, source, qt, sp + L"\\" + q); });
        if (r != 0) return r;
      }
      return copy_into(build, source, pt, sp);
    });
    if (rc != 0) return rc;
  }
  return 0;
}

// Copies one top-level folder, object by object. Each object gets a key in all three branches, and
// the first failure ends the folder with the earlier objects already written.
uint32_t enumerate_and_create_subkeys(wyconfig_build& build, HKEY source, HKEY target, const std::wstring& kind,
                                      const std::set<std::wstring>& ms_resources) {
  // The product's own subtree is one of the root's sub-keys too once it exists. Copying it would
  // nest it inside its own Property branch.
  if (kind == L"Tallowmere") return 0;
  std::vector<std::wstring> subs;
  uint32_t rc = source_keys(build, source, kind, &subs);
  if (rc != 0) return rc;
  for (const std::wstring& s : subs) {
    // Groups and resources are left out by name, but their keys are ids, so the name has to be
    // looked up first. Skipped are the two Microsoft groups, the resources inside them and the
    // hidden resources. Objects of other kinds are copied without a filter.
    if (kind == L"Groups" || kind == L"Resources") {
      const bool group = kind == L"Groups";
      std::wstring name;
      rc = build.source_name(group ? WYUT_CLUSTER_GROUP : WYUT_CLUSTER_RESOURCE, s, &name);
      if (rc != 0) return WYCONFIG_LOGGED(rc, "wyut_uuid_to_name() failed");
      if (group ? wyconfig_ms_group(name) : (wyconfig_hidden(name) || ms_resources.count(s))) continue;
    }
    const std::wstring ks = kind + L"\\" + s;
    // Only resources have their sub-keys copied; for other kinds just the values directly in the
    // object's key are taken.
    rc = made(target, kBranches[0] + ks, [&](HKEY k) {
      uint32_t r = kind == L"Resources" ? copy_resource_subkeys(build, source, target, s) : 0;
      return r == 0 ? copy_into(build, source, k, ks) : r;
    });
    if (rc == 0) rc = make_key(target, kBranches[1] + ks);
    if (rc == 0) rc = made(target, kBranches[2] + ks, [&](HKEY k) { return initial_state(build, k, kind); });
    if (rc != 0) return rc;
  }
  return 0;
}

// The cluster's name (at most 99 characters) and version; *ok false when
// the read failed (logged).
struct cluster_info {
  std::wstring name;
  CLUSTERVERSIONINFO version{};
};
uint32_t read_info(HCLUSTER cluster, cluster_info* info) {
  // The buffer starts zeroed and the name is taken over even after a failure, so a call that
  // writes nothing leaves an empty name. enum_cluster_hive relies on this when it goes on after a
  // failed read.
  wchar_t name[100] = {};
  DWORD chars = 100;
  // The call uses this size to tell which form of the structure it was given, so it must be set
  // beforehand.
  info->version.dwVersionInfoSize = sizeof info->version;
  DWORD rc = GetClusterInformation(cluster, name, &chars, &info->version);
  info->name = name;
  return WYCONFIG_LOGGED(rc, "GetClusterInformation() failed");
}

// Stops at the terminator or at the field's full length, so a field filled to its last element is
// not read past its end. Each 16-bit unit is taken over on its own, which leaves a surrogate pair
// as two elements.
std::wstring text16(const char16_t* s) {
  std::wstring out;
  for (size_t i = 0; i < CLUSTER_VERSION_TEXT && s[i]; ++i) out.push_back(static_cast<wchar_t>(s[i]));
  return out;
}

// The id of WYClusterName is looked up before Tallowmere\Property is opened for the version
// values. If the name cannot be resolved, none of those values is written, though TimeStamp has
// been reset by then.
uint32_t set_other_values(HKEY target, const cluster_info& info) {
  uint32_t rc = at(target, L"Tallowmere", [&](HKEY k) { return set_dw(k, L"TimeStamp", 0); });
  if (rc != 0) return rc;
  std::wstring name_resource;
  rc = wyconfig_name_to_uuid_hkey(target, L"WYClusterName", WYUT_CLUSTER_RESOURCE, WYUT_UUID_WYQD, &name_resource);
  if (rc != 0) return WYCONFIG_LOGGED(rc, "wyut_name_to_uuid_hkey() failed");
  return at(target, L"Tallowmere\\Property", [&](HKEY k) {
    uint32_t r = set_dw(k, L"BuildNumber", info.version.BuildNumber);
    if (r == 0) r = set_dw(k, L"MajorVersion", info.version.MajorVersion);
    if (r == 0) r = set_dw(k, L"MinorVersion", info.version.MinorVersion);
    if (r == 0) r = set_sz(k, L"VendorId", text16(info.version.szVendorId));
    if (r == 0) r = set_sz(k, L"CSDVersion", text16(info.version.szCSDVersion));
    if (r == 0) r = set_sz(k, L"ClusterNameResource", name_resource);
    return r;
  });
}

// Creates the three branches' Kind\id on every node, copies target's
// Kind\id values into every node's Property\Kind\id and writes the state.
template <class State>
uint32_t enter_everywhere(wyconfig_build& build, HKEY target, const std::wstring& kind, const std::wstring& from,
                          const std::wstring& id,
                          const std::vector<std::pair<std::wstring, wyconfig_value>>& replace, State state) {
  // This is the object's key in the cluster's own configuration, outside the Tallowmere subtree.
  // from and id may differ: with kind Nodes, from 1 and id 5, the values of Nodes\1 are written to
  // Tallowmere\Property\Nodes\5 on every host.
  HKEY source = nullptr;
  uint32_t rc = open_key(target, kind + L"\\" + from, &source, false);
  if (rc != 0) return rc;
  value_list values;  // read once, written into every node
  rc = read_values(build, source, &values, replace);
  kClus.close(source);
  for (size_t i = 0; rc == 0 && i < build.hosts.size(); ++i) {
    HCLUSTER cluster = nullptr;
    HKEY root = nullptr;
    // The handles belong to the build, which opens them on first use and keeps them, so they are
    // not closed here. A failure stops the loop, and hosts handled before it keep their new
    // entries.
    rc = build.node(build.hosts[i], &cluster, &root);
    const std::wstring ki = kind + L"\\" + id;
    if (rc == 0) rc = made(root, kBranches[0] + ki, [&](HKEY k) { return set_values(k, values); });
    if (rc == 0) rc = make_key(root, kBranches[1] + ki);
    if (rc == 0) rc = made(root, kBranches[2] + ki, state);
  }
  return rc;
}

// Reads afresh on every call, unlike source_keys, because the root passed here is the target's and
// nothing is remembered for it.
uint32_t sub_keys_at(HKEY root, const std::wstring& path, std::vector<std::wstring>* subs) {
  HKEY key = nullptr;
  uint32_t rc = open_key(root, path, &key, false);
  if (rc != 0) return rc;
  rc = wyconfig_sub_keys(kClus, key, subs);
  kClus.close(key);
  return WYCONFIG_LOGGED(rc, "ClusterRegEnumKey() failed");
}

uint32_t set_nodes_information(wyconfig_build& build, HKEY target, const std::wstring& cluster_name) {
  std::vector<std::wstring> nodes;
  uint32_t rc = sub_keys_at(target, L"Nodes", &nodes);
  for (size_t i = 0; rc == 0 && i < nodes.size(); ++i) {
    // Nodes are renumbered from a counter kept in the build, so the nodes of several clusters do
    // not collide even if each cluster numbers its own from 1. With the counter at 3, two nodes
    // become 3 and 4 and the next call starts at 5. A number is used up even if entering the node
    // fails.
    const std::wstring n = std::to_wstring(build.counter++);
    rc = enter_everywhere(build, target, L"Nodes", nodes[i], n, {}, [&](HKEY k) {
      uint32_t r = set_dw(k, L"State", 1);
      if (r == 0) r = set_sz(k, L"SubClusterName", cluster_name);
      return r;
    });
  }
  return WYCONFIG_LOGGED(rc, "set_nodes_information() failed");
}

// Enters each interface under its unchanged id, but with its Network value exchanged. That value
// holds the network's id in the Microsoft configuration, whereas the product's entries need the
// product's id for the same network.
uint32_t set_netwrkintf_information(wyconfig_build& build, HKEY target) {
  std::vector<std::wstring> interfaces;
  uint32_t rc = sub_keys_at(target, L"NetworkInterfaces", &interfaces);
  for (size_t i = 0; rc == 0 && i < interfaces.size(); ++i) {
    const std::wstring& id = interfaces[i];
    wyconfig_value network;
    rc = at(target, L"NetworkInterfaces\\" + id,
            [&](HKEY k) { return wyconfig_read_value(kClus, k, L"Network", &network); });
    if (rc != 0) {
      WYCONFIG_LOGGED(rc, "ClusterRegQueryValue(Network) failed");
      break;
    }
    std::wstring name, product;
    // The network's name is the link between the two sets of ids: Microsoft id to name, then name
    // to product id. Both look-ups run against the target, so the network must be known there
    // under the same name.
    rc = wyconfig_uuid_to_name_hkey(target, wyconfig_sz_text(network.data), WYUT_CLUSTER_NETWORK, WYUT_UUID_MSCS,
                                    &name);
    if (rc == 0)
      rc = wyconfig_name_to_uuid_hkey(target, name, WYUT_CLUSTER_NETWORK, WYUT_UUID_WYQD, &product);
    if (rc != 0) {
      WYCONFIG_LOGGED(rc, "wyut_name_to_uuid_hkey(Network) failed");
      break;
    }
    // The type has to be filled in as well, since read_values replaces the whole value and not
    // just its data.
    wyconfig_value replaced;
    replaced.type = REG_SZ;
    replaced.data = wyconfig_sz_bytes(product);
    rc = enter_everywhere(build, target, L"NetworkInterfaces", id, id, {{L"Network", replaced}},
                          [&](HKEY k) { return set_dw(k, L"State", 0); });
  }
  return WYCONFIG_LOGGED(rc, "set_netwrkintf_information() failed");
}

}  // namespace

wyconfig_build::~wyconfig_build() { close_all(); }

// Hands out the connection to a host, opening it on the first request and reusing it afterwards.
// Both handles stay owned by the build until close_all, so callers must not close them. A host
// that could not be opened is not remembered and is tried again on the next call.
uint32_t wyconfig_build::node(const std::wstring& host, HCLUSTER* cluster, HKEY* root) {
  auto it = nodes_.find(host);
  if (it == nodes_.end()) {
    opened o;
    o.cluster = OpenCluster(host.c_str());
    // The fixed number stands in when no error code was set, since a zero would tell the caller
    // that the handles are valid.
    if (!o.cluster) return WYCONFIG_LOGGED(get_last_error() ? get_last_error() : 1722, "OpenCluster() failed");
    o.root = GetClusterKey(o.cluster, KEY_ALL_ACCESS);
    if (!o.root) {
      // Fetched before CloseCluster, which may change the last error.
      uint32_t rc = get_last_error() ? get_last_error() : 1627;
      CloseCluster(o.cluster);
      return WYCONFIG_LOGGED(rc, "GetClusterKey() failed");
    }
    it = nodes_.emplace(host, o).first;
  }
  *cluster = it->second.cluster;
  *root = it->second.root;
  return 0;
}

// Closes each root key before the cluster handle it was obtained from, then drops everything read
// from the first node, so that later use reads it again. first_cluster and first_root must be set
// anew before the names or the Microsoft groups are asked for. The node counter is not reset. A
// second call finds nothing left to close.
void wyconfig_build::close_all() {
  for (auto& [host, o] : nodes_) {
    if (o.root) ClusterRegCloseKey(o.root);
    if (o.cluster && !CloseCluster(o.cluster)) WYCONFIG_LOGGED(get_last_error(), "CloseCluster() failed");
  }
  nodes_.clear();
  first_cluster = nullptr;
  first_root = nullptr;
  names_loaded_ = false;
  source_values.clear();
  source_keys.clear();
  ms_resources.clear();
  ms_resources_read = false;
}

// Reads the names of all resources and groups of the first node once, so that source_name and
// source_id need no registry call per object. Index 0 stands for resources and 1 for groups, in
// the folders as in both pairs of maps.
uint32_t wyconfig_build::load_names() {
  if (names_loaded_) return 0;
  const wchar_t* folders[2] = {L"Resources", L"Groups"};
  for (int k = 0; k < 2; ++k) {
    names_[k].clear();
    ids_[k].clear();
    HKEY dir = nullptr;
    uint32_t rc = static_cast<uint32_t>(kClus.open(first_root, folders[k], &dir));
    if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterRegOpenKey() failed");
    std::vector<std::wstring> subs;
    rc = wyconfig_sub_keys(kClus, dir, &subs);
    for (size_t i = 0; rc == 0 && i < subs.size(); ++i) {
      HKEY key = nullptr;
      // An entry that cannot be opened or has no readable Name is passed over without failing the
      // load. It shows up later, when source_name does not find its id.
      if (kClus.open(dir, subs[i].c_str(), &key) != 0) continue;
      wyconfig_value v;
      if (wyconfig_read_value(kClus, key, L"Name", &v) == 0) {
        std::wstring name = wyconfig_sz_text(v.data), lower = name;
        for (wchar_t& ch : lower) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
        names_[k][subs[i]] = name;
        ids_[k].emplace(lower, subs[i]);  // the first match stays
      }
      kClus.close(key);
    }
    kClus.close(dir);
    if (rc != 0) return WYCONFIG_LOGGED(rc, "ClusterRegEnumKey() failed");
  }
  // Set only after both folders were read. After a failure the next call starts over, and clearing
  // the maps at the top removes what the broken attempt left.
  names_loaded_ = true;
  return 0;
}

uint32_t wyconfig_build::source_name(uint32_t kind, const std::wstring& id, std::wstring* name) {
  uint32_t rc = load_names();
  if (rc != 0) return rc;
  const int k = kind == WYUT_CLUSTER_GROUP ? 1 : 0;
  auto it = names_[k].find(id);
  // The code tells which kind was not found. It is not logged here; the callers add their own
  // text.
  if (it == names_[k].end()) return k ? 5013u : 5007u;
  *name = it->second;
  return 0;
}

uint32_t wyconfig_build::source_id(uint32_t kind, const std::wstring& name, std::wstring* id) {
  uint32_t rc = load_names();
  if (rc != 0) return rc;
  const int k = kind == WYUT_CLUSTER_GROUP ? 1 : 0;
  // Must be lowered in the same way as load_names lowers its keys, or the look-up would miss.
  // Names that differ only in case thus lead to the same id.
  std::wstring lower = name;
  for (wchar_t& ch : lower) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
  auto it = ids_[k].find(lower);
  if (it == ids_[k].end()) return k ? 5013u : 5007u;
  *id = it->second;
  return 0;
}

// Builds the Tallowmere subtree below target from source, then enters target's own nodes and
// interfaces into the subtree of every host. The build must already hold the first node's handles,
// the host list and the cluster name. Nothing is rolled back: after a failure the keys and values
// written so far remain.
uint32_t enum_cluster_hive(wyconfig_build& build, HKEY source, HKEY target, const std::wstring& node) {
  uint32_t rc = createschema(build, target);
  if (rc == 0) rc = enum_and_set_values(build, source, target, L"");
  if (rc != 0) return rc;
  if (!build.ms_resources_read) {
    rc = ms_group_resources(build, &build.ms_resources);
    if (rc != 0) return rc;
    // Set only after a complete read, so a failed one is repeated by the next call instead of
    // leaving a partial set in use.
    build.ms_resources_read = true;
  }
  const std::set<std::wstring>& ms_resources = build.ms_resources;
  std::vector<std::wstring> kinds;
  wyconfig_sub_keys(kClus, source, &kinds);  // any answer but success ends the list quietly
  for (const std::wstring& kind : kinds) {
    // Quorum holds values of its own and no objects to walk through, so it is copied like the
    // root; its sub-keys are not followed.
    rc = kind == L"Quorum" ? enum_and_set_values(build, source, target, kind)
                           : WYCONFIG_LOGGED(enumerate_and_create_subkeys(build, source, target, kind, ms_resources),
                                             "enumerate_and_create_subkeys() failed");
    if (rc != 0) return rc;
  }
  // Written after the root's values were copied, so the build's name replaces any ClusterName that
  // came along from the source.
  rc = at(target, L"Tallowmere\\Property", [&](HKEY k) { return set_sz(k, L"ClusterName", build.cluster_name); });
  if (rc != 0) return WYCONFIG_LOGGED(rc, "set_cluster_name() failed");
  HCLUSTER cluster = nullptr;
  HKEY root = nullptr;
  rc = build.node(node, &cluster, &root);
  if (rc != 0) return rc;
  cluster_info info;
  read_info(cluster, &info);  // logged; the values are written from what was read
  // These steps come after the folder loop because they look up ids by name in the target. The
  // node entries get the name of target's own cluster, just read into info, and not the first
  // cluster's name that initial_state uses.
  rc = WYCONFIG_LOGGED(set_other_values(target, info), "set_other_values() failed");
  if (rc == 0) rc = set_nodes_information(build, target, info.name);
  if (rc == 0) rc = set_netwrkintf_information(build, target);
  return rc;
}
