// wyqd_notify_api.h: the notification calls' request routines
// (wyqd_notify_client.cpp), used by the exported CreateClusterNotifyPort,
// RegisterClusterNotify, GetClusterNotify and CloseClusterNotifyPort
// (wyqd_notify_api.cpp).
//
// Port handles: kind 1 a daemon port (id the port's uuid text, its own
// connection), kind 3 a no-cluster port (on the NOCLUSTER record, waiting
// for its first daemon object), kind 2 the Microsoft library's port.
// Routing, first the port, then the cluster or object:
//   create    INVALID, INVALID          a new kind 3 port, nothing sent
//             INVALID, kind 1           a new daemon port
//             kind 1, kind 1            the port extended, returned
//             kind 1, INVALID           0x20000000
//             kind 3, kind 1            the port becomes a daemon port
//             kind 3, other             NULL with 50, nothing kept
//             kind 1 with a Microsoft cluster, or a Microsoft port (or
//             NULL) with a product cluster: 6
//             otherwise                 the Microsoft library
//   register  kind 1 or 3 port, kind 1 object: the service (a kind 3
//             port first becomes a daemon port); a kind 1 port with any
//             other object, or a Microsoft port with a product object: 6;
//             a kind 3 port with a Microsoft object: its paired Microsoft
//             port (made on first use); otherwise the Microsoft library
//   get       kind 1: the service over the port's own connection; kind 3:
//             sleeps the wait, 258; INVALID: 0x20000000; otherwise Microsoft
//   close     kind 1: the service, then the own connection and the handle
//             go; kind 3: its paired Microsoft port closed, the handle
//             freed; otherwise Microsoft
// Every get ends by waiting for any create or delete of a group or resource
// of this process to finish (wyqd_private_wait).
//
// Routines return the library's status (0, a reply code, 0x20000000 when a
// needed value is missing, an exception's code).
#pragma once

#include <stdint.h>

#include <string>

#include "qdwin/cluster.h"
#include "wyqd_clusapi.h"

uint32_t wyqd_notify_client_create(wyqd_record* owner, const wchar_t* port, uint32_t filter, uint32_t key,
                                   uint32_t cluster_number, std::wstring* uuid);
uint32_t wyqd_notify_client_register(wyqd_handle* port, uint32_t filter, uint32_t key, wyqd_handle* object);
uint32_t wyqd_notify_client_get(wyqd_handle* port, qdwin::DWORD_PTR* key, qdwin::DWORD* filter, wchar_t* name,
                                qdwin::DWORD* chars, uint32_t milliseconds);
uint32_t wyqd_notify_client_close(wyqd_handle* port);
uint32_t wyqd_notify_client_close_uuid(wyqd_record* owner, const std::wstring& uuid);
// The port's own connection: made once (a second attempt fails with the
// assertion's code), deleted at the close.
uint32_t wyqd_notify_client_connect(wyqd_handle* port);
uint32_t wyqd_notify_client_disconnect(wyqd_handle* port);

// Waits until no create or delete of a group or resource runs.
void wyqd_private_wait();
