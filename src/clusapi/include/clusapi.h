/* clusapi.h: the interface of the cluster API library MervoxClusApi
 * (lib/libMervoxClusApi.so, link name libclusapi.so), for C (C11) and C++.
 *
 *   #include <clusapi.h>
 *   cc -std=c11 -I<installation>/include prog.c -L<installation>/lib -lclusapi
 *
 * It declares the 95 functions of the cluster interface, with their types,
 * constants and records (qdwin/wincluster.h over the Windows types of
 * qdwin/wintypes.h, installed beside this file), and the library's own
 * GetWYClusterKey.  A handle of a cluster that the product's cluster
 * service runs is served by that service; any other (the Microsoft
 * cluster's) by the Microsoft library, with the arguments unchanged.
 *
 * Texts are WCHAR (wchar_t; L"..." in C).  DWORD and LONG results are
 * Windows error numbers (0 success, 234 ERROR_MORE_DATA: the buffer was too
 * small and its needed size is returned, 259 ERROR_NO_MORE_ITEMS); calls
 * that return a handle or BOOL fail with NULL or FALSE and leave the error
 * in GetLastError().  Any thread may call.
 */
#ifndef CLUSAPI_H
#define CLUSAPI_H

#include "qdwin/wincluster.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The root of the product's own subtree of the cluster registry (the key
 * "Tallowmere", above GetClusterKey's "Tallowmere\Property"); NULL hCluster
 * is the local cluster.  NULL with the last error on failure. */
HKEY WINAPI GetWYClusterKey(HCLUSTER hCluster, REGSAM samDesired);

#ifdef __cplusplus
}

/* The resource services' batch of state changes to the local cluster
 * service (command 0x1090002) over a connection of the caller's (no
 * routing, no lock, no mapping, no last error): the cluster service's
 * code (0 accepted), an exception's code when the batch could not be
 * delivered (10054 after the connection's retries; 0x20000004 another). */
#include <deque>
class wygb_state_changed;
class wyqd_ha_rpc_client;
int qd_rs_state_changed(const std::deque<wygb_state_changed>& batch, wyqd_ha_rpc_client& connection);
#endif

#endif /* CLUSAPI_H */
