// A resource agent for tests and the demo: InitializeAgent's arguments and
// a few commands over the framework.
//   echo <words>                    answers its words
//   fail <errno>                    -1 with that errno, no answer
//   defer <s>                       another thread answers s seconds later
//                                   (and tries a second reply on the token)
//   timer <name> <period_ms> <first_s>, untimer <name>
//                                   a timer that prints "fired <name>"
//   clock <s>                       the agent's clock runs s seconds ahead
//                                   (the replay window's tests)
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <time.h>

#include <thread>

#include "wyrsagent.h"
#include "wyrsagent_os.h"

namespace {

int echo(int argc, char** argv) {
  char text[kAgentTextSize];
  if (!JoinArguments(argc - 1, argv + 1, text, sizeof text)) return -1;
  return SendAgentReply(0, 0, text);
}

int fail(int argc, char** argv) {
  errno = argc > 1 ? atoi(argv[1]) : EINVAL;
  return -1;
}

int defer(int argc, char** argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 0;
  const int token = DeferAgentReply();
  if (token < 0) return -1;
  std::thread([token, seconds] {
    sleep(static_cast<unsigned>(seconds));
    char text[64];
    snprintf(text, sizeof text, "deferred %d", seconds);
    const int first = SendDeferredAgentReply(token, 0, 0, text);
    const int second = SendDeferredAgentReply(token, 0, 0, "again");
    printf("deferred reply %d, second reply %d\n", first, second);
  }).detach();
  return 0;
}

int fired(void* name) {
  printf("fired %s\n", static_cast<const char*>(name));
  return 0;
}

int timer(int argc, char** argv) {
  if (argc < 4) {
    errno = EINVAL;
    return -1;
  }
  const timeval first = {atol(argv[3]), 0};
  return AddTimer(argv[1], atol(argv[2]), &first, fired, strdup(argv[1]));
}

int untimer(int argc, char** argv) {
  if (argc < 2) {
    errno = EINVAL;
    return -1;
  }
  return DeleteTimer(argv[1]);
}

int64_t g_clock_offset = 0;

int clock_ahead(int argc, char** argv) {
  g_clock_offset = argc > 1 ? atol(argv[1]) : 0;
  wyrsagent_os().wall_seconds = [] { return static_cast<int64_t>(time(nullptr)) + g_clock_offset; };
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (InitializeAgent(argc, argv) != 0) return 1;
  if (AddMessageCallback("echo", echo) != 0 || AddMessageCallback("fail", fail) != 0 ||
      AddMessageCallback("defer", defer) != 0 || AddMessageCallback("timer", timer) != 0 ||
      AddMessageCallback("untimer", untimer) != 0 || AddMessageCallback("clock", clock_ahead) != 0)
    return 1;
  return RunMainLoop();
}
