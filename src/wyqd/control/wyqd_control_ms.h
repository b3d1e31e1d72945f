// wyqd_control_ms.h: the MSCS side the control family's server and voter
// share -- one object's control through the bound Microsoft API, and the
// output buffer a handler allocates.
//
// Threads: any thread; no state.
#pragma once

#include <stdint.h>

#include <vector>

// Opens the MSCS object of that wyut kind (1 resource, 2 group, 3 network,
// 4 network interface, 5 node) and name, performs the control (no host
// node), closes it (a failed close is traced only).  0, 234 with *bytes
// the size needed, MSCS's code, the open's last error, or
// WYQD_RC_MS_API_NULL when a function is not bound.
uint32_t wyqd_control_object_control(int kind, const wchar_t* name, int code, void* in, uint32_t in_size,
                                     void* out, uint32_t out_size, uint32_t* bytes);
// ClusterResourceTypeControl on the daemon's cluster handle.
uint32_t wyqd_control_type_control(const wchar_t* type, int code, void* in, uint32_t in_size, void* out,
                                   uint32_t out_size, uint32_t* bytes);
// The buffer of a request's output size: none for 0, else max(size, 256)
// zeroed bytes.  0, 0x20000000 for a size no client may give, 0x20000001.
uint32_t wyqd_control_out_buffer(int size, std::vector<unsigned char>* buffer);
