/* qdts: the topology client, the only way to the node's topology services
 * daemon qdtsd.
 *
 * qdtsd knows the cluster's configured nodes, adapters and networks, watches
 * them by heartbeating and reports node and adapter membership changes to
 * the processes that subscribed.  This library keeps one session with it per
 * process, a copy of its configuration (nodes, adapters, networks) with
 * lookups and iterators over it, reads routes to other nodes from the two
 * shared-memory segments that qdtsd writes, and hands membership events to
 * its callers.
 *
 * Result convention: every hb_ operation returns HB_SUCCESS (2) or
 * HB_FAILURE (3), unless stated otherwise; on failure the reason is in the
 * process-wide error number (hb_get_errno, HB_E* below), which a success
 * leaves alone.  Every operation except hb_get_errno, set_hb_errno,
 * hb_terminate, hb_is_adapter_in_group and hb_is_node_in_group first
 * initialises the library (hb_init) and fails when that fails.  Outputs are
 * written only on success unless stated otherwise.
 *
 * Numbers: node and adapter numbers are 16-bit.  The adapter number of the
 * adapter in column c of node n is n * W + c (W adapters per node).  Network
 * numbers run from 0 to W - 1.  IPv4 addresses are in network byte order.
 *
 * Threads: any thread may call any operation.  Lookups, iterators, route
 * reads and requests that await no reply may run while one thread waits in
 * hb_get_event_message; an operation that awaits a reply (hb_get_route,
 * hb_configure_adapter, hb_unconfigure_adapter, hb_swap_adapters) reads the
 * next message of the one session and must not run while another thread
 * waits for events.  A configuration update that the event thread installs
 * replaces the table at once for all threads; each lookup sees either the
 * old or the new table whole.  Route reads take no lock against qdtsd and
 * allocate nothing.
 */
#ifndef QDTS_H
#define QDTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HB_SUCCESS 2
#define HB_FAILURE 3

/* Error numbers (hb_get_errno). */
#define HB_ENOMORE 1        /* an iteration has no further element */
#define HB_ETIMEDOUT 2      /* a timed wait ended without a message */
#define HB_ENOTNEWGROUP 3   /* accessor needs a New Group event; control status 3 */
#define HB_ERANGE 4         /* argument out of range (number, other node, option) */
#define HB_EGROUPTYPE 5     /* group record of the wrong group type */
#define HB_ENOROUTE 6       /* no valid route for the node */
#define HB_ENOADAPTER 7     /* adapter not configured / unknown address; status 4 */
#define HB_ENONETWORK 8     /* network not configured / unknown name; status 1 */
#define HB_ENONODE 9        /* node not configured (no configured adapter) */
#define HB_EBADMSG 10       /* unexpected or malformed reply, event or segment */
#define HB_EKIND 11         /* subscription record of a refused kind */
#define HB_EHOST 12         /* host lookup failed; route reply unreadable */
#define HB_ENOMEM 17        /* no memory for the session */
#define HB_ESEND 22         /* a request could not be sent */
#define HB_ERECV 27         /* a reply could not be read */
#define HB_ESHM_NAME 38     /* segment: invalid argument or wrong size */
#define HB_ESHM_NOTFOUND 39 /* segment: does not exist */
#define HB_ESHM_NOMEM 41    /* segment: not enough memory */
#define HB_ESHM_OTHER 42    /* segment: any other failure, bad entry count */
#define HB_ENOTIP 49        /* route not usable as an IP route */
#define HB_ESTATUS5 50      /* configure-adapter reply status 5 */
#define HB_ESTATUS6 51      /* configure-adapter reply status 6 */

/* Limits of the configuration table. */
#define HB_MAX_NODES 1025
#define HB_MAX_ADAPTERS 6150
#define HB_MAX_NETWORKS 16
#define HB_ROUTE_BYTES 44 /* up to eleven IPv4 addresses */
#define HB_ROUTE_MAX_ADDRESSES 11
#define HB_GROUP_NAME_SIZE 32 /* group names: at most 31 characters and NUL */
#define HB_ADAPTER_TYPE_SIZE 10
#define HB_NETWORK_NAME_SIZE 48
#define HB_NETWORK_TYPE_SIZE 16

/* Requests to qdtsd (22 is not used). */
typedef enum Hb_Client_Request {
  Hb_Request_Config = 21,
  Hb_Request_Node_May_Be_Down = 23,
  Hb_Request_Node_Is_Down = 24,
  Hb_Request_Adapter_May_Be_Down = 25,
  Hb_Request_Adapter_Is_Down = 26,
  Hb_Request_Enable_Adapter = 27,
  Hb_Request_Disable_Adapter = 28,
  Hb_Request_Subscribe = 29,
  Hb_Request_Unsubscribe = 30,
  Hb_Request_Get_Route = 31,
  Hb_Request_Ifconfig_Down = 32,
  Hb_Request_Ifconfig_Up = 33,
  Hb_Request_Configure_Adapter = 34,
  Hb_Request_Unconfigure_Adapter = 35,
  Hb_Request_Adapter_Grace = 36,
  Hb_Request_Swap_Adapters = 37
} Hb_Client_Request;

/* Events handed to callers (bit values). */
typedef enum Hb_Event {
  Hb_No_Event = 0,
  Hb_Death = 1,
  Hb_Join = 2,
  Hb_New_Group = 4,
  Hb_Config_Update = 128
} Hb_Event;

enum { Hb_Node_Group = 0, Hb_Adapter_Group = 1 };
enum { Hb_Group_Stable = 0, Hb_Group_Unstable = 1 };

/* The group record that hb_get_event_message fills (words, see below).
 *   word 0  group type (Hb_Node_Group / Hb_Adapter_Group)
 *   word 1  iteration cursor of the node or adapter accessors
 *   word 2  the event
 *   word 3  member count
 *   node group:    word 4 + n: 1 when node n is a member (N words)
 *   adapter group: word 4 leader's adapter number (-1 unless New Group),
 *                  word 5 group identifier (-1 unless New Group),
 *                  word 6 group status (1 unless New Group),
 *                  word 7 + a: instance number of adapter a, -1 when a is
 *                  not a member (one word per adapter number). */
#define HB_GROUP_WORDS (7 + HB_MAX_ADAPTERS)
typedef struct Hb_Group {
  int32_t word[HB_GROUP_WORDS];
} Hb_Group;

/* An adapter and a 32-bit value: its instance number, or the group
 * identifier for hb_get_group_id. */
typedef struct Hb_Adapter_Id {
  short adapter;
  int32_t value;
} Hb_Adapter_Id;

/* Wait limit of hb_get_event_message. */
typedef struct Hb_Timeout {
  int seconds;
  int microseconds;
} Hb_Timeout;

/* The caller's subscription record, sent whole (820 bytes).  kind: 0 a set
 * of nodes, 1 every configured node, 2 a set of adapters, 3 every configured
 * adapter, 4 empty, 5 the adapters of one network (1 and 3 only on the
 * wire).  Bit of member i: map[i / 8] & (0x80 >> (i % 8)). */
#define HB_SUB_NODE_MAP_BYTES 129
#define HB_SUB_ADAPTER_MAP_BYTES 769
typedef struct Hb_Subscription_Group {
  int32_t kind;
  int32_t cursor;
  uint32_t option;
  char name[32];
  int32_t count;
  unsigned char map[HB_SUB_ADAPTER_MAP_BYTES];
  unsigned char unused[3];
} Hb_Subscription_Group;

/* ---- session, initialisation, errors ---- */

/* Reads the settings (qdts_environment), opens the session with qdtsd, maps
 * the two segments and installs qdtsd's configuration; once per process (2
 * at once when already initialised; a failure leaves nothing open and the
 * next operation tries again).  Errors: those of the steps (HB_ENOMEM,
 * HB_ESEND, HB_ERECV, HB_EBADMSG, HB_ESHM_*); a failed settings read or
 * session open keeps the error number. */
int hb_init(void);
/* Detaches the segments and closes the session when initialised; always 2.
 * No other thread may be inside the library meanwhile.  At process exit the
 * library is only marked terminated (threads still blocked on the session
 * keep what they use until the process is gone). */
int hb_terminate(void);
int hb_get_errno(void);
int set_hb_errno(int value); /* returns value */
/* The library offers no descriptor: stores 0 and returns 3 after
 * initialising, error number unchanged. */
int hb_get_socket_descriptor(int* fd);

/* Waits for one event.  timeout null: without limit; else seconds * 1000 +
 * (microseconds / 1000) % 1000 ms, negative parts counting as 0.  Fills
 * *event, group_name (HB_GROUP_NAME_SIZE bytes: the subscription's name, or
 * "Hb_Config_Group" for a configuration update, which installs the new
 * configuration and leaves the record alone) and the record.
 * HB_ETIMEDOUT on time-out; HB_EBADMSG for a failed read, an unknown or
 * malformed message, or an adapter address the configuration lacks. */
int hb_get_event_message(Hb_Timeout* timeout, Hb_Event* event, char* group_name, Hb_Group* group);

/* ---- adapter control (adapters of this node) ----
 * HB_ERANGE: number out of range or adapter of another node; HB_ENOADAPTER:
 * not configured; HB_ESEND.  The three that await a reply (10 s) also give
 * HB_ETIMEDOUT, HB_ERECV, HB_EBADMSG and the status errors. */
int hb_enable_adapter(short adapter);
int hb_disable_adapter(short adapter);
int hb_ifconfig_down(short adapter);
int hb_ifconfig_up(short adapter);
int hb_unconfigure_adapter(short adapter);
int hb_adapter_grace(short adapter, int value);
int hb_configure_adapter(short adapter, int value);
int hb_swap_adapters(short adapter, int address);

/* ---- suspicion reports (any node's adapter / node; no reply) ---- */
int hb_adapter_may_be_down(short adapter);
int hb_adapter_is_down(short adapter);
int hb_node_may_be_down(short node);
int hb_node_is_down(short node);

/* Asks qdtsd for the route to a node: 44 bytes into route, the address
 * count into *count.  HB_ERANGE, HB_ENONODE, HB_ESEND, HB_EHOST (reply
 * unreadable), HB_EBADMSG, HB_ENOROUTE (no route). */
int hb_get_route(short node, void* route, short* count);

/* ---- group accessors on a record filled by hb_get_event_message ---- */
int hb_get_group_id(Hb_Group* group, Hb_Adapter_Id* id);
int hb_get_group_leader_id(Hb_Group* group, Hb_Adapter_Id* id);
int hb_get_group_status(Hb_Group* group, int* status);
int hb_get_adapter_id(Hb_Group* group, short adapter, Hb_Adapter_Id* id);
/* 1 member, 0 not (also 0 with HB_ERANGE / HB_EGROUPTYPE). */
int hb_is_adapter_in_group(Hb_Group* group, short adapter);
int hb_is_node_in_group(Hb_Group* group, short node);
/* Iteration: HB_ENOMORE when none is left (adapter output unchanged, node
 * output -1). */
int hb_get_first_adapter(Hb_Group* group, Hb_Adapter_Id* id);
int hb_get_next_adapter(Hb_Group* group, Hb_Adapter_Id* id);
int hb_get_first_node(Hb_Group* group, short* node);
int hb_get_next_node(Hb_Group* group, short* node);

/* ---- counts and this node ---- */
int hb_get_number_of_configured_nodes(int* count);
int hb_get_number_of_configured_adapters(int* count);
int hb_get_number_of_configured_networks(int* count);
int hb_get_my_node_number(short* node);

/* ---- lookups (HB_ERANGE, then HB_ENOADAPTER / HB_ENONODE / HB_ENONETWORK) */
int hb_get_adapter_number_by_node_number(short node, int column, short* adapter);
int hb_get_node_number_by_adapter_number(short adapter, short* node);
int hb_get_number_of_configured_adapters_in_node(short node, int* count);
/* *adapter = -1 with HB_ENOADAPTER when no configured adapter has it. */
int hb_get_adapter_number_by_address(int address, short* adapter);
int hb_get_adapter_address_by_number(short adapter, int* address);
/* Host names: *adapter = -1 with HB_EHOST when the lookup fails; host
 * receives the official name (at most 256 bytes with its NUL). */
int hb_get_adapter_number_by_name(const char* host, short* adapter);
int hb_get_adapter_name_by_number(short adapter, char* host);
/* type: HB_ADAPTER_TYPE_SIZE bytes. */
int hb_get_adapter_type_by_number(short adapter, char* type);
/* *network = -1 with HB_ENONETWORK when no network has that name. */
int hb_get_network_number_by_name(const char* name, short* network);
/* name: HB_NETWORK_NAME_SIZE bytes; type: HB_NETWORK_TYPE_SIZE bytes. */
int hb_get_network_name_by_number(short network, char* name);
int hb_get_network_type_by_number(short network, char* type);

/* ---- iterators: first starts at 0, next at *cursor; the element found is
 * returned and *cursor set to its position + 1; none left: output -1 and
 * HB_ENOMORE ---- */
int hb_get_first_configured_node_number(short* node, int* cursor);
int hb_get_next_configured_node_number(short* node, int* cursor);
int hb_get_first_configured_adapter_number(short* adapter, int* cursor);
int hb_get_next_configured_adapter_number(short* adapter, int* cursor);
int hb_get_first_configured_adapter_in_node(short node, short* adapter, int* cursor);
int hb_get_next_configured_adapter_in_node(short node, short* adapter, int* cursor);
int hb_get_first_configured_network_number(short* network, int* cursor);
int hb_get_next_configured_network_number(short* network, int* cursor);
int hb_get_first_configured_adapter_in_network(short network, short* adapter, int* cursor);
int hb_get_next_configured_adapter_in_network(short network, short* adapter, int* cursor);

/* ---- routes from shared memory (no request, no lock, no allocation) ----
 * 44 bytes into route, the address count into *count; datagrams for the
 * node go to the address at position count - 1.  HB_ERANGE, HB_ENONODE,
 * HB_ENOROUTE (no, stale or malformed entry, or qdtsd never finished an
 * update); hb_read_ip_route also HB_ENOTIP.  A route returned is always one
 * that qdtsd wrote whole. */
int hb_read_route(short node, void* route, short* count);
int hb_read_ip_route(short node, void* route, short* count);

/* ---- subscription records (left unchanged when refused) ---- */
int hb_empty_subscription_group(Hb_Subscription_Group* group);
int hb_add_all_nodes_to_subscription_group(Hb_Subscription_Group* group);
int hb_add_all_adapters_to_subscription_group(Hb_Subscription_Group* group);
int hb_add_node_to_subscription_group(Hb_Subscription_Group* group, short node);
int hb_remove_node_from_subscription_group(Hb_Subscription_Group* group, short node);
int hb_add_adapter_to_subscription_group(Hb_Subscription_Group* group, short adapter);
int hb_remove_adapter_from_subscription_group(Hb_Subscription_Group* group, short adapter);
int hb_add_network_to_subscription_group(Hb_Subscription_Group* group, short network);
int hb_remove_network_from_subscription_group(Hb_Subscription_Group* group, short network);
int hb_get_first_subscription_node(Hb_Subscription_Group* group, short* node);
int hb_get_next_subscription_node(Hb_Subscription_Group* group, short* node);
int hb_get_first_subscription_adapter(Hb_Subscription_Group* group, short* adapter);
int hb_get_next_subscription_adapter(Hb_Subscription_Group* group, short* adapter);
/* Sends the record under the name (cut to 31 characters) with option 0..7
 * (HB_ERANGE otherwise; HB_EKIND for an empty record; HB_ESEND).  No reply:
 * qdtsd answers with events named after the subscription, a New Group
 * first. */
int hb_subscribe(const char* name, Hb_Subscription_Group* group, unsigned option);
int hb_unsubscribe(const char* name);

#ifdef __cplusplus
}
#endif

#endif /* QDTS_H */
