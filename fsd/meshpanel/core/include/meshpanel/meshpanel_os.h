// The console core's seam: the platform calls that tests replace.
//
// Called by the protocol client (Discover on the main thread, the
// broadcaster on its own) and by the settings (the executable's path).
// Replacements are installed through qdtest::scoped_os before Discover and
// must live as long as the client's threads may call them.
#pragma once

#include <cstdint>
#include <string>

#include "qdwin/winsock_udp.h"
#include "qdwin/wsaioctl.h"

namespace meshpanel {

struct meshpanel_os_calls {
  // WSAStartup: 0 and the version granted (low byte major, high minor), or
  // a Winsock error.
  int (*wsa_startup)(uint16_t wanted, uint16_t* granted);
  // _beginthread: starts fn(arg) on a thread of its own; false when it cannot.
  bool (*begin_thread)(void (*fn)(void*), void* arg);
  // WSAIoctl(SIO_GET_INTERFACE_LIST) on s.
  int (*interface_list)(qdwin::socket_t s, void* out, uint32_t out_size, uint32_t* returned);
  // sendto of the broadcaster's hello requests.
  int (*sendto)(qdwin::socket_t s, const void* buffer, int size, int flags, const sockaddr_in& to);
  // The running executable's full path; empty when it cannot be had.
  std::string (*executable_path)();
};

meshpanel_os_calls& meshpanel_os();
void meshpanel_reset_os();

}  // namespace meshpanel
