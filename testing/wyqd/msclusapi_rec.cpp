// msclusapi_rec: a double of the Microsoft cluster library for the tests
// of the cluster API library, loaded by the name "msclusapi.dll" from a
// test's installation folder.
//
// Every call appends one line to the file QD_MSREC_LOG: the function's
// name and its arguments, each separated by one blank (numbers in decimal,
// input texts in double quotes, other pointers in hexadecimal, "0" for
// null).  Results come from the file QD_MSREC_SCRIPT, lines
// "NAME VALUE [ERROR]" (the last line of a name wins): VALUE is the result
// (a handle's value, 0 for null), ERROR the last error set with it.
// Without a line: a new handle value (never 0), 0 for codes, TRUE, state 0.
// An HKEY* out argument of a call that succeeds gets a new handle value.
// The short build lacks SetClusterQuorumResource.
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>

#include "qdwin/cluster.h"
#include "qdwin/errors.h"

using namespace qdwin;

namespace {

// Held by rec_call for a whole call, so log lines of concurrent threads never mix, and the handle
// numbers a call takes (its result and a key stored through an out argument) are not interleaved
// with another thread's. It covers the threads of one process; several processes sharing a log
// file are not serialised by it.
std::mutex g_lock;
// Next handle value to give out. It starts high and only grows, so a new handle is never null and
// never repeats within a process; small values written in a script stay easy to tell from it.
std::atomic<uintptr_t> g_next{0x7e0000001000u};

// fetch_add returns the value before the addition: the first handle is 0x7e0000001000, the second
// 0x7e0000001010. Nothing is allocated behind it, so a handle may be compared and logged but not
// dereferenced.
void* new_handle() { return reinterpret_cast<void*>(g_next.fetch_add(0x10)); }

// Makes wide text fit for the log by keeping ASCII and putting '?' for every other character, so
// two names that differ only in non-ASCII letters look the same there. It reads up to the
// terminating zero and needs a non-null pointer; text() tests for null first.
std::string narrow(const wchar_t* w) {
  std::string s;
  for (; *w; ++w) s.push_back(*w < 0x80 ? static_cast<char>(*w) : '?');
  return s;
}

// Gives one argument in its log form, chosen at compile time from the argument's type. The order
// of the branches matters: a const wchar_t* is a pointer too, and would be logged as an address if
// the general pointer branch came first.
template <class T>
std::string text(T v) {
  // Matches input texts only. A writable wchar_t* is an output buffer that the caller may not have
  // filled yet, so it falls to the next branch and is logged by address without being read.
  if constexpr (std::is_same_v<T, const wchar_t*>) {
    // Null and empty stay distinct in the log: null gives 0, an empty text gives a pair of quotes.
    return v ? "\"" + narrow(v) + "\"" : "0";
  } else if constexpr (std::is_pointer_v<T>) {
    char b[32];
    // For null the format is plain "0" and the extra argument is ignored. The longest 64-bit
    // result, "0x" with 16 digits and the final zero, takes 19 of the 32 bytes.
    snprintf(b, sizeof(b), v ? "0x%" PRIxPTR : "0", reinterpret_cast<uintptr_t>(v));
    return b;
  } else if constexpr (std::is_enum_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(v);
  }
}

// Catch-all for arguments that receive nothing: it does nothing, which lets rec_call run fill_out
// over its whole argument list. Names, sizes, types and other output buffers therefore keep
// whatever the caller had in them, even when the call succeeds.
template <class T>
void fill_out(T, bool) {}
// Chosen over the template for an exact HKEY*, as ClusterRegCreateKey and ClusterRegOpenKey pass
// it. An HKEY passed by value is an input and goes to the template.
void fill_out(HKEY* out, bool ok) {
  // A null out pointer is accepted, and after a failed call the caller's variable is left
  // unchanged.
  if (out && ok) *out = static_cast<HKEY>(new_handle());
}

// The scripted value of a function: true with value and error when found.
bool scripted(const char* name, long long* value, uint32_t* error) {
  const char* path = getenv("QD_MSREC_SCRIPT");
  if (!path) return false;
  // Read afresh on every call, so a test can rewrite the script while the process under test runs.
  // A file that can't be opened yields no lines and thus the defaults.
  std::ifstream in(path);
  std::string line;
  bool found = false;
  // There is no early exit on a match: reading on to the end is what makes the last line of a name
  // win.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string n;
    long long v = 0;
    unsigned long e = 0;
    // A line counts only if its first word equals the name exactly and a decimal number follows.
    // Blank lines, lines for other functions and lines without a value are passed over.
    if (!(words >> n >> v) || n != name) continue;
    // A missing or unreadable ERROR becomes 0; the assignment also discards the limit value that
    // an overflowing number would leave in e. With "OpenCluster 0 5" v is 0 and e is 5, so the
    // caller gets a null handle and last error 5.
    if (!(words >> e)) e = 0;
    *value = v;
    *error = static_cast<uint32_t>(e);
    found = true;
  }
  // When false, the caller's value and error have not been touched.
  return found;
}

// Common body of all the exported functions: log the call, look up the script, form the result,
// fill key out arguments, set the last error. R must be named by the caller because it can't be
// deduced, and it decides both the default result and what counts as success.
template <class R, class... A>
R rec_call(const char* name, A... args) {
  // Taken before the log is opened and kept until return.
  std::lock_guard<std::mutex> hold(g_lock);
  // Logging and scripting are independent: without this variable the call still gives its scripted
  // or default result.
  if (const char* log = getenv("QD_MSREC_LOG")) {
    // The fold below runs from left to right, so the arguments appear in the order of the
    // function's parameters.
    std::string line = name;
    ((line += " " + text(args)), ...);
    // Opened for append and closed on every call, so earlier lines are kept and the line has left
    // this process's buffers before the caller gets its result, even if the process is killed
    // afterwards. If the file can't be opened, the line is dropped and the call goes on.
    if (FILE* f = fopen(log, "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
    }
  }
  // Both start at 0 because scripted() leaves them alone when it finds no line; error is used
  // either way.
  long long value = 0;
  uint32_t error = 0;
  bool given = scripted(name, &value, &error);
  R result;
  // Whether the call counts as a success, in the terms of its return type; it only controls
  // fill_out.
  bool ok;
  if constexpr (std::is_pointer_v<R>) {
    // The new handle is drawn only when no line was found, so scripted results don't use up handle
    // numbers. A script gives the value in decimal: 4096 becomes a handle that later calls log as
    // 0x1000.
    result = given ? reinterpret_cast<R>(static_cast<uintptr_t>(value)) : static_cast<R>(new_handle());
    ok = result != nullptr;
  } else if constexpr (std::is_same_v<R, BOOL>) {
    // Zero means failure here, the reverse of the codes in the last branch, so BOOL needs its own
    // case with 1 as default. The match is by exact type: a return type that is an alias of the
    // same type follows this rule too.
    result = given ? static_cast<R>(value) : 1;
    ok = result != 0;
  } else if constexpr (std::is_enum_v<R>) {
    // States use -1 for failure, while 0 is an ordinary state and the default. A test scripts a
    // failing state call as VALUE -1 with the error after it.
    result = static_cast<R>(given ? value : 0);
    ok = static_cast<long long>(result) != -1;
  } else {
    // Codes: 0 is success, anything else is the error itself. The code and the last error are
    // separate in the script; "DeleteClusterGroup 5" returns 5 but sets the last error to 0.
    result = static_cast<R>(given ? value : 0);
    ok = result == 0;
  }
  (fill_out(args, ok), ...);
  // Set on success as well, so a call without a script line leaves 0 and no error from an earlier
  // call survives.
  set_last_error(error);
  return result;
}

}  // namespace

extern "C" {

// The pattern of all the exports: C linkage keeps the symbol name plain for a lookup by name, and
// the string must repeat that name exactly, since it is both the first word in the log and the key
// into the script.
DWORD AddClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  return rec_call<DWORD>("AddClusterResourceDependency", resource, depends_on);
}

DWORD AddClusterResourceNode(HRESOURCE resource, HNODE node) {
  return rec_call<DWORD>("AddClusterResourceNode", resource, node);
}

// The answer is yes unless the script gives 0.
BOOL CanResourceBeDependent(HRESOURCE resource, HRESOURCE dependent) {
  return rec_call<BOOL>("CanResourceBeDependent", resource, dependent);
}

DWORD ChangeClusterResourceGroup(HRESOURCE resource, HGROUP group) {
  return rec_call<DWORD>("ChangeClusterResourceGroup", resource, group);
}

// Open handles are not tracked: any value, even one already closed, gives TRUE by default. Pairing
// opens with closes is possible only from the log.
BOOL CloseCluster(HCLUSTER cluster) {
  return rec_call<BOOL>("CloseCluster", cluster);
}

BOOL CloseClusterGroup(HGROUP group) {
  return rec_call<BOOL>("CloseClusterGroup", group);
}

BOOL CloseClusterNetInterface(HNETINTERFACE netinterface) {
  return rec_call<BOOL>("CloseClusterNetInterface", netinterface);
}

BOOL CloseClusterNetwork(HNETWORK network) {
  return rec_call<BOOL>("CloseClusterNetwork", network);
}

BOOL CloseClusterNode(HNODE node) {
  return rec_call<BOOL>("CloseClusterNode", node);
}

BOOL CloseClusterNotifyPort(HCHANGE change) {
  return rec_call<BOOL>("CloseClusterNotifyPort", change);
}

BOOL CloseClusterResource(HRESOURCE resource) {
  return rec_call<BOOL>("CloseClusterResource", resource);
}

// Returns a code, so success is 0 here, whereas CloseCluster and the other handle closers succeed
// with TRUE.
DWORD ClusterCloseEnum(HCLUSENUM e) {
  return rec_call<DWORD>("ClusterCloseEnum", e);
}

// The default 0 is returned for every index and no name is stored, so a caller that loops until a
// nonzero code needs one from the script. A script line holds for all indexes alike: "ClusterEnum
// 259" ends the loop at index 0.
DWORD ClusterEnum(HCLUSENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return rec_call<DWORD>("ClusterEnum", e, index, type, name, name_chars);
}

DWORD ClusterGroupCloseEnum(HGROUPENUM e) {
  return rec_call<DWORD>("ClusterGroupCloseEnum", e);
}

// The log shows the control code, both sizes and the buffer addresses, not the input bytes.
// Neither out nor bytes_returned is written.
DWORD ClusterGroupControl(HGROUP group, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return rec_call<DWORD>("ClusterGroupControl", group, node, code, in, in_size, out, out_size, bytes_returned);
}

DWORD ClusterGroupEnum(HGROUPENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return rec_call<DWORD>("ClusterGroupEnum", e, index, type, name, name_chars);
}

HGROUPENUM ClusterGroupOpenEnum(HGROUP group, DWORD type) {
  return rec_call<HGROUPENUM>("ClusterGroupOpenEnum", group, type);
}

DWORD ClusterNetInterfaceControl(HNETINTERFACE netinterface, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return rec_call<DWORD>("ClusterNetInterfaceControl", netinterface, node, code, in, in_size, out, out_size, bytes_returned);
}

DWORD ClusterNetworkCloseEnum(HNETWORKENUM e) {
  return rec_call<DWORD>("ClusterNetworkCloseEnum", e);
}

DWORD ClusterNetworkControl(HNETWORK network, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return rec_call<DWORD>("ClusterNetworkControl", network, node, code, in, in_size, out, out_size, bytes_returned);
}

DWORD ClusterNetworkEnum(HNETWORKENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return rec_call<DWORD>("ClusterNetworkEnum", e, index, type, name, name_chars);
}

HNETWORKENUM ClusterNetworkOpenEnum(HNETWORK network, DWORD type) {
  return rec_call<HNETWORKENUM>("ClusterNetworkOpenEnum", network, type);
}

DWORD ClusterNodeCloseEnum(HNODEENUM e) {
  return rec_call<DWORD>("ClusterNodeCloseEnum", e);
}

// Two node handles stand side by side in the log: first the node asked about, then the host node.
DWORD ClusterNodeControl(HNODE node, HNODE host_node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return rec_call<DWORD>("ClusterNodeControl", node, host_node, code, in, in_size, out, out_size, bytes_returned);
}

DWORD ClusterNodeEnum(HNODEENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return rec_call<DWORD>("ClusterNodeEnum", e, index, type, name, name_chars);
}

HNODEENUM ClusterNodeOpenEnum(HNODE node, DWORD type) {
  return rec_call<HNODEENUM>("ClusterNodeOpenEnum", node, type);
}

HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD type) {
  return rec_call<HCLUSENUM>("ClusterOpenEnum", cluster, type);
}

LONG ClusterRegCloseKey(HKEY key) {
  return rec_call<LONG>("ClusterRegCloseKey", key);
}

// On success result receives a new key handle; disposition is logged by address and not written.
LONG ClusterRegCreateKey(HKEY key, LPCWSTR subkey, DWORD options, REGSAM sam, const void* security_attributes, HKEY* result, LPDWORD disposition) {
  return rec_call<LONG>("ClusterRegCreateKey", key, subkey, options, sam, security_attributes, result, disposition);
}

LONG ClusterRegDeleteKey(HKEY key, LPCWSTR subkey) {
  return rec_call<LONG>("ClusterRegDeleteKey", key, subkey);
}

DWORD ClusterRegDeleteValue(HKEY key, LPCWSTR name) {
  return rec_call<DWORD>("ClusterRegDeleteValue", key, name);
}

// Like ClusterEnum it takes no account of the index, so ending an enumeration takes a scripted
// code.
LONG ClusterRegEnumKey(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, FILETIME* last_write) {
  return rec_call<LONG>("ClusterRegEnumKey", key, index, name, name_chars, last_write);
}

DWORD ClusterRegEnumValue(HKEY key, DWORD index, LPWSTR name, LPDWORD name_chars, LPDWORD type, BYTE* data, LPDWORD data_size) {
  return rec_call<DWORD>("ClusterRegEnumValue", key, index, name, name_chars, type, data, data_size);
}

LONG ClusterRegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor, LPDWORD size) {
  return rec_call<LONG>("ClusterRegGetKeySecurity", key, information, descriptor, size);
}

// On success the new key goes to result, on failure result keeps the caller's value.
LONG ClusterRegOpenKey(HKEY key, LPCWSTR subkey, REGSAM sam, HKEY* result) {
  return rec_call<LONG>("ClusterRegOpenKey", key, subkey, sam, result);
}

LONG ClusterRegQueryInfoKey(HKEY key, LPDWORD subkeys, LPDWORD max_subkey_chars, LPDWORD values, LPDWORD max_value_name_chars, LPDWORD max_value_bytes, LPDWORD security_size, FILETIME* last_write) {
  return rec_call<LONG>("ClusterRegQueryInfoKey", key, subkeys, max_subkey_chars, values, max_value_name_chars, max_value_bytes, security_size, last_write);
}

// A success stores neither type, data nor size, so the caller goes on with the values it had put
// there before the call.
LONG ClusterRegQueryValue(HKEY key, LPCWSTR name, LPDWORD type, BYTE* data, LPDWORD data_size) {
  return rec_call<LONG>("ClusterRegQueryValue", key, name, type, data, data_size);
}

LONG ClusterRegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor) {
  return rec_call<LONG>("ClusterRegSetKeySecurity", key, information, descriptor);
}

// The value's name and size can be checked in the log, its bytes can't: data appears as an
// address.
DWORD ClusterRegSetValue(HKEY key, LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
  return rec_call<DWORD>("ClusterRegSetValue", key, name, type, data, size);
}

DWORD ClusterResourceCloseEnum(HRESENUM e) {
  return rec_call<DWORD>("ClusterResourceCloseEnum", e);
}

DWORD ClusterResourceControl(HRESOURCE resource, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return rec_call<DWORD>("ClusterResourceControl", resource, node, code, in, in_size, out, out_size, bytes_returned);
}

DWORD ClusterResourceEnum(HRESENUM e, DWORD index, LPDWORD type, LPWSTR name, LPDWORD name_chars) {
  return rec_call<DWORD>("ClusterResourceEnum", e, index, type, name, name_chars);
}

HRESENUM ClusterResourceOpenEnum(HRESOURCE resource, DWORD type) {
  return rec_call<HRESENUM>("ClusterResourceOpenEnum", resource, type);
}

DWORD ClusterResourceTypeControl(HCLUSTER cluster, LPCWSTR type_name, HNODE node, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
  return rec_call<DWORD>("ClusterResourceTypeControl", cluster, type_name, node, code, in, in_size, out, out_size, bytes_returned);
}

HGROUP CreateClusterGroup(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<HGROUP>("CreateClusterGroup", cluster, name);
}

// A call without a script line returns a fresh handle even when change names an existing port. The
// notify key is an integer type and is logged in decimal, unlike the handles beside it.
HCHANGE CreateClusterNotifyPort(HCHANGE change, HCLUSTER cluster, DWORD filter, DWORD_PTR notify_key) {
  return rec_call<HCHANGE>("CreateClusterNotifyPort", change, cluster, filter, notify_key);
}

HRESOURCE CreateClusterResource(HGROUP group, LPCWSTR name, LPCWSTR type, DWORD flags) {
  return rec_call<HRESOURCE>("CreateClusterResource", group, name, type, flags);
}

DWORD CreateClusterResourceType(HCLUSTER cluster, LPCWSTR name, LPCWSTR display_name, LPCWSTR dll_name, DWORD looks_alive_ms, DWORD is_alive_ms) {
  return rec_call<DWORD>("CreateClusterResourceType", cluster, name, display_name, dll_name, looks_alive_ms, is_alive_ms);
}

DWORD DeleteClusterGroup(HGROUP group) {
  return rec_call<DWORD>("DeleteClusterGroup", group);
}

DWORD DeleteClusterResource(HRESOURCE resource) {
  return rec_call<DWORD>("DeleteClusterResource", resource);
}

DWORD DeleteClusterResourceType(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<DWORD>("DeleteClusterResourceType", cluster, name);
}

DWORD EvictClusterNode(HNODE node) {
  return rec_call<DWORD>("EvictClusterNode", node);
}

DWORD FailClusterResource(HRESOURCE resource) {
  return rec_call<DWORD>("FailClusterResource", resource);
}

// The key is the return value here, not an out argument, so failure is scripted as 0 with an
// error, such as "GetClusterGroupKey 0 5".
HKEY GetClusterGroupKey(HGROUP group, REGSAM sam) {
  return rec_call<HKEY>("GetClusterGroupKey", group, sam);
}

// Only the state is returned; node_name and node_chars are left as they were.
CLUSTER_GROUP_STATE GetClusterGroupState(HGROUP group, LPWSTR node_name, LPDWORD node_chars) {
  return rec_call<CLUSTER_GROUP_STATE>("GetClusterGroupState", group, node_name, node_chars);
}

DWORD GetClusterInformation(HCLUSTER cluster, LPWSTR name, LPDWORD name_chars, LPCLUSTERVERSIONINFO info) {
  return rec_call<DWORD>("GetClusterInformation", cluster, name, name_chars, info);
}

HKEY GetClusterKey(HCLUSTER cluster, REGSAM sam) {
  return rec_call<HKEY>("GetClusterKey", cluster, sam);
}

DWORD GetClusterNetInterface(HCLUSTER cluster, LPCWSTR node_name, LPCWSTR network_name, LPWSTR interface_name, LPDWORD interface_chars) {
  return rec_call<DWORD>("GetClusterNetInterface", cluster, node_name, network_name, interface_name, interface_chars);
}

HKEY GetClusterNetInterfaceKey(HNETINTERFACE netinterface, REGSAM sam) {
  return rec_call<HKEY>("GetClusterNetInterfaceKey", netinterface, sam);
}

CLUSTER_NETINTERFACE_STATE GetClusterNetInterfaceState(HNETINTERFACE netinterface) {
  return rec_call<CLUSTER_NETINTERFACE_STATE>("GetClusterNetInterfaceState", netinterface);
}

DWORD GetClusterNetworkId(HNETWORK network, LPWSTR id, LPDWORD id_chars) {
  return rec_call<DWORD>("GetClusterNetworkId", network, id, id_chars);
}

HKEY GetClusterNetworkKey(HNETWORK network, REGSAM sam) {
  return rec_call<HKEY>("GetClusterNetworkKey", network, sam);
}

CLUSTER_NETWORK_STATE GetClusterNetworkState(HNETWORK network) {
  return rec_call<CLUSTER_NETWORK_STATE>("GetClusterNetworkState", network);
}

DWORD GetClusterNodeId(HNODE node, LPWSTR id, LPDWORD id_chars) {
  return rec_call<DWORD>("GetClusterNodeId", node, id, id_chars);
}

HKEY GetClusterNodeKey(HNODE node, REGSAM sam) {
  return rec_call<HKEY>("GetClusterNodeKey", node, sam);
}

CLUSTER_NODE_STATE GetClusterNodeState(HNODE node) {
  return rec_call<CLUSTER_NODE_STATE>("GetClusterNodeState", node);
}

// Returns at once whatever milliseconds says, and stores no event. By default that is success each
// time, so a caller that polls in a loop needs a scripted code to see anything else.
DWORD GetClusterNotify(HCHANGE change, DWORD_PTR* notify_key, LPDWORD filter_type, LPWSTR name, LPDWORD name_chars, DWORD milliseconds) {
  return rec_call<DWORD>("GetClusterNotify", change, notify_key, filter_type, name, name_chars, milliseconds);
}

DWORD GetClusterQuorumResource(HCLUSTER cluster, LPWSTR resource_name, LPDWORD resource_chars, LPWSTR device_name, LPDWORD device_chars, LPDWORD max_log_size) {
  return rec_call<DWORD>("GetClusterQuorumResource", cluster, resource_name, resource_chars, device_name, device_chars, max_log_size);
}

HKEY GetClusterResourceKey(HRESOURCE resource, REGSAM sam) {
  return rec_call<HKEY>("GetClusterResourceKey", resource, sam);
}

// A BOOL among getters that mostly return codes: scripting 0 makes it fail, and the reason goes
// into the ERROR column.
BOOL GetClusterResourceNetworkName(HRESOURCE resource, LPWSTR buffer, LPDWORD chars) {
  return rec_call<BOOL>("GetClusterResourceNetworkName", resource, buffer, chars);
}

CLUSTER_RESOURCE_STATE GetClusterResourceState(HRESOURCE resource, LPWSTR node_name, LPDWORD node_chars, LPWSTR group_name, LPDWORD group_chars) {
  return rec_call<CLUSTER_RESOURCE_STATE>("GetClusterResourceState", resource, node_name, node_chars, group_name, group_chars);
}

HKEY GetClusterResourceTypeKey(HCLUSTER cluster, LPCWSTR type_name, REGSAM sam) {
  return rec_call<HKEY>("GetClusterResourceTypeKey", cluster, type_name, sam);
}

DWORD MoveClusterGroup(HGROUP group, HNODE destination) {
  return rec_call<DWORD>("MoveClusterGroup", group, destination);
}

DWORD OfflineClusterGroup(HGROUP group) {
  return rec_call<DWORD>("OfflineClusterGroup", group);
}

DWORD OfflineClusterResource(HRESOURCE resource) {
  return rec_call<DWORD>("OfflineClusterResource", resource);
}

DWORD OnlineClusterGroup(HGROUP group, HNODE destination) {
  return rec_call<DWORD>("OnlineClusterGroup", group, destination);
}

DWORD OnlineClusterResource(HRESOURCE resource) {
  return rec_call<DWORD>("OnlineClusterResource", resource);
}

// A null name is logged as "OpenCluster 0", a given name in quotes, so a test can tell which form
// the caller used.
HCLUSTER OpenCluster(LPCWSTR cluster_name) {
  return rec_call<HCLUSTER>("OpenCluster", cluster_name);
}

HGROUP OpenClusterGroup(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<HGROUP>("OpenClusterGroup", cluster, name);
}

HNETINTERFACE OpenClusterNetInterface(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<HNETINTERFACE>("OpenClusterNetInterface", cluster, name);
}

HNETWORK OpenClusterNetwork(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<HNETWORK>("OpenClusterNetwork", cluster, name);
}

HNODE OpenClusterNode(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<HNODE>("OpenClusterNode", cluster, name);
}

HRESOURCE OpenClusterResource(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<HRESOURCE>("OpenClusterResource", cluster, name);
}

DWORD PauseClusterNode(HNODE node) {
  return rec_call<DWORD>("PauseClusterNode", node);
}

DWORD RegisterClusterNotify(HCHANGE change, DWORD filter, HANDLE object, DWORD_PTR notify_key) {
  return rec_call<DWORD>("RegisterClusterNotify", change, filter, object, notify_key);
}

DWORD RemoveClusterResourceDependency(HRESOURCE resource, HRESOURCE depends_on) {
  return rec_call<DWORD>("RemoveClusterResourceDependency", resource, depends_on);
}

DWORD RemoveClusterResourceNode(HRESOURCE resource, HNODE node) {
  return rec_call<DWORD>("RemoveClusterResourceNode", resource, node);
}

DWORD ResumeClusterNode(HNODE node) {
  return rec_call<DWORD>("ResumeClusterNode", node);
}

DWORD SetClusterGroupName(HGROUP group, LPCWSTR name) {
  return rec_call<DWORD>("SetClusterGroupName", group, name);
}

// The log holds the count and the address of the array; the node handles in it are not read.
DWORD SetClusterGroupNodeList(HGROUP group, DWORD count, HNODE* nodes) {
  return rec_call<DWORD>("SetClusterGroupNodeList", group, count, nodes);
}

DWORD SetClusterName(HCLUSTER cluster, LPCWSTR name) {
  return rec_call<DWORD>("SetClusterName", cluster, name);
}

DWORD SetClusterNetworkName(HNETWORK network, LPCWSTR name) {
  return rec_call<DWORD>("SetClusterNetworkName", network, name);
}

// As with SetClusterGroupNodeList, the order of the networks is not recorded, only their count and
// the array's address.
DWORD SetClusterNetworkPriorityOrder(HCLUSTER cluster, DWORD count, HNETWORK* networks) {
  return rec_call<DWORD>("SetClusterNetworkPriorityOrder", cluster, count, networks);
}

#if !defined(QD_MSREC_SHORT)
// A script line can make this call fail but can't take the symbol away; defining QD_MSREC_SHORT
// does that, so that a lookup by name finds nothing.
DWORD SetClusterQuorumResource(HRESOURCE resource, LPCWSTR device_name, DWORD max_log_size) {
  return rec_call<DWORD>("SetClusterQuorumResource", resource, device_name, max_log_size);
}
#endif

DWORD SetClusterResourceName(HRESOURCE resource, LPCWSTR name) {
  return rec_call<DWORD>("SetClusterResourceName", resource, name);
}

}  // extern "C"
