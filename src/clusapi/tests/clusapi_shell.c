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
 *
 * PATH is below GetClusterKey ("Groups\g1"; "\" or "" is that key itself).
 * Each line is echoed after "> "; every call prints "NAME: result=R
 * error=E" (E is GetLastError() after the call), then its out values, one
 * "  name=value" line each.  Buffers start small and grow when a call
 * answers 234 (ERROR_MORE_DATA), as a tool does.  The exit status is 0,
 * or 2 when a line could not be read as a call.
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

static void report(const char* call, unsigned long result) {
  printf("%s: result=%lu error=%lu\n", call, result, (unsigned long)GetLastError());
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
  for (DWORD index = 0; name && index < 100000; ) {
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
  report("ClusterEnum", rc);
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
  for (DWORD index = 0; name && index < 100000; ) {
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
  report("ClusterRegEnumKey", (unsigned long)rc);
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
  for (DWORD index = 0; name && data && index < 100000; ) {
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
  report("ClusterRegEnumValue", rc);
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
      printf("GetClusterNodeState: result=%d error=%lu\n", (int)s, (unsigned long)GetLastError());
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
    node_room = node_chars > node_room ? node_chars : node_room;  /* N + 1 */
    group_room = group_chars > group_room ? group_chars : group_room;
  }
  printf("%s: result=%d error=%lu\n", group ? "GetClusterGroupState" : "GetClusterResourceState",
         state, (unsigned long)GetLastError());
  if (state != -1 && node) printf("  node=%ls\n", node);
  if (state != -1 && !group && owner_group) printf("  group=%ls\n", owner_group);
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
};

static const struct command kCommands[] = {
    {"open", 1, 2, 0, do_open, "open [NAME]"},
    {"info", 1, 1, 0, do_info, "info"},
    {"enum", 2, 2, 0, do_enum, "enum MASK"},
    {"keys", 2, 2, 0, do_keys, "keys PATH"},
    {"values", 2, 2, 0, do_values, "values PATH"},
    {"get", 3, 3, 0, do_get, "get PATH NAME"},
    {"set", 5, 5, 1, do_set, "set PATH NAME sz|dword|binary DATA"},
    {"hold", 2, 2, 0, do_hold, "hold PATH"},
    {"create", 3, 3, 0, do_create, "create PATH SUB"},
    {"delete", 2, 3, 0, do_delete, "delete PATH [NAME]"},
    {"state", 3, 3, 0, do_state, "state group|resource|node NAME"},
    {"online", 2, 3, 0, do_action, "online GROUP [NODE]"},
    {"offline", 2, 2, 0, do_action, "offline GROUP"},
    {"move", 2, 3, 0, do_action, "move GROUP [NODE]"},
    {"watch", 3, 3, 0, do_watch, "watch FILTER KEY"},
    {"register", 5, 5, 0, do_register, "register group|resource|node|key NAME FILTER KEY"},
    {"next", 2, 3, 0, do_next, "next MS [LEN]"},
    {"unwatch", 1, 1, 0, do_unwatch, "unwatch"},
};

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
    words[n++] = p;
    p += strcspn(p, " \t");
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
