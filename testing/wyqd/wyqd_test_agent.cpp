// wyqd_test_agent: stands for the resource services engine in the cluster
// service's tests, until the engine serves: a resource agent on the agent
// framework that answers "deferredevent".
//
//   wyqd_test_agent [-t TRACE] AGENT_NAME
//
// Every request line is appended to the file WYQD_AGENT_LOG ("<words>\n");
// deferredevent is answered with rc WYQD_AGENT_RC (default 0) and text
// WYQD_AGENT_TEXT (default "done"), at once or, with WYQD_AGENT_DELAY_MS,
// from another thread after that delay.  WYQD_AGENT_UNLOCK_RC, when set,
// is the rc of LOCAL_GROUP_UNLOCK events alone (a release that fails).
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "wyrsagent.h"

namespace {

int g_rc = 0;
int g_unlock_rc = -1;
int g_delay_ms = 0;
std::string g_text = "done";
std::string g_log;

void log_line(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? " " : "") + std::string(argv[i]);
  line += "\n";
  int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t w = write(fd, line.data(), line.size());
  (void)w;
  close(fd);
}

int deferred_event(int argc, char** argv) {
  log_line(argc, argv);
  if (g_unlock_rc >= 0 && argc > 1 && strcmp(argv[1], "LOCAL_GROUP_UNLOCK") == 0)
    return SendAgentReply(g_unlock_rc, 0, g_text.c_str());
  if (g_delay_ms <= 0) return SendAgentReply(g_rc, 0, g_text.c_str());
  const int token = DeferAgentReply();
  if (token < 0) return -1;
  std::thread([token] {
    usleep(static_cast<useconds_t>(g_delay_ms) * 1000);
    SendDeferredAgentReply(token, g_rc, 0, g_text.c_str());
  }).detach();
  return 0;
}

const char* env(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v && *v ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  g_rc = atoi(env("WYQD_AGENT_RC", "0"));
  g_unlock_rc = atoi(env("WYQD_AGENT_UNLOCK_RC", "-1"));
  g_delay_ms = atoi(env("WYQD_AGENT_DELAY_MS", "0"));
  g_text = env("WYQD_AGENT_TEXT", "done");
  g_log = env("WYQD_AGENT_LOG", "/dev/null");
  if (InitializeAgent(argc, argv) != 0) return 1;
  if (AddMessageCallback("deferredevent", deferred_event) != 0) return 1;
  printf("serving\n");
  fflush(stdout);
  return RunMainLoop();
}
