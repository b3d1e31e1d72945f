/* clusapi_shell: the example client of the cluster API library, in C over
 * clusapi.h alone.  One call per line, from its arguments (each argument
 * one line) or else from standard input:
 *
 *   open [NAME]                        OpenCluster (NULL: the local cluster)
 *   info                               GetClusterInformation
 *   enum MASK                          ClusterOpenEnum / ClusterEnum
 *   keys PATH | values PATH            the subkeys or values of a key
 *   get PATH NAME                      ClusterRegQueryValue
 *   set PATH NAME sz|dword|binary DATA ClusterRegSetValue (the key is
 *                                      created when missing; sz DATA is the
 *                                      rest of the line, binary DATA hex)
 *   hold PATH                          ClusterRegOpenKey of a key kept open
 *                                      (closing the one held before) for
 *                                      get and set on PATH "=", as a
 *                                      program that writes one key often
 *   create PATH SUB                    ClusterRegCreateKey
 *   delete PATH [NAME]                 the value NAME, else the key PATH
 *   state group|resource|node NAME     Get...State
 *   online|offline|move GROUP [NODE]   the group's action
 *   watch FILTER KEY                   CreateClusterNotifyPort (a second
 *                                      one extends the same port)
 *   register KIND NAME FILTER KEY      RegisterClusterNotify of a group,
 *                                      resource, node or key (PATH) NAME
 *   next MS [LEN]                      GetClusterNotify (MS INFINITE or -1
 *                                      without end; LEN chars, 260)
 *   unwatch                            CloseClusterNotifyPort
 *   nodes | groups | resources | types every node, group (its owner),
 *                                      resource or resource type, with
 *                                      its state in words
 *   group create|delete NAME           CreateClusterGroup / DeleteClusterGroup
 *   resource create NAME GROUP TYPE    CreateClusterResource (a type that
 *                                      "types" lists)
 *   resource delete NAME               DeleteClusterResource
 *   resource online|offline|fail NAME  Online/Offline/FailClusterResource
 *   pause|resume NODE                  PauseClusterNode / ResumeClusterNode
 *   control group NAME PROP N          ClusterGroupControl setting the DWORD
 *                                      common property PROP to N
 *   help                               the commands with their arguments
 *
 * A word in double quotes may hold blanks ("Time Service").
 * PATH is below GetClusterKey ("Groups\g1"; "\" or "" is that key itself).
 * Each line is echoed after "> "; every call prints "NAME: result=R
 * error=E" (E is GetLastError() after the call), a code other than 0
 * followed by the system's text of it, then its out values, one
 * "  name=value" line each.  The normal end of a list (259,
 * ERROR_NO_MORE_ITEMS) prints "NAME: end of the list, N items" instead.
 * Buffers start small and grow when a call answers 234 (ERROR_MORE_DATA),
 * as a tool does.  The exit status is 0, or 2 when a line could not be
 * read as a call.
 *
 * Build it from an installation:
 *   cc -std=c11 -I<installation>/include clusapi_shell.c -L<installation>/lib -lclusapi
 */
#include <clusapi.h>

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

enum { MAX_WORDS = 8, LINE_BYTES = 4096, FIRST_CHARS = 4, FIRST_BYTES = 8, MAX_GROWS = 8 };

static HCLUSTER g_cluster;
static HKEY g_root;
static HKEY g_held; /* the key of "hold" */

/* ---- helpers ---------------------------------------------------------- */

/* A heap wide copy of a narrow text; NULL for NULL. */
static WCHAR* wide(const char* s) {
  if (!s) return NULL;
  size_t n = mbstowcs(NULL, s, 0);
  if (n == (size_t)-1) return NULL;
  WCHAR* w = calloc(n + 1, sizeof(WCHAR));
  if (w) mbstowcs(w, s, n + 1);
  return w;
}

/* The system's texts of the codes the cluster API answers (FormatMessage's
 * in its default language); NULL for another code. */
static const char* code_text(unsigned long code) {
  static const struct {
    unsigned long code;
    const char* text;
  } kTexts[] = {
      {2, "The system cannot find the file specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough storage is available to process this command."},
      {13, "The data is invalid."},
      {50, "The request is not supported."},
      {87, "The parameter is incorrect."},
      {122, "The data area passed to a system call is too small."},
      {183, "Cannot create a file when that file already exists."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {997, "Overlapped I/O operation is in progress."},
      {1168, "Element not found."},
      {1722, "The RPC server is unavailable."},
      {1813, "The specified resource type cannot be found in the image file."},
      {5001, "The cluster resource cannot be moved to another group because other resources are dependent on it."},
      {5002, "The cluster resource dependency cannot be found."},
      {5003, "The cluster resource cannot be made dependent on the specified resource because it is already dependent."},
      {5004, "The cluster resource is not online."},
      {5005, "A cluster node is not available for this operation."},
      {5006, "The cluster resource is not available."},
      {5007, "The cluster resource could not be found."},
      {5008, "The cluster is being shut down."},
      {5009, "A cluster node cannot be evicted from the cluster while it is online."},
      {5010, "The object already exists."},
      {5011, "The object is already in the list."},
      {5012, "The cluster group is not available for any new requests."},
      {5013, "The cluster group could not be found."},
      {5014, "The operation could not be completed because the cluster group is not online."},
      {5015, "The cluster node is not the owner of the resource."},
      {5016, "The cluster node is not the owner of the group."},
      {5017, "The cluster resource could not be created in the specified resource monitor."},
      {5018, "The cluster resource could not be brought online by the resource monitor."},
      {5019, "The operation could not be completed because the cluster resource is online."},
      {5020, "The cluster resource could not be deleted or brought offline because it is the quorum resource."},
      {5021, "The cluster could not make the specified resource a quorum resource because it is not capable of being a quorum resource."},
      {5022, "The cluster software is shutting down."},
      {5023, "The group or resource is not in the correct state to perform the requested operation."},
      {5024, "The properties were stored but not all changes will take effect until the next time the resource is brought online."},
      {5042, "The cluster node was not found."},
      {5043, "The cluster local node information was not found."},
      {5044, "The cluster network already exists."},
      {5045, "The cluster network was not found."},
      {5046, "The cluster network interface already exists."},
      {5047, "The cluster network interface was not found."},
  };
  for (size_t i = 0; i < sizeof kTexts / sizeof kTexts[0]; ++i)
    if (kTexts[i].code == code) return kTexts[i].text;
  return NULL;
}

/* " (text)" of a code other than 0. */
static void print_text(unsigned long code) {
  if (code == 0) return;
  const char* text = code_text(code);
  if (text)
    printf(" (%s)", text);
  else
    printf(" (code %lu: no text here)", code);
}

static void report(const char* call, unsigned long result) {
  unsigned long error = (unsigned long)GetLastError();
  printf("%s: result=%lu error=%lu", call, result, error);
  print_text(result ? result : error);
  if (result && error && error != result) print_text(error);
  printf("\n");
}

/* A list's last answer: its normal end, else the failure. */
static void report_end(const char* call, unsigned long rc, unsigned long items) {
  if (rc == ERROR_NO_MORE_ITEMS)
    printf("%s: end of the list, %lu item%s\n", call, items, items == 1 ? "" : "s");
  else
    report(call, rc);
}

static const char* node_state_word(int s) {
  static const char* const kWords[] = {"up", "down", "paused", "joining"};
  return s >= 0 && s < 4 ? kWords[s] : "unknown";
}

static const char* group_state_word(int s) {
  static const char* const kWords[] = {"online", "offline", "failed", "partially online",
                                       "pending"};
  return s >= 0 && s < 5 ? kWords[s] : "unknown";
}

static const char* resource_state_word(int s) {
  switch (s) {
    case ClusterResourceInherited: return "inherited";
    case ClusterResourceInitializing: return "initializing";
    case ClusterResourceOnline: return "online";
    case ClusterResourceOffline: return "offline";
    case ClusterResourceFailed: return "failed";
    case ClusterResourcePending: return "pending";
    case ClusterResourceOnlinePending: return "online pending";
    case ClusterResourceOfflinePending: return "offline pending";
    default: return "unknown";
  }
}

static void print_data(DWORD type, const BYTE* data, DWORD size) {
  printf("  type=%lu\n  size=%lu\n", (unsigned long)type, (unsigned long)size);
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
    size_t chars = size / sizeof(WCHAR);
    WCHAR* text = calloc(chars + 1, sizeof(WCHAR));
    if (!text) return;
    memcpy(text, data, chars * sizeof(WCHAR));
    printf("  data=%ls\n", text);
    free(text);
  } else if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD v;
    memcpy(&v, data, sizeof v);
    printf("  data=%lu\n", (unsigned long)v);
  } else {
    printf("  data=");
    for (DWORD i = 0; i < size; ++i) printf("%02x", data[i]);
    printf("\n");
  }
}

/* The cluster's root key, opened once per cluster handle. */
static HKEY root_key(void) {
  if (!g_root) g_root = GetClusterKey(g_cluster, KEY_ALL_ACCESS);
  return g_root;
}

/* The key at a path below the root, opened (create 0), or opened and
 * created when missing (create 1: ClusterRegCreateKey, a key to watch; 2:
 * created only after the open found none, so that a write on a key that
 * exists stays one change); prints the failing call.  NULL when it fails. */
static HKEY key_at(const char* path, int create) {
  HKEY root = root_key();
  if (!root) {
    report("GetClusterKey", 0);
    return NULL;
  }
  WCHAR* w = wide(path && strcmp(path, "\\") != 0 ? path : "");
  if (!w) return NULL;
  HKEY key = NULL;
  DWORD disposition = 0;
  LONG rc = create == 1 ? ERROR_FILE_NOT_FOUND : ClusterRegOpenKey(root, w, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_FILE_NOT_FOUND && create)
    rc = ClusterRegCreateKey(root, w, 0, KEY_ALL_ACCESS, NULL, &key, &disposition);
  free(w);
  if (rc != 0) {
    report(create ? "ClusterRegCreateKey" : "ClusterRegOpenKey", (unsigned long)rc);
    return NULL;
  }
  return key;
}

static HKEY open_path(const char* path) { return key_at(path, 0); }

/* PATH "=": the held key (not closed after the call). */
static int is_held(const char* path) { return strcmp(path, "=") == 0; }

static int do_hold(int argc, char** argv) {
  (void)argc;
  if (g_held) ClusterRegCloseKey(g_held);
  g_held = open_path(argv[1]);
  if (g_held) report("ClusterRegOpenKey", 0);
  return 0;
}

/* ---- the calls ---------------------------------------------------------- */

static int do_open(int argc, char** argv) {
  if (g_root) ClusterRegCloseKey(g_root);
  if (g_cluster) CloseCluster(g_cluster);
  g_root = NULL;
  WCHAR* name = argc > 1 ? wide(argv[1]) : NULL;
  g_cluster = OpenCluster(name);
  free(name);
  report("OpenCluster", g_cluster ? 0ul : (unsigned long)GetLastError());
  return 0;
}

static int do_info(int argc, char** argv) {
  (void)argc;
  (void)argv;
  DWORD room = FIRST_CHARS;
  WCHAR* name = NULL;
  CLUSTERVERSIONINFO info;
  DWORD rc = ERROR_MORE_DATA;
  for (int grow = 0; rc == ERROR_MORE_DATA && grow < MAX_GROWS; ++grow) {
    free(name);
    name = calloc(room, sizeof(WCHAR));
    if (!name) return 0;
    memset(&info, 0, sizeof info);
    info.dwVersionInfoSize = sizeof info;
    DWORD chars = room;
    rc = GetClusterInformation(g_cluster, name, &chars, &info);
    room = chars + 1 > room ? chars + 1 : 2 * room;  /* on 234: the length needed */
  }
  report("GetClusterInformation", rc);
  if (rc == 0) {
    printf("  name=%ls\n  version=%u.%u build %u\n", name, (unsigned)info.MajorVersion,
           (unsigned)info.MinorVersion, (unsigned)info.BuildNumber);
    printf("  vendor=");
    for (int i = 0; i < CLUSTER_VERSION_TEXT && info.szVendorId[i]; ++i)
      putchar(info.szVendorId[i] < 128 ? (int)info.szVendorId[i] : '?');
    printf("\n");
  }
  free(name);
  return 0;
}

static int do_enum(int argc, char** argv) {
  (void)argc;
  DWORD mask = (DWORD)strtoul(argv[1], NULL, 0);
  HCLUSENUM e = ClusterOpenEnum(g_cluster, mask);
  report("ClusterOpenEnum", e ? 0ul : (unsigned long)GetLastError());
  if (!e) return 0;
  DWORD room = FIRST_CHARS;
  WCHAR* name = calloc(room, sizeof(WCHAR));
  DWORD rc = 0;
  int grows = 0;
  DWORD index = 0;
  for (; name && index < 100000; ) {
    DWORD type = 0, chars = room;
    rc = ClusterEnum(e, index, &type, name, &chars);
    if (rc == ERROR_MORE_DATA && grows++ < MAX_GROWS) {  /* chars: the length needed */
      room = chars + 1;
      free(name);
      name = calloc(room, sizeof(WCHAR));
      continue;
    }
    if (rc != 0) break;
    printf("  %lu %ls\n", (unsigned long)type, name);
    ++index;
    grows = 0;
  }
  report_end("ClusterEnum", rc, index);
  free(name);
  report("ClusterCloseEnum", ClusterCloseEnum(e));
  return 0;
}

static int do_keys(int argc, char** argv) {
  (void)argc;
  HKEY key = open_path(argv[1]);
  if (!key) return 0;
  DWORD room = FIRST_CHARS;
  WCHAR* name = calloc(room, sizeof(WCHAR));
  LONG rc = 0;
  int grows = 0;
  DWORD index = 0;
  for (; name && index < 100000; ) {
    DWORD chars = room;
    FILETIME written;
    rc = ClusterRegEnumKey(key, index, name, &chars, &written);
    if (rc == ERROR_MORE_DATA && grows++ < MAX_GROWS) {
      room = chars + 1;
      free(name);
      name = calloc(room, sizeof(WCHAR));
      continue;
    }
    if (rc != 0) break;
    printf("  %ls\n", name);
    ++index;
    grows = 0;
  }
  report_end("ClusterRegEnumKey", (unsigned long)rc, index);
  free(name);
  ClusterRegCloseKey(key);
  return 0;
}

static int do_values(int argc, char** argv) {
  (void)argc;
  HKEY key = open_path(argv[1]);
  if (!key) return 0;
  DWORD name_room = FIRST_CHARS, data_room = FIRST_BYTES;
  WCHAR* name = calloc(name_room, sizeof(WCHAR));
  BYTE* data = malloc(data_room);
  DWORD rc = 0;
  int grows = 0;
  DWORD index = 0;
  for (; name && data && index < 100000; ) {
    DWORD chars = name_room, size = data_room, type = 0;
    rc = ClusterRegEnumValue(key, index, name, &chars, &type, data, &size);
    if (rc == ERROR_MORE_DATA && grows++ < MAX_GROWS) {  /* the sizes needed, or twice */
      name_room = chars + 1 > name_room ? chars + 1 : 2 * name_room;
      data_room = size > data_room ? size : 2 * data_room;
      free(name);
      free(data);
      name = calloc(name_room, sizeof(WCHAR));
      data = malloc(data_room);
      continue;
    }
    if (rc != 0) break;
    printf("  name=%ls\n", name);
    print_data(type, data, size);
    ++index;
    grows = 0;
  }
  report_end("ClusterRegEnumValue", rc, index);
  free(name);
  free(data);
  ClusterRegCloseKey(key);
  return 0;
}

static int do_get(int argc, char** argv) {
  (void)argc;
  const int held = is_held(argv[1]);
  HKEY key = held ? g_held : open_path(argv[1]);
  if (!key) {
    if (held) report("ClusterRegQueryValue", 6ul); /* no key held */
    return 0;
  }
  WCHAR* name = wide(argv[2]);
  DWORD room = FIRST_BYTES;
  BYTE* data = NULL;
  LONG rc = ERROR_MORE_DATA;
  DWORD type = 0, size = 0;
  for (int grow = 0; name && rc == ERROR_MORE_DATA && grow < MAX_GROWS; ++grow) {
    free(data);
    data = malloc(room);
    if (!data) break;
    size = room;
    rc = ClusterRegQueryValue(key, name, &type, data, &size);
    room = size > room ? size : 2 * room;
  }
  report("ClusterRegQueryValue", (unsigned long)rc);
  if (rc == 0) print_data(type, data, size);
  free(data);
  free(name);
  if (!held) ClusterRegCloseKey(key);
  return 0;
}

/* Hex text to bytes; -1 when it is not hex. */
static long hex_bytes(const char* s, BYTE* out, size_t room) {
  size_t n = strlen(s);
  if (n % 2 || n / 2 > room) return -1;
  for (size_t i = 0; i < n / 2; ++i) {
    char pair[3] = {s[2 * i], s[2 * i + 1], 0};
    char* end;
    out[i] = (BYTE)strtoul(pair, &end, 16);
    if (*end) return -1;
  }
  return (long)(n / 2);
}

static int do_set(int argc, char** argv) {
  (void)argc;
  const char* kind = argv[3];
  const char* text = argv[4];
  BYTE* data = NULL;
  DWORD type, size;
  if (strcmp(kind, "sz") == 0) {
    WCHAR* w = wide(text);
    if (!w) return 2;
    type = REG_SZ;
    size = (DWORD)((wcslen(w) + 1) * sizeof(WCHAR));
    data = (BYTE*)w;
  } else if (strcmp(kind, "dword") == 0) {
    DWORD v = (DWORD)strtoul(text, NULL, 0);
    type = REG_DWORD;
    size = sizeof v;
    data = malloc(size);
    if (data) memcpy(data, &v, size);
  } else if (strcmp(kind, "binary") == 0) {
    type = REG_BINARY;
    data = malloc(strlen(text) / 2 + 1);
    long n = data ? hex_bytes(text, data, strlen(text) / 2 + 1) : -1;
    if (n < 0) {
      free(data);
      return 2;
    }
    size = (DWORD)n;
  } else {
    return 2;
  }
  const int held = is_held(argv[1]);
  HKEY key = !data ? NULL : held ? g_held : key_at(argv[1], 2);
  if (key) {
    WCHAR* name = wide(argv[2]);
    report("ClusterRegSetValue", name ? ClusterRegSetValue(key, name, type, data, size) : 87ul);
    free(name);
    if (!held) ClusterRegCloseKey(key);
  } else if (data && held) {
    report("ClusterRegSetValue", 6ul); /* no key held */
  }
  free(data);
  return 0;
}

static int do_create(int argc, char** argv) {
  (void)argc;
  HKEY key = open_path(argv[1]);
  if (!key) return 0;
  WCHAR* sub = wide(argv[2]);
  HKEY made = NULL;
  DWORD disposition = 0;
  LONG rc = sub ? ClusterRegCreateKey(key, sub, 0, KEY_ALL_ACCESS, NULL, &made, &disposition)
                : 87;
  report("ClusterRegCreateKey", (unsigned long)rc);
  if (rc == 0) {
    printf("  disposition=%lu\n", (unsigned long)disposition);
    ClusterRegCloseKey(made);
  }
  free(sub);
  ClusterRegCloseKey(key);
  return 0;
}

static int do_delete(int argc, char** argv) {
  if (argc > 2) {
    HKEY key = open_path(argv[1]);
    if (!key) return 0;
    WCHAR* name = wide(argv[2]);
    report("ClusterRegDeleteValue", name ? ClusterRegDeleteValue(key, name) : 87ul);
    free(name);
    ClusterRegCloseKey(key);
    return 0;
  }
  /* The key: its parent's path and its own name. */
  char* parent = malloc(strlen(argv[1]) + 1);
  if (!parent) return 0;
  strcpy(parent, argv[1]);
  char* last = strrchr(parent, '\\');
  const char* sub = last ? last + 1 : parent;
  if (last) *last = 0;
  HKEY key = open_path(last ? parent : "");
  if (key) {
    WCHAR* w = wide(sub);
    report("ClusterRegDeleteKey", w ? (unsigned long)ClusterRegDeleteKey(key, w) : 87ul);
    free(w);
    ClusterRegCloseKey(key);
  }
  free(parent);
  return 0;
}

/* A state call's name buffer, grown on 234 (the state is then -1). */
static int do_state(int argc, char** argv) {
  (void)argc;
  WCHAR* name = wide(argv[2]);
  if (!name) return 2;
  const char* kind = argv[1];
  if (strcmp(kind, "node") == 0) {
    HNODE node = OpenClusterNode(g_cluster, name);
    if (!node) {
      report("OpenClusterNode", GetLastError());
    } else {
      CLUSTER_NODE_STATE s = GetClusterNodeState(node);
      unsigned long error = (unsigned long)GetLastError();
      printf("GetClusterNodeState: result=%d error=%lu", (int)s, error);
      if (s == ClusterNodeStateUnknown) print_text(error);
      printf("\n  state=%s\n", node_state_word((int)s));
      CloseClusterNode(node);
    }
    free(name);
    return 0;
  }
  int group = strcmp(kind, "group") == 0;
  if (!group && strcmp(kind, "resource") != 0) {
    free(name);
    return 2;
  }
  HGROUP g = group ? OpenClusterGroup(g_cluster, name) : NULL;
  HRESOURCE r = group ? NULL : OpenClusterResource(g_cluster, name);
  free(name);
  if (!g && !r) {
    report(group ? "OpenClusterGroup" : "OpenClusterResource", GetLastError());
    return 0;
  }
  DWORD node_room = FIRST_CHARS, group_room = FIRST_CHARS;
  WCHAR* node = NULL;
  WCHAR* owner_group = NULL;
  int state = -1;
  for (int grow = 0; grow < MAX_GROWS; ++grow) {
    free(node);
    free(owner_group);
    node = calloc(node_room, sizeof(WCHAR));
    owner_group = calloc(group_room, sizeof(WCHAR));
    if (!node || !owner_group) break;
    DWORD node_chars = node_room, group_chars = group_room;
    SetLastError(0);  /* a state call sets it only when it fails */
    state = group ? (int)GetClusterGroupState(g, node, &node_chars)
                  : (int)GetClusterResourceState(r, node, &node_chars, owner_group, &group_chars);
    if (state != -1 || GetLastError() != ERROR_MORE_DATA) break;
    /* the length needed (with its terminator or without), else twice */
    node_room = node_chars + 1 > node_room ? node_chars + 1 : 2 * node_room;
    group_room = group_chars + 1 > group_room ? group_chars + 1 : 2 * group_room;
  }
  unsigned long error = (unsigned long)GetLastError();
  printf("%s: result=%d error=%lu", group ? "GetClusterGroupState" : "GetClusterResourceState",
         state, error);
  if (state == -1) print_text(error);
  printf("\n");
  if (state != -1 && node) printf("  node=%ls\n", node);
  if (state != -1 && !group && owner_group) printf("  group=%ls\n", owner_group);
  printf("  state=%s\n", group ? group_state_word(state) : resource_state_word(state));
  free(node);
  free(owner_group);
  if (g) CloseClusterGroup(g);
  if (r) CloseClusterResource(r);
  return 0;
}

static int do_action(int argc, char** argv) {
  WCHAR* name = wide(argv[1]);
  if (!name) return 2;
  HGROUP g = OpenClusterGroup(g_cluster, name);
  free(name);
  if (!g) {
    report("OpenClusterGroup", GetLastError());
    return 0;
  }
  HNODE node = NULL;
  if (argc > 2) {
    WCHAR* n = wide(argv[2]);
    node = n ? OpenClusterNode(g_cluster, n) : NULL;
    free(n);
    if (!node) {
      report("OpenClusterNode", GetLastError());
      CloseClusterGroup(g);
      return 0;
    }
  }
  if (strcmp(argv[0], "online") == 0)
    report("OnlineClusterGroup", OnlineClusterGroup(g, node));
  else if (strcmp(argv[0], "offline") == 0)
    report("OfflineClusterGroup", OfflineClusterGroup(g));
  else
    report("MoveClusterGroup", MoveClusterGroup(g, node));
  if (node) CloseClusterNode(node);
  CloseClusterGroup(g);
  return 0;
}

/* ---- the cluster's objects in words --------------------------------------- */

/* Calls show for each name of one kind of the cluster's objects (mask, a
 * CLUSTER_ENUM_ bit); then the list's end. */
static void each_name(DWORD mask, void (*show)(const WCHAR* name)) {
  HCLUSENUM e = ClusterOpenEnum(g_cluster, mask);
  if (!e) {
    report("ClusterOpenEnum", (unsigned long)GetLastError());
    return;
  }
  DWORD room = 64, rc = 0, index = 0;
  WCHAR* name = calloc(room, sizeof(WCHAR));
  for (int grows = 0; name && index < 100000;) {
    DWORD type = 0, chars = room;
    rc = ClusterEnum(e, index, &type, name, &chars);
    if (rc == ERROR_MORE_DATA && grows++ < MAX_GROWS) {
      room = chars + 1;
      free(name);
      name = calloc(room, sizeof(WCHAR));
      continue;
    }
    if (rc != 0) break;
    show(name);
    ++index;
    grows = 0;
  }
  report_end("ClusterEnum", rc, index);
  free(name);
  ClusterCloseEnum(e);
}

/* A state call's node name (and group name) with room enough: the state,
 * -1 with the error left when it fails. */
static int state_of(HGROUP g, HRESOURCE r, WCHAR* node, DWORD node_room, WCHAR* owner,
                    DWORD owner_room) {
  DWORD node_chars = node_room, owner_chars = owner_room;
  SetLastError(0);
  return g ? (int)GetClusterGroupState(g, node, &node_chars)
           : (int)GetClusterResourceState(r, node, &node_chars, owner, &owner_chars);
}

enum { NAME_CHARS = 256 };

/* A name whose state could not be read, with the last error and its text. */
static void print_unread(const WCHAR* name, const char* state) {
  unsigned long error = (unsigned long)GetLastError();
  printf("  %ls %s (%lu", name, state, error);
  print_text(error);
  printf(")\n");
}

static void show_node(const WCHAR* name) {
  HNODE n = OpenClusterNode(g_cluster, name);
  if (!n) {
    print_unread(name, "not opened");
    return;
  }
  SetLastError(0);
  int s = (int)GetClusterNodeState(n);
  printf("  %ls %s\n", name, node_state_word(s));
  CloseClusterNode(n);
}

static void show_group(const WCHAR* name) {
  HGROUP g = OpenClusterGroup(g_cluster, name);
  WCHAR node[NAME_CHARS] = {0};
  int s = g ? state_of(g, NULL, node, NAME_CHARS, NULL, 0) : -1;
  if (s == -1) {
    print_unread(name, "unknown");
  } else {
    printf("  %ls %s%s%ls\n", name, group_state_word(s), node[0] ? " on " : "", node);
  }
  if (g) CloseClusterGroup(g);
}

static void show_resource(const WCHAR* name) {
  HRESOURCE r = OpenClusterResource(g_cluster, name);
  WCHAR node[NAME_CHARS] = {0}, group[NAME_CHARS] = {0};
  int s = r ? state_of(NULL, r, node, NAME_CHARS, group, NAME_CHARS) : -1;
  if (s == -1) {
    print_unread(name, "unknown");
  } else {
    printf("  %ls %s%s%ls%s%ls\n", name, resource_state_word(s), group[0] ? " in " : "", group,
           node[0] ? " on " : "", node);
  }
  if (r) CloseClusterResource(r);
}

static void show_type(const WCHAR* name) { printf("  %ls\n", name); }

static int do_list(int argc, char** argv) {
  (void)argc;
  if (strcmp(argv[0], "nodes") == 0) each_name(CLUSTER_ENUM_NODE, show_node);
  else if (strcmp(argv[0], "groups") == 0) each_name(CLUSTER_ENUM_GROUP, show_group);
  else if (strcmp(argv[0], "resources") == 0) each_name(CLUSTER_ENUM_RESOURCE, show_resource);
  else each_name(CLUSTER_ENUM_RESTYPE, show_type);
  return 0;
}

/* group create|delete NAME */
static int do_group(int argc, char** argv) {
  (void)argc;
  int create = strcmp(argv[1], "create") == 0;
  if (!create && strcmp(argv[1], "delete") != 0) return 2;
  WCHAR* name = wide(argv[2]);
  if (!name) return 2;
  HGROUP g = create ? CreateClusterGroup(g_cluster, name) : OpenClusterGroup(g_cluster, name);
  free(name);
  if (!g) {
    report(create ? "CreateClusterGroup" : "OpenClusterGroup", (unsigned long)GetLastError());
    return 0;
  }
  if (create) report("CreateClusterGroup", 0);
  else report("DeleteClusterGroup", DeleteClusterGroup(g));
  CloseClusterGroup(g);
  return 0;
}

/* resource create NAME GROUP TYPE | resource delete NAME; further verbs
 * of a resource take its name alone. */
static int do_resource(int argc, char** argv) {
  int create = strcmp(argv[1], "create") == 0;
  int remove = strcmp(argv[1], "delete") == 0;
  int online = strcmp(argv[1], "online") == 0;
  int offline = strcmp(argv[1], "offline") == 0;
  int fail = strcmp(argv[1], "fail") == 0;
  if (!create && !remove && !online && !offline && !fail) return 2;
  if (create ? argc != 5 : argc != 3) return 2;
  WCHAR* name = wide(argv[2]);
  if (!name) return 2;
  HRESOURCE r = NULL;
  if (create) {
    WCHAR* group = wide(argv[3]);
    WCHAR* type = wide(argv[4]);
    HGROUP g = group ? OpenClusterGroup(g_cluster, group) : NULL;
    if (!g) {
      report("OpenClusterGroup", (unsigned long)GetLastError());
    } else {
      r = type ? CreateClusterResource(g, name, type, 0) : NULL;
      report("CreateClusterResource", r ? 0ul : (unsigned long)GetLastError());
      CloseClusterGroup(g);
    }
    free(group);
    free(type);
  } else {
    r = OpenClusterResource(g_cluster, name);
    if (!r) report("OpenClusterResource", (unsigned long)GetLastError());
    else if (remove) report("DeleteClusterResource", DeleteClusterResource(r));
    else if (online) report("OnlineClusterResource", OnlineClusterResource(r));
    else if (offline) report("OfflineClusterResource", OfflineClusterResource(r));
    else report("FailClusterResource", FailClusterResource(r));
  }
  free(name);
  if (r) CloseClusterResource(r);
  return 0;
}

/* control group NAME PROP N: ClusterGroupControl setting one DWORD common
 * property (a property list of one name and one value). */
static int do_control(int argc, char** argv) {
  (void)argc;
  if (strcmp(argv[1], "group") != 0) return 2;
  WCHAR* name = wide(argv[2]);
  WCHAR* prop = wide(argv[3]);
  if (!name || !prop) {
    free(name);
    free(prop);
    return 2;
  }
  HGROUP g = OpenClusterGroup(g_cluster, name);
  free(name);
  if (!g) {
    free(prop);
    report("OpenClusterGroup", (unsigned long)GetLastError());
    return 0;
  }
  /* count, name entry (padded to 4 bytes), DWORD value, end mark */
  DWORD name_bytes = (DWORD)((wcslen(prop) + 1) * sizeof(WCHAR));
  DWORD padded = (name_bytes + 3) & ~3u;
  DWORD size = 4 + 8 + padded + 12 + 4;
  unsigned char* list = calloc(1, size);
  if (!list) {
    free(prop);
    CloseClusterGroup(g);
    return 2;
  }
  DWORD words[3];
  unsigned char* p = list;
  words[0] = 1;
  memcpy(p, words, 4), p += 4;
  words[0] = CLUSPROP_SYNTAX_NAME, words[1] = name_bytes;
  memcpy(p, words, 8), p += 8;
  memcpy(p, prop, name_bytes), p += padded;
  words[0] = CLUSPROP_SYNTAX_LIST_VALUE_DWORD, words[1] = 4, words[2] = (DWORD)strtoul(argv[4], NULL, 0);
  memcpy(p, words, 12);
  DWORD returned = 0;
  report("ClusterGroupControl",
         ClusterGroupControl(g, NULL, CLUSCTL_GROUP_SET_COMMON_PROPERTIES, list, size, NULL, 0, &returned));
  free(list);
  free(prop);
  CloseClusterGroup(g);
  return 0;
}

/* pause|resume NODE: PauseClusterNode / ResumeClusterNode. */
static int do_node(int argc, char** argv) {
  (void)argc;
  WCHAR* name = wide(argv[1]);
  if (!name) return 2;
  HNODE node = OpenClusterNode(g_cluster, name);
  free(name);
  if (!node) {
    report("OpenClusterNode", (unsigned long)GetLastError());
    return 0;
  }
  if (strcmp(argv[0], "pause") == 0)
    report("PauseClusterNode", PauseClusterNode(node));
  else
    report("ResumeClusterNode", ResumeClusterNode(node));
  CloseClusterNode(node);
  return 0;
}

/* ---- notifications ------------------------------------------------------ */

static HCHANGE g_port;

static DWORD number(const char* s) {
  if (strcmp(s, "INFINITE") == 0 || strcmp(s, "-1") == 0) return 0xFFFFFFFFu;
  return (DWORD)strtoul(s, NULL, 0);
}

/* watch FILTER KEY: a port of the open cluster (another watch adds the
 * cluster's events to the same port). */
static int do_watch(int argc, char** argv) {
  (void)argc;
  HCHANGE port = CreateClusterNotifyPort(g_port ? g_port : (HCHANGE)INVALID_HANDLE_VALUE, g_cluster,
                                         number(argv[1]), (DWORD_PTR)number(argv[2]));
  report("CreateClusterNotifyPort", port ? 0ul : (unsigned long)GetLastError());
  if (port) g_port = port;
  return 0;
}

/* register group|resource|node|key NAME FILTER KEY: one object on the port
 * (key: NAME a path below the cluster's key). */
static int do_register(int argc, char** argv) {
  (void)argc;
  const char* kind = argv[1];
  HANDLE object = NULL;
  if (strcmp(kind, "key") == 0) {
    object = (HANDLE)key_at(argv[2], 1);
    if (!object) return 0;
  } else {
    WCHAR* name = wide(argv[2]);
    if (!name) return 2;
    if (strcmp(kind, "group") == 0) object = (HANDLE)OpenClusterGroup(g_cluster, name);
    else if (strcmp(kind, "resource") == 0) object = (HANDLE)OpenClusterResource(g_cluster, name);
    else if (strcmp(kind, "node") == 0) object = (HANDLE)OpenClusterNode(g_cluster, name);
    else {
      free(name);
      return 2;
    }
    free(name);
    if (!object) {
      report("Open", GetLastError());
      return 0;
    }
  }
  report("RegisterClusterNotify",
         RegisterClusterNotify(g_port, number(argv[3]), object, (DWORD_PTR)number(argv[4])));
  return 0;
}

/* next MS [LEN]: the port's next notification (LEN: the name buffer in
 * characters, 260 when not given; a short one answers 234 and the length
 * needed, the notification staying queued). */
static int do_next(int argc, char** argv) {
  DWORD chars = argc > 2 ? number(argv[2]) : 260;
  WCHAR* name = calloc(chars + 1, sizeof(WCHAR));
  if (!name) return 0;
  DWORD_PTR key = 0;
  DWORD filter = 0;
  DWORD rc = GetClusterNotify(g_port, &key, &filter, name, &chars, number(argv[1]));
  report("GetClusterNotify", rc);
  if (rc == 0)
    printf("  key=%lu\n  filter=0x%lx\n  name=%ls\n", (unsigned long)key, (unsigned long)filter, name);
  if (rc == 0 || rc == ERROR_MORE_DATA) printf("  chars=%lu\n", (unsigned long)chars);
  free(name);
  return 0;
}

static int do_unwatch(int argc, char** argv) {
  (void)argc;
  (void)argv;
  BOOL ok = CloseClusterNotifyPort(g_port);
  report("CloseClusterNotifyPort", ok ? 0ul : (unsigned long)GetLastError());
  if (ok) g_port = NULL;
  return 0;
}

/* ---- the command table -------------------------------------------------- */

struct command {
  const char* name;
  int min_words, max_words;  /* with the command's own word */
  int rest;                  /* the last word takes the rest of the line */
  int (*run)(int argc, char** argv);
  const char* usage;
  const char* what;          /* one line of help */
};

static int do_help(int argc, char** argv);

static const struct command kCommands[] = {
    {"open", 1, 2, 0, do_open, "open [NAME]", "OpenCluster (none: the local cluster)"},
    {"info", 1, 1, 0, do_info, "info", "GetClusterInformation: its name and version"},
    {"nodes", 1, 1, 0, do_list, "nodes", "every node and its state"},
    {"groups", 1, 1, 0, do_list, "groups", "every group, its state and owner node"},
    {"resources", 1, 1, 0, do_list, "resources", "every resource, its state, group and node"},
    {"types", 1, 1, 0, do_list, "types", "the resource types installed"},
    {"group", 3, 3, 0, do_group, "group create|delete NAME", "Create/DeleteClusterGroup"},
    {"resource", 3, 5, 0, do_resource,
     "resource create NAME GROUP TYPE | resource delete|online|offline|fail NAME",
     "Create/Delete/Online/Offline/FailClusterResource"},
    {"pause", 2, 2, 0, do_node, "pause NODE", "PauseClusterNode"},
    {"resume", 2, 2, 0, do_node, "resume NODE", "ResumeClusterNode"},
    {"control", 5, 5, 0, do_control, "control group NAME PROP N",
     "ClusterGroupControl: sets the DWORD common property PROP"},
    {"online", 2, 3, 0, do_action, "online GROUP [NODE]", "OnlineClusterGroup"},
    {"offline", 2, 2, 0, do_action, "offline GROUP", "OfflineClusterGroup"},
    {"move", 2, 3, 0, do_action, "move GROUP [NODE]", "MoveClusterGroup (none: the best node)"},
    {"state", 3, 3, 0, do_state, "state group|resource|node NAME", "its state, owner node, group"},
    {"enum", 2, 2, 0, do_enum, "enum MASK", "ClusterOpenEnum / ClusterEnum (MASK 0x3F: all)"},
    {"keys", 2, 2, 0, do_keys, "keys PATH", "the subkeys of a key below the cluster's"},
    {"values", 2, 2, 0, do_values, "values PATH", "the values of a key"},
    {"get", 3, 3, 0, do_get, "get PATH NAME", "ClusterRegQueryValue"},
    {"set", 5, 5, 1, do_set, "set PATH NAME sz|dword|binary DATA",
     "ClusterRegSetValue (sz: the rest of the line; binary: hex)"},
    {"hold", 2, 2, 0, do_hold, "hold PATH", "a key kept open, for get and set on PATH \"=\""},
    {"create", 3, 3, 0, do_create, "create PATH SUB", "ClusterRegCreateKey"},
    {"delete", 2, 3, 0, do_delete, "delete PATH [NAME]", "the value NAME, else the key PATH"},
    {"watch", 3, 3, 0, do_watch, "watch FILTER KEY", "CreateClusterNotifyPort"},
    {"register", 5, 5, 0, do_register, "register group|resource|node|key NAME FILTER KEY",
     "RegisterClusterNotify"},
    {"next", 2, 3, 0, do_next, "next MS [LEN]", "GetClusterNotify (MS INFINITE: no end)"},
    {"unwatch", 1, 1, 0, do_unwatch, "unwatch", "CloseClusterNotifyPort"},
    {"help", 1, 1, 0, do_help, "help", "this list"},
};

static int do_help(int argc, char** argv) {
  (void)argc;
  (void)argv;
  printf("clusapi_shell: one call a line (or each argument a line); PATH is below the\n"
         "cluster's key (\"Groups\\g1\"); a word in double quotes may hold blanks; a\n"
         "code is followed by the system's text\n");
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i) {
    if (strlen(kCommands[i].usage) > 36)  /* a long one: its text on a line of its own */
      printf("  %s\n  %-36s %s\n", kCommands[i].usage, "", kCommands[i].what);
    else
      printf("  %-36s %s\n", kCommands[i].usage, kCommands[i].what);
  }
  return 0;
}

static const struct command* find_command(const char* name) {
  for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; ++i)
    if (strcmp(kCommands[i].name, name) == 0) return &kCommands[i];
  return NULL;
}

/* Runs one line: 0, or 2 when it is not a call. */
static int run_line(char* line) {
  char* words[MAX_WORDS];
  int n = 0;
  char* p = line;
  line[strcspn(line, "\r\n")] = 0;
  if (line[strspn(line, " \t")]) printf("> %s\n", line);  /* the call as read */
  const struct command* c = NULL;
  while (n < MAX_WORDS) {
    p += strspn(p, " \t");
    if (!*p) break;
    if (c && c->rest && n == c->max_words - 1) {  /* the rest of the line */
      words[n++] = p;
      break;
    }
    if (*p == '"' && strchr(p + 1, '"')) {  /* "a name with blanks" */
      words[n++] = ++p;
      p = strchr(p, '"');
    } else {
      words[n++] = p;
      p += strcspn(p, " \t");
    }
    if (*p) *p++ = 0;
    if (n == 1) c = find_command(words[0]);
  }
  if (n == 0 || words[0][0] == '#') return 0;
  if (!c) {
    fprintf(stderr, "unknown command: %s\n", words[0]);
    return 2;
  }
  if (n < c->min_words || n > c->max_words || (*p && !c->rest)) {
    fprintf(stderr, "usage: %s\n", c->usage);
    return 2;
  }
  SetLastError(0);  /* what each call leaves, not an earlier one's */
  int rc = c->run(n, words);
  if (rc) fprintf(stderr, "usage: %s\n", c->usage);
  fflush(stdout);
  return rc;
}

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  int status = 0;
  char line[LINE_BYTES];
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    do_help(0, NULL);
    return 0;
  }
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      snprintf(line, sizeof line, "%s", argv[i]);
      if (run_line(line)) status = 2;
    }
  } else {
    while (fgets(line, sizeof line, stdin))
      if (run_line(line)) status = 2;
  }
  if (g_held) ClusterRegCloseKey(g_held);
  if (g_root) ClusterRegCloseKey(g_root);
  if (g_cluster) CloseCluster(g_cluster);
  return status;
}
