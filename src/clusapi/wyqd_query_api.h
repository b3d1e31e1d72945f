// wyqd_query_api.h: the client routines of the query family (opening,
// closing and enumeration), called by the exported functions of
// wyqd_query_api.cpp.  Each returns 0 or a status code of the library
// (0x20000000 missing argument or connection, 0x20650000 another command,
// 0x20000001 out of memory, an exc_t's code, 0x206E0001); the cluster
// service's own code goes to *reply_code.
#pragma once

#include <stdint.h>

#include "wyqd_clusapi.h"

// 0x10001..0x10005: the object's id into *buffer (grown to the id's
// length plus one when it does not fit; *length follows).
uint32_t wyqd_query_open_object(int command, wyqd_record* record, const wchar_t* name,
                                wchar_t** buffer, uint32_t* length, uint32_t* reply_code);
// 0x10006..0x1000A: the items (calloc'd, names too) and their count.
uint32_t wyqd_query_open_enum(int command, wyqd_record* record, const wchar_t* id, uint32_t mask,
                              wyqd_enum_item** items, uint32_t* count, uint32_t* reply_code);
// 0x101000C..0x1010016: the handle's id and its number.
uint32_t wyqd_query_close(int command, wyqd_record* record, const wchar_t* id,
                          const wyqd_handle* handle, uint32_t* reply_code);

// 0x1000B: the cluster's name into name (234 and the length needed, the
// terminator counted, when short) and, when info is given and large
// enough (31 otherwise), its version.
uint32_t wyqd_query_get_cluster_information(wyqd_record* record, wchar_t* name,
                                            uint32_t* length, qdwin::CLUSTERVERSIONINFO* info,
                                            uint32_t* reply_code);
// 0x1000D: the interface of a node on a network (234 when short; the
// length back never counts the terminator).
uint32_t wyqd_query_get_net_interface(wyqd_record* record, const wchar_t* node,
                                      const wchar_t* network, wchar_t* buffer, uint32_t* length,
                                      uint32_t* reply_code);
// 0x1000E, 0x1000F: these return the cluster service's code themselves.
uint32_t wyqd_query_resource_network_name(wyqd_record* record, const wchar_t* id,
                                          wchar_t* buffer, uint32_t* length, int* found);
uint32_t wyqd_query_can_resource_be_dependent(wyqd_record* record, const wchar_t* id,
                                              const wchar_t* dependent, int* answer);
