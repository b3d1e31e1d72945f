// wyqd_ms_api.h: the Microsoft cluster API, bound at run time from
// "msclusapi.dll" into one pointer per function (wy_MS<name>), the local
// cluster and its root key, and two small utilities the cluster API
// library shares.
//
// States: unbound -> bound (wyqd_ms_api_load) -> cluster open
// (wyqd_dll_init) -> closed and unbound (wyqd_dll_uninit).  Outside the
// window every pointer is null and its callers fail with
// WYQD_RC_MS_API_NULL (wyqd_ms_api_null traces where).
//
// wyqd_ms_api_load: 0 with all 95 bound, 31 (ERROR_GEN_FAILURE) when the
// library loaded but a function is missing (the ones found stay bound),
// else the load's error.  wyqd_dll_init: the load's result, else
// OpenCluster(NULL) and GetClusterKey(KEY_ALL_ACCESS) or their last error.
//
// Threads: load, init and uninit run on one thread at a time (the MSCS
// bring-up, the shutdown); the pointers are read from any thread.
#pragma once

#include <stdint.h>

#include "qdwin/cluster.h"

#define WYQD_MS_POINTER(name, upper) extern qdwin::PCLUSAPI_##upper wy_MS##name;
QD_CLUSAPI_FUNCTIONS(WYQD_MS_POINTER)
#undef WYQD_MS_POINTER

extern qdwin::HCLUSTER wyqd_ms_cluster;
extern qdwin::HKEY wyqd_ms_cluster_key;

uint32_t wyqd_ms_api_load();
uint32_t wyqd_ms_api_unload();
uint32_t wyqd_dll_init();
uint32_t wyqd_dll_uninit();
// Traces "Error, Initial FILE ... RC" for a null pointer and gives
// WYQD_RC_MS_API_NULL.
uint32_t wyqd_ms_api_null(const char* file, int line);

// Joins two key paths with one backslash (one leading and one trailing
// backslash of each dropped; no separator when either is empty); the
// caller frees *result with free().  0 or 0x20000001.
uint32_t wyqd_misc_key_path_join(const wchar_t* first, const wchar_t* second, wchar_t** result);
// The service name of the local daemon for clients: HKLM
// "SOFTWARE\\Mervox\\MVQD\\WYQD_Client" value "local_port", default "wyqdl".
// 0, 234 with the length needed (characters with the terminator), or an
// error; length in characters, out without the terminator.
uint32_t wyqd_client_service_name(char* buffer, uint32_t* length);
