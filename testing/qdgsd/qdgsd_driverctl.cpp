// qdgsd_driverctl: sends one command to the test driver of this node (the
// instance directory) and prints its reply.
//
//   qdgsd_driverctl [-s SERVER] WORD...
//
// Exit code 0 when the reply begins with "ok", 1 for any other reply, 2 on
// a usage error, 3 when no driver could be reached or no reply came.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_client.h"

int main(int argc, char** argv) {
  const char* env = std::getenv("QDGSD_DRIVER_CONTROL");
  std::string server = env ? env : qdgsd_driver::kDefaultControlName;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "-s") == 0) {
    server = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    std::fprintf(stderr, "usage: qdgsd_driverctl [-s SERVER] WORD...\n");
    return 2;
  }
  std::string text;
  for (; i < argc; ++i) text += std::string(text.empty() ? "" : " ") + argv[i];
  std::string reply;
  switch (qdgsd_driver::command(server, text, &reply)) {
    case qdgsd_driver::call_result::ok: break;
    case qdgsd_driver::call_result::unreachable:
      std::fprintf(stderr, "qdgsd_driverctl: no driver serves \"%s\"\n", server.c_str());
      return 3;
    case qdgsd_driver::call_result::failed:
      std::fprintf(stderr, "qdgsd_driverctl: no reply\n");
      return 3;
  }
  std::printf("%s\n", reply.c_str());
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}
