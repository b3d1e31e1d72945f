// qdtsctl: sends one control command to the node's stand-in topology daemon.
//
//   qdtsctl [-f FILE | -s SERVER] stop [A...] | start [A...] | isolate N... | heal | reload
//
// The server name is taken from the daemon's configuration file (the
// instance directory's "qdtsd.conf" unless -f names another) or given with
// -s.  Exit code 0 when the daemon carried the command out, 1 when it
// refused it, 2 on a usage error, 3 when the daemon could not be reached.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "qdpl_session.h"
#include "qdtsd_conf.h"

int main(int argc, char** argv) {
  std::string path = qdtsd::default_conf_path();
  std::string server;
  int i = 1;
  for (; i < argc; ++i) {
    if (strcmp(argv[i], "-f") == 0 && i + 1 < argc)
      path = argv[++i];
    else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc)
      server = argv[++i];
    else
      break;
  }
  if (i >= argc) {
    fprintf(
        stderr,
        "usage: qdtsctl [-f FILE | -s SERVER] stop [A...]|start [A...]|isolate N...|heal|reload\n");
    return 2;
  }
  std::string text;
  for (; i < argc; ++i) text += std::string(text.empty() ? "" : " ") + argv[i];
  if (text.size() > 1000) return 2;
  if (server.empty()) {
    qdtsd::conf conf;
    std::string error;
    if (!qdtsd::read_conf(path, &conf, &error)) {
      fprintf(stderr, "qdtsctl: %s: %s\n", path.c_str(), error.c_str());
      return 2;
    }
    server = conf.server;
  }
  qdpl_session session;
  if (qdpl_session_client_new(&session, server.c_str(), 0, 0, 0) != 0) {
    fprintf(stderr, "qdtsctl: no daemon serves \"%s\"\n", server.c_str());
    return 3;
  }
  std::vector<char> request(76 + text.size() + 1, 0);
  const int32_t code = 90, length = static_cast<int32_t>(text.size() + 1);
  memcpy(&request[8], &code, 4);
  memcpy(&request[12], &length, 4);
  memcpy(&request[76], text.c_str(), text.size() + 1);
  qdpl_outmsg out;
  void* data;
  int rc = 3;
  if (qdpl_outmsg_new(&out, session, static_cast<int>(request.size()), &data) == 0) {
    memcpy(data, request.data(), request.size());
    if (qdpl_write_block(out) == 0) {
      // The reply is the daemon's control reply (type 10, status at 56).
      for (int tries = 0; tries < 100; ++tries) {
        qdpl_inmsg in;
        void* reply;
        int size = 0;
        if (qdpl_read_timed_block(&in, session, &reply, &size, nullptr, 10000) != 0) break;
        int32_t type = -1, status = 1;
        if (size >= 60) {
          memcpy(&type, reply, 4);
          memcpy(&status, static_cast<char*>(reply) + 56, 4);
        }
        qdpl_inmsg_delete(in);
        if (type == 10) {
          rc = status == 0 ? 0 : 1;
          break;
        }
      }
    }
    qdpl_outmsg_delete(out);
  }
  qdpl_session_delete(session);
  return rc;
}
