// wyrsagent: the resource agent library.
//
// A resource agent is a process that serves text commands over TCP under a
// name: one authenticated request and one reply per connection
// (wyrsagent_wire.h).  This library is both ends:
//
//  - the client call SendAgentMessage (any thread; each call its own
//    connection), used by the cluster service, the resource actions, the
//    configuration holder and the time service resource;
//  - the agent framework: InitializeAgent turns the process into the agent
//    (one per process), the application registers message callbacks
//    (command words), file callbacks (sockets) and timers, and RunMainLoop
//    serves everything on the calling thread.
//
// The agent's road of one request (all on the main-loop thread):
//   listening socket readable -> ReadMessage accepts without waiting (at
//   most 32 connections wait for their request; a further one is closed)
//   -> the loop reads each waiting connection without blocking -> 1040
//   bytes in, or the client shut its side (a short request is checked as it
//   stands) -> CheckAuthenticator -> DispatchMessage splits the text and
//   calls the handler of its first word -> the handler answers
//   (SendAgentReply), defers (DeferAgentReply) or returns; an unanswered
//   request gets "Message processed." with the handler's result and errno.
//   A connection without a whole request after 5 s is closed unanswered.
//
// A waiting connection's states:
//   from      event                          to         done by
//   accepted  bytes, fewer than 1040 in      reading    agent_serve_waiting
//   reading   1040 in / client shut (>0 in)  checked    agent_serve_waiting
//   reading   shut or error, nothing in      closed     agent_serve_waiting
//   reading   5 s without a whole request    closed     agent_expire_waiting
//   checked   authenticator refused          closed     agent_process_request
//             (answered "Agent access denied.")
//   checked   accepted                       answered   agent_process_request
//             or deferred (token)            (closed)   / SendDeferredAgentReply
//
// Cookies: agent A's cookie is the first line of "<instance>/ha/A/.cookie"
// (the product's "/usr/ha/instance"); when that file is missing or empty,
// the node's default cookie "<instance>/ha/default.cookie" (written by
// whoever lays the node out; no value is built in).  A cookie file that
// another user owns or that group or others may read or write is refused
// (EACCES).  Cookies never reach a trace, log or reply.
//
// Errors are reported as -1 (or a null pointer) with the C library's errno
// (EINVAL 22, ENOENT 2, ENOSPC 28, EACCES 13).  The diagnostics of the
// framework go to standard output and error, which a serving agent
// redirects to its trace file.
#pragma once

#include <stdio.h>
#include <sys/time.h>

#include <string>

#include "qdwin/winsock.h"
#include "wyrsagent_wire.h"

// ---- protocol: cookies, authenticator, client ------------------------------

// The cookie file of an agent (empty name: ".cookie" in the current
// directory) and the node's default cookie file.
std::string AgentCookieFile(const char* agent_name);
std::string DefaultCookieFile();

// The first line of the agent's cookie file, at most 31 characters, without
// trailing CR, LF, tabs and blanks (allocated; free it).  Null with errno
// EACCES for a file of another user or open to others, ENOENT when it is
// missing or empty, or another errno.
char* ReadCookieFile(const char* agent_name);
// A client's cookie: the agent's file, else the node's default cookie.
// Null with EACCES ("Cannot access cookie for %s") or ENOENT (no setting).
char* GetAgentCookie(const char* agent_name);
// Loads the agent's own cookie once (the same rule) and notes the agent's
// start (the clock's second); 0, or -1 with errno.
int LoadAgentCookie(const char* agent_name);

// A new 36-byte keyed authenticator (free it) of text (agent name and
// client port in decimal) for the command with the nonce; null with EINVAL
// when text or cookie is empty.
unsigned char* ComputeAuthenticator(const char* text, const char* cookie, const char* command,
                                    const unsigned char nonce[kNonceSize]);
// The client's authenticator for a connected socket: text = agent_name and
// the socket's local port; a fresh nonce.  Null with EINVAL.
unsigned char* MakeAuthenticator(qdwin::socket_t s, const char* cookie, const char* agent_name,
                                 const char* command);
// The agent's check of one request (kAgentRequestSize bytes) read from s: 1
// when its MAC matches the agent's name and the peer's port, its nonce's
// time is within 30 s of the clock and not before the agent's start (its
// LoadAgentCookie: a restarted agent refuses the earlier run's requests)
// and the nonce was not accepted before
// (it is then remembered); 0 when not; -1 when there is no cookie or the
// peer's port cannot be read.  Main-loop thread (or one thread at a time).
int CheckAuthenticator(qdwin::socket_t s, const char* cookie, const unsigned char* request);

// Sends one command text to the agent on host ("127.0.0.1": this node; a
// name or a dotted address) and waits for its reply, with no time-out of
// its own.  The reply (allocated, kAgentReplySize bytes; free it), or null:
// EINVAL for a text of more than 1003 characters (nothing is sent), the
// cookie's errno, or a failed connection.
AgentReply* SendAgentMessage(const char* text, const char* host, const char* agent_name);
// The same, with the connect and each send and receive bounded by limit_ms
// (0: no bound): an agent that does not answer within it gives null.
AgentReply* SendAgentMessageWithin(const char* text, const char* host, const char* agent_name, int limit_ms);

// The port (host order) of an agent name: its leading decimal digits, else
// its "tcp" entry of the services files; -1 ("No %s service on this host").
int AgentPort(const char* agent_name);
// Connects to the agent service on host; wait (seconds, null: none) bounds
// the connect.  The socket, or INVALID_SOCKET.
qdwin::socket_t ConnectToAgent(const char* host, const char* service, const timeval* wait);
int MakeServerConnection(qdwin::socket_t s, const sockaddr_in& address, const timeval* wait);
int WaitForConnection(qdwin::socket_t s, const timeval* wait);
int GetLocalPort(qdwin::socket_t s);
int GetPeerPort(qdwin::socket_t s);
// The host name of the socket's peer (its dotted address when no name is
// known) into name (size bytes); 0 or -1.
int GetPeerHostName(qdwin::socket_t s, char* name, int size);
int ReceiveAll(qdwin::socket_t s, void* buffer, int n);
int SendAll(qdwin::socket_t s, const void* data, int n);
void StartWinsock();

// ---- framework ----------------------------------------------------------------

using AgentMessageHandler = int (*)(int argc, char** argv);
using AgentFileHandler = int (*)(qdwin::socket_t s, int events);
using AgentTimerHandler = int (*)(void* user_data);

enum : int { AGENT_READABLE = 1, AGENT_WRITABLE = 2, AGENT_ERROR = 4 };
inline constexpr int kAgentTableSize = 50;
inline constexpr int kAgentDebugCategories = 100;
inline constexpr int kAgentWords = 100;  // the framework's word table
inline constexpr int kAgentMaxWaiting = 32;
inline constexpr int kAgentRequestSeconds = 5;

// Start-up (main thread): options "-A agent_args", "-d debuglevel", "-t
// tracefile", then the agent name.  A server agent opens its trace file,
// registers the builtin commands (shutdown, printcb, debug) and listens on
// its node's address.  0 or -1 (the process should end).
int InitializeAgent(int argc, char** argv);
int InitializeAgentNoServer(int argc, char** argv);
int ParseAgentArguments(int argc, char** argv);
int OpenAgentTraceFile(const char* name);
int CreateAgentSocket(const char* name);
qdwin::socket_t CreateTCPServerSocket(const char* name);
int AddBuiltinCallbacks();
int CreateCallbackTables();
void FreeCallbackTables();
const char* GetAgentName();
const char* GetAgentArguments();
const char* GetProgramName();
qdwin::socket_t GetAgentSocket();
// The main loop's wait limit in microseconds (0: only timers bound it).
void SetSelectTimeout(long microseconds);

// The loop (its thread runs every handler and timer).  RunMainLoop serves
// until ExitMainLoop and returns the status; MainLoop is one round.
int RunMainLoop();
void MainLoop();
// Any thread; the loop ends after the request being served is answered.
void ExitMainLoop(int status);
int ReadMessage(qdwin::socket_t s, int events);
int DispatchMessage(const unsigned char* request);
int UnknownMessage(int argc, char** argv);

// Tables (main-loop thread; another thread serialises with it).
int AddMessageCallback(const char* word, AgentMessageHandler handler);
int RemoveMessageCallback(const char* word);
int AddFileCallback(const char* name, qdwin::socket_t s, int events, AgentFileHandler handler);
int RemoveFileCallback(qdwin::socket_t s);
void RebuildFdSets();
// A timer: first firing after first_firing (seconds and microseconds, to the
// millisecond), then every period_ms (0: once).  The same name replaces the entry and its
// schedule.  Timers run on the main-loop thread.
int AddTimer(const char* name, long period_ms, const timeval* first_firing,
             AgentTimerHandler handler, void* user_data);
int DeleteTimer(const char* name);
int DeleteTimerByFunction(AgentTimerHandler handler);
int CountTimers();
void ExecReadyTimers(const char* name);
void PrintMessageCallbacks(FILE* out);
void PrintFileCallbacks(FILE* out);
void PrintTimers(FILE* out);

// Replies.  SendAgentReply answers the request being served and closes its
// connection (0, or -1 when nothing could be sent).  DeferAgentReply keeps
// the connection and returns its token (a positive number never handed out
// before in the process); SendDeferredAgentReply answers and closes a kept
// connection from any thread; an unknown or answered token sends and closes
// nothing and gives -1.  Texts longer than 1003 characters are cut.
int SendAgentReply(int rc, int error, const char* text);
int DeferAgentReply();
int SendDeferredAgentReply(int token, int rc, int error, const char* text);

// Debug levels: categories 0-99, all 0 at start.  The text is items "A.L" or
// "A-B.L" separated by blanks, applied left to right; a bad item fails with
// EINVAL, the items before it applied.
int CreateDebugFlags(int n);
int SetDebugFlags(const char* levels);
bool DebugFlag(int category, int level);
void PrintDebugFlags(int first, int last);

// ---- small operations ----------------------------------------------------------

char* TrimLeading(char* text, const char* set);
char* TrimTrailing(char* text, const char* set);
char* StringToLower(char* text);
char* StringToUpper(char* text);
int StringCompareNoCase(const char* a, const char* b);
int StringCompareNoCaseN(const char* a, const char* b, size_t n);
int CountChar(const char* text, char c);
char* ReplaceChar(const char* text, char c, char replacement);  // allocated
// Splits text in place into at most size - 1 words (the table ends with a
// null entry); a double-quoted word loses its quotes.  -1 with EINVAL for a
// quote error or too many words, with the message printed.
int SplitArguments(char* text, int* count, char** words, int size);
char* JoinArguments(int count, char** words, char* buffer, size_t size);

struct AgentOptState {
  int optind = 1;
  int opterr = 1;
  int optopt = 0;
  char* optarg = nullptr;
  int optpos = 0;  // inside the current word
};
extern int AgentOptind, AgentOpterr, AgentOptopt;
extern char* AgentOptarg;
int AgentGetOpt(int argc, char** argv, const char* options);
int AgentGetOptState(AgentOptState* state, int argc, char** argv, const char* options);

struct AgentListNode {
  AgentListNode* next;
  AgentListNode* prev;
};
struct AgentList {
  AgentListNode* first;
  AgentListNode* last;
};
void AgentListAppend(AgentList* list, AgentListNode* node);
void AgentListUnlink(AgentList* list, AgentListNode* node);
void AgentListForEach(AgentList* list, void (*fn)(AgentListNode* node));

struct AgentNameEntry {
  char name[101];
  int value;
};
AgentNameEntry* CreateNameTable(int n);  // n entries and the end mark; free()
int AddNameToTable(AgentNameEntry* table, const char* name, int value);
int FindValueByName(const AgentNameEntry* table, const char* name);
const AgentNameEntry* FindNameByValue(const AgentNameEntry* table, int value);
void PrintNameTable(const AgentNameEntry* table, FILE* out);
// The formatted text (at most 511 characters) behind the time of day.
void LogMessage(FILE* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
