// wyrsreq_os.h: what the cluster requests (the LOCK, UNLOCK, PAUSE and
// RESUME handlers and the cluster machine's actions) ask of the clusters,
// behind one table that tests replace (qdtest::scoped_os).
//
// The defaults: the Microsoft library's group and resource lookups
// (wyrssm_names.h), the product's cluster API below the product key
// (wyrssm_g().wy_key; its writes are voted cluster-wide) and the Microsoft
// resume of this node (wy_MSResumeClusterNode on wyrssm_g().ms_node).  Any
// thread; replace entries only while no machine runs.
#pragma once

#include <stdint.h>

#include "qdwin/cluster.h"

struct wyrsreq_os_calls {
  // 1 when the group (its UUID) exists in this node's Microsoft cluster.
  int (*group_valid)(const wchar_t* group_uuid);
  // 1 when a resource of the group is in a pending state.
  int (*resources_pending)(const wchar_t* group_uuid);
  // The UUID of the resource's group (malloc'ed, freed with free()), null
  // when the resource or its group cannot be found.
  wchar_t* (*group_of_resource)(const wchar_t* resource_uuid);
  // ClusterRegOpenKey of path below the product key: 0 or the error.
  qdwin::DWORD (*product_open_key)(const wchar_t* path, qdwin::HKEY* key);
  qdwin::DWORD (*product_set_value)(qdwin::HKEY key, const wchar_t* name, qdwin::DWORD type,
                                    const qdwin::BYTE* data, qdwin::DWORD size);
  qdwin::DWORD (*product_delete_value)(qdwin::HKEY key, const wchar_t* name);
  void (*product_close_key)(qdwin::HKEY key);
  // ResumeClusterNode of this node in its Microsoft cluster: 0 or the error.
  qdwin::DWORD (*resume_local_node)();
};

wyrsreq_os_calls& wyrsreq_os();
void wyrsreq_reset_os();
