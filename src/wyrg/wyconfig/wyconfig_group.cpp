// wyconfig_group.cpp: the product cluster group WYClusterGroup and the
// time service type wytimeserv in every node's Microsoft cluster.
#include "wyconfig_clus.h"
#include "wyconfig_files.h"
#include "wyconfig_tools.h"
#include "wyut.h"

using namespace qdwin;

namespace {

// Rebuilds WYClusterGroup and its resource type through the cluster API, one node's cluster after
// another. For each host named from the third line of wyconfig.txt on, wyclustergroup removes the
// stock time service, deletes the old group, renews the type and creates the group again. That
// order matters: old objects must be gone before new ones of the same name are made, and the type
// must exist before a resource of it. The first failing step ends the run, so later nodes are left
// as they were.
constexpr DWORD kResourceNotFound = 5007;
constexpr DWORD kResourceOnline = 5019;
constexpr DWORD kTypeNotFound = 1813;
constexpr DWORD kDirNotEmpty = 145;
constexpr DWORD kSetResourcePrivate = 0x01400086;
constexpr DWORD kSetGroupCommon = 0x0340005E;

// The last error, never 0 for a call that failed.
DWORD failed_call() {
  // Must be called right after the failing call, before another API call can change the last
  // error. A last error of 0 becomes 1627, so callers can keep 0 for success.
  DWORD e = get_last_error();
  return e != 0 ? e : 1627;  // ERROR_FUNCTION_FAILED
}

// Deletes the resource of that name in the cluster: 0; 5007 when there is
// none; the failure.  online_retry: a resource online (5019) is taken
// offline and deleted again.
DWORD delete_resource(HCLUSTER cluster, const wchar_t* name, bool online_retry) {
  set_last_error(0);
  // The last error is cleared first, so that a 5007 left by an earlier call is not taken for this
  // one's answer.
  HRESOURCE r = OpenClusterResource(cluster, name);
  if (!r) {
    DWORD e = get_last_error();
    return e == kResourceNotFound ? kResourceNotFound : failed_call();
  }
  DWORD rc = DeleteClusterResource(r);
  if (rc == kResourceOnline && online_retry) {
    // The resource is deleted a second time only if taking it offline returned 0; any other code,
    // a pending one included, is returned as it is.
    rc = OfflineClusterResource(r);
    if (rc == 0) rc = DeleteClusterResource(r);
  }
  CloseClusterResource(r);
  return rc;
}

// A private or common property list set by a control call.
struct proplist {
  void* buffer = nullptr;
  DWORD room = 0, length = 0, count = 0;
  ~proplist() { wyut_proplist_free(buffer); }
  void sz(const wchar_t* name, const std::wstring& text) {
    wyut_proplist_sz(&buffer, &room, &length, &count, name, text.c_str());
  }
  void dw(const wchar_t* name, DWORD value) { wyut_proplist_dw(&buffer, &room, &length, &count, name, value); }
};

}  // namespace

uint32_t del_mscs_timeservice_res(HCLUSTER cluster) {
  // The group is opened only as a check that it can be reached; the resource itself is looked up
  // by name in the whole cluster. A missing "Time Service" counts as success, so a second run
  // passes.
  HGROUP group = OpenClusterGroup(cluster, L"Cluster Group");
  if (!group) return WYCONFIG_LOGGED(failed_call(), "OpenClusterGroup() failed");
  DWORD rc = delete_resource(cluster, L"Time Service", true);
  if (rc == kResourceNotFound) rc = 0;
  if (rc != 0) WYCONFIG_LOGGED(rc, "DeleteClusterResource() failed");
  CloseClusterGroup(group);
  return rc;
}

uint32_t delete_wyclustergroup(HCLUSTER cluster) {
  HGROUP group = OpenClusterGroup(cluster, L"WYClusterGroup");
  // No group to open means nothing to delete, as on a first install.
  if (!group) return 0;
  DWORD rc = 0;
  // The network name goes before the IP address because create_wyclustergroup makes it depend on
  // that address. The group comes last, once its resources are deleted; a resource already missing
  // is skipped.
  for (const wchar_t* name : {L"WYTimeservice", L"WYClusterName", L"WYClusterIPAddress"}) {
    rc = delete_resource(cluster, name, false);
    if (rc == kResourceNotFound) rc = 0;
    if (rc != 0) {
      WYCONFIG_LOGGED(rc, "DeleteClusterResource() failed");
      break;
    }
  }
  if (rc == 0) {
    rc = DeleteClusterGroup(group);
    if (rc != 0) WYCONFIG_LOGGED(rc, "DeleteClusterGroup() failed");
  }
  CloseClusterGroup(group);
  return rc;
}

uint32_t create_timeserv_res_type(HCLUSTER cluster) {
  DWORD rc = DeleteClusterResourceType(cluster, L"wytimeserv");
  if (rc == kDirNotEmpty) return 0;  // resources of the type still exist: it stays
  // A type that did not exist is fine, since it is created next.
  if (rc != 0 && rc != kTypeNotFound) return WYCONFIG_LOGGED(rc, "DeleteClusterResourceType() failed");
  // The two numbers are the looks-alive and is-alive poll intervals in milliseconds: 60 and 120
  // seconds.
  rc = CreateClusterResourceType(cluster, L"wytimeserv", L"wytimeserv", L"wyrs_timeserv_dll.dll", 60000,
                                 120000);
  return WYCONFIG_LOGGED(rc, "CreateClusterResourceType() failed");
}

uint32_t create_wyclustergroup(HCLUSTER cluster, const std::wstring& cluster_name, const std::wstring& address,
                               const std::wstring& mask, const std::wstring& network, DWORD persistent_state) {
  HGROUP group = nullptr;
  // All handles start as null, so the clean-up at the end closes just those that were opened,
  // wherever the chain stopped.
  HRESOURCE ip = nullptr, name = nullptr, time = nullptr;
  DWORD rc = 0;
  const char* failed = nullptr;
  std::wstring network_id;
  // Each branch runs only if the ones before it succeeded, and failed names the call that broke
  // the chain. The create calls report failure by a null handle and leave rc at 0; the later ones
  // set rc themselves.
  if (!(group = CreateClusterGroup(cluster, L"WYClusterGroup"))) {
    failed = "CreateClusterGroup() failed";
  } else if (!(ip = CreateClusterResource(group, L"WYClusterIPAddress", L"IP Address", 0))) {
    failed = "CreateClusterResource(WYClusterIPAddress) failed";
  } else if (!(name = CreateClusterResource(group, L"WYClusterName", L"Network Name", 0))) {
    failed = "CreateClusterResource(WYClusterName) failed";
  } else if (!(time = CreateClusterResource(group, L"WYTimeService", L"wytimeserv", 0))) {
    failed = "CreateClusterResource(WYTimeService) failed";
  } else if ((rc = AddClusterResourceDependency(name, ip)) != 0) {
    // The network is given by name in wyconfig.txt, but the "Network" property is set from the
    // identifier looked up here.
    failed = "AddClusterResourceDependency() failed";
  } else if ((rc = wyconfig_name_to_uuid(cluster, network, WYUT_CLUSTER_NETWORK, WYUT_UUID_MSCS, &network_id)) !=
             0) {
    failed = "wyut_name_to_uuid() failed";
  } else {
    proplist ip_props, name_props, group_props;
    ip_props.sz(L"Address", address);
    ip_props.dw(L"EnableNetbios", 1);
    ip_props.sz(L"SubnetMask", mask);
    ip_props.sz(L"Network", network_id);
    name_props.sz(L"Name", cluster_name);
    group_props.dw(L"PersistentState", persistent_state);
    if ((rc = ClusterResourceControl(ip, nullptr, kSetResourcePrivate, ip_props.buffer, ip_props.length, nullptr,
                                     0, nullptr)) != 0) {
      failed = "ClusterResourceControl(WYClusterIPAddress) failed";
    } else if ((rc = ClusterResourceControl(name, nullptr, kSetResourcePrivate, name_props.buffer,
                                            name_props.length, nullptr, 0, nullptr)) != 0) {
      failed = "ClusterResourceControl(WYClusterName) failed";
    } else if ((rc = ClusterGroupControl(group, nullptr, kSetGroupCommon, group_props.buffer, group_props.length,
                                         nullptr, 0, nullptr)) != 0) {
      failed = "ClusterGroupControl() failed";
    }
  }
  // Reads the last error for a failed create call, before closing the handles can change it.
  if (failed && rc == 0) rc = failed_call();
  if (failed) WYCONFIG_LOGGED(rc, failed);
  for (HRESOURCE r : {time, name, ip})
    if (r) CloseClusterResource(r);
  if (group) CloseClusterGroup(group);
  return rc;
}

uint32_t wyclustergroup(DWORD persistent_state) {
  std::vector<std::wstring> lines;
  uint32_t rc = wyconfig_read_config(&lines);
  if (rc != 0) return rc;
  // wyconfig_read_config has checked for at least three lines, so both indexes exist and the loop
  // runs at least once.
  const std::wstring& cluster_name = lines[0];
  wyconfig_address a = wyconfig_split_address(lines[1]);
  for (size_t i = 2; rc == 0 && i < lines.size(); ++i) {
    HCLUSTER cluster = OpenCluster(lines[i].c_str());
    if (!cluster) return WYCONFIG_LOGGED(failed_call(), "OpenCluster() failed");
    rc = WYCONFIG_LOGGED(del_mscs_timeservice_res(cluster), "del_mscs_timeservice_res() failed");
    if (rc == 0) rc = WYCONFIG_LOGGED(delete_wyclustergroup(cluster), "delete_wyclustergroup() failed");
    if (rc == 0) rc = WYCONFIG_LOGGED(create_timeserv_res_type(cluster), "create_timeserv_res_type() failed");
    if (rc == 0)
      rc = WYCONFIG_LOGGED(create_wyclustergroup(cluster, cluster_name, a.address, a.mask, a.network,
                                                 persistent_state),
                           "create_wyclustergroup() failed");
    // Reached after a failed step too. A failed close is logged but does not change the result.
    if (!CloseCluster(cluster)) WYCONFIG_LOGGED(failed_call(), "CloseCluster() failed");
  }
  return rc;
}
