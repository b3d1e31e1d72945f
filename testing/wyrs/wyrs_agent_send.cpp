// Sends one command text to a resource agent and prints its reply:
//   wyrs_agent_send [-H host] <agent> <text>
// "rc=<rc> errno=<errno> text=<text>", or "no reply" with exit code 1.
// The host defaults to 127.0.0.1, this node.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wyrsagent.h"

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  AgentOptState opts;
  for (int c; (c = AgentGetOptState(&opts, argc, argv, "H:")) != -1;) {
    if (c != 'H') {
      fprintf(stderr, "usage: %s [-H host] <agent> <text>\n", argv[0]);
      return 2;
    }
    host = opts.optarg;
  }
  if (argc - opts.optind != 2) {
    fprintf(stderr, "usage: %s [-H host] <agent> <text>\n", argv[0]);
    return 2;
  }
  AgentReply* reply = SendAgentMessage(argv[opts.optind + 1], host, argv[opts.optind]);
  if (!reply) {
    const int e = errno;
    printf("no reply\n");
    fprintf(stderr, "errno=%d\n", e);
    return 1;
  }
  printf("rc=%d errno=%d text=%s\n", agent_get32(reply->rc), agent_get32(reply->error), reply->text);
  free(reply);
  return 0;
}
