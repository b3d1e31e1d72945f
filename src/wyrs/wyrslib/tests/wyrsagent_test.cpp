// The agent library in one process: words, options, debug levels, the
// callback and timer tables, cookie files and the keyed authenticator.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qdtest.h"
#include "qdwin/node.h"
#include "wyrsagent.h"

namespace {

// Copies the text into a writable, zero-ended buffer, because SplitArguments takes a plain char
// pointer, and copies the words out before that buffer goes. The size is the length of the pointer
// table, end mark included. On failure the result is empty, so the failing cases expect no words.
std::vector<std::string> split(const std::string& text, int size, int* rc) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  std::vector<char*> words(static_cast<size_t>(size));
  int n = -1;
  *rc = SplitArguments(buffer.data(), &n, words.data(), size);
  std::vector<std::string> out;
  for (int i = 0; *rc == 0 && i < n; ++i) out.emplace_back(words[static_cast<size_t>(i)]);
  // After the last word stands a null pointer, so a table of size entries has room for size - 1
  // words.
  if (*rc == 0) {
    EXPECT_EQ(nullptr, words[static_cast<size_t>(n)]);
  }
  return out;
}

TEST(AgentWords, SplitTable) {
  std::string words99, words100;
  // The trailing blank after the 99th word adds no word. With the end mark these 99 fill the
  // table, and the "x" appended next would be the 100th word, which no longer fits.
  for (int i = 0; i < 99; ++i) words99 += "w ";
  words100 = words99 + "x";
  const struct {
    std::string text;
    int rc;
    std::vector<std::string> words;
  } cases[] = {
      {"one \"two three\" four", 0, {"one", "two three", "four"}},
      {"  \t", 0, {}},
      {"\"\"", 0, {""}},
      {"a\"b", -1, {}},
      {"\"ab\"c", -1, {}},
      {"\"abc", -1, {}},
      {words100, -1, {}},
  };
  for (const auto& c : cases) {
    int rc = 0;
    // Cleared for each case, so that EINVAL left by an earlier bad text cannot satisfy a later
    // check.
    errno = 0;
    EXPECT_EQ(c.words, split(c.text, kAgentWords, &rc)) << c.text;
    EXPECT_EQ(c.rc, rc) << c.text;
    if (c.rc) {
      EXPECT_EQ(EINVAL, errno) << c.text;
    }
  }
  int rc = 0;
  EXPECT_EQ(99u, split(words99, kAgentWords, &rc).size());
  split("a b c", 3, &rc);  // a table of 3 holds 2 words and the end mark
  EXPECT_EQ(-1, rc);
}

// Words holding a blank or a tab come back in quotes, so that SplitArguments would read them as
// one word again; plain words stay bare.
TEST(AgentWords, JoinQuotesBlanksAndChecksRoom) {
  char* words[] = {const_cast<char*>("a"), const_cast<char*>("b c"), const_cast<char*>("d\t")};
  char buffer[32];
  EXPECT_STREQ("a \"b c\" \"d\t\"", JoinArguments(3, words, buffer, sizeof buffer));
  // The joined text has 12 characters (1 + 1 + 5 + 1 + 4) and needs 13 bytes with its end, so 32
  // bytes are enough and 5 give null with ENOSPC.
  char small[5];
  errno = 0;
  EXPECT_EQ(nullptr, JoinArguments(3, words, small, sizeof small));
  EXPECT_EQ(ENOSPC, errno);
  // No words is a valid input: the result is the empty text in the buffer, not null.
  EXPECT_STREQ("", JoinArguments(0, words, buffer, sizeof buffer));
}

TEST(AgentStrings, SmallOperations) {
  // The calls work on this one array in turn and each expects what the one before left.
  // TrimTrailing gets t itself and no longer sees the leading blanks, so TrimLeading has to move
  // the text to the front of the array.
  char t[] = "  xxHello, World--";
  EXPECT_STREQ("xxHello, World--", TrimLeading(t, " "));
  EXPECT_STREQ("xxHello, World", TrimTrailing(t, "-"));
  EXPECT_STREQ("xxhello, world", StringToLower(t));
  EXPECT_STREQ("XXHELLO, WORLD", StringToUpper(t));
  EXPECT_EQ(0, StringCompareNoCase("AbC", "aBc"));
  EXPECT_GT(StringCompareNoCase("abd", "ABC"), 0);
  // A null text is accepted and sorts before a real one.
  EXPECT_EQ(-1, StringCompareNoCase(nullptr, "a"));
  EXPECT_EQ(0, StringCompareNoCaseN("abcX", "ABCy", 3));
  EXPECT_EQ(2, CountChar("a.b.c", '.'));
  // The input is a literal that cannot be written to, so the result is a copy on the heap that the
  // caller frees.
  char* r = ReplaceChar("a.b.c", '.', '/');
  EXPECT_STREQ("a/b/c", r);
  free(r);
  EXPECT_EQ(nullptr, ReplaceChar(nullptr, '.', '/'));
}

TEST(AgentOptions, ValuesEndAndErrors) {
  // Covers a value in the next word (-A), a value joined to its letter (-d0-99.0), and a "-t"
  // behind "--" that must not be taken as an option although the letter is in the option string.
  const char* argv[] = {"/x/prog", "-A", "engine args", "-d0-99.0", "--", "-t", "name", nullptr};
  AgentOptState s;
  s.opterr = 0;
  std::string seen;
  for (int c; (c = AgentGetOptState(&s, 7, const_cast<char**>(argv), "A:d:t:")) != -1;)
    seen += std::string(1, static_cast<char>(c)) + "=" + (s.optarg ? s.optarg : "") + ";";
  EXPECT_EQ("A=engine args;d=0-99.0;", seen);
  // Index 4 is "--"; the scan steps over it and stops at 5, the first operand, which here is the
  // text "-t".
  EXPECT_EQ(5, s.optind);

  const char* bad[] = {"prog", "-x", "-t", nullptr};
  // The position of the scan lives in the state, so a second argument list needs a fresh one. The
  // two calls below share it: the first meets the unknown -x, the second goes on to -t, which has
  // no value left.
  AgentOptState b;
  b.opterr = 0;
  EXPECT_EQ('?', AgentGetOptState(&b, 3, const_cast<char**>(bad), "t:"));
  EXPECT_EQ('x', b.optopt);
  EXPECT_EQ('?', AgentGetOptState(&b, 3, const_cast<char**>(bad), "t:"));
  EXPECT_EQ('t', b.optopt);
  EXPECT_EQ(-1, AgentGetOptState(nullptr, 3, const_cast<char**>(bad), "t:"));
}

TEST(AgentDebug, LevelItemsApplyLeftToRight) {
  ASSERT_EQ(0, CreateDebugFlags(kAgentDebugCategories));
  EXPECT_EQ(0, SetDebugFlags("0-99.7"));
  // The range first takes all categories from 7 back to 0, then 37 alone goes to 10. In the other
  // order the range would wipe out the 10.
  EXPECT_EQ(0, SetDebugFlags("0-99.0 37.10"));
  // A flag is on when the category's level is at least the level asked for: 10 passes at 10 and 11
  // does not, and level 0 passes even for a category set to 0.
  EXPECT_TRUE(DebugFlag(37, 10));
  EXPECT_FALSE(DebugFlag(37, 11));
  EXPECT_FALSE(DebugFlag(36, 1));
  EXPECT_TRUE(DebugFlag(99, 0));
  // The bad forms are a range that runs backwards, a category beyond 99, and a category or level
  // that is missing or not a number.
  for (const char* bad : {"5-3.1", "100.1", "1.x", "x.1", "1-100.2", "1.", "2-.1"}) {
    errno = 0;
    EXPECT_EQ(-1, SetDebugFlags(bad)) << bad;
    EXPECT_EQ(EINVAL, errno) << bad;
  }
  // The items are applied as they are read, with no rollback, so a caller that gets -1 may still
  // have changed some levels.
  EXPECT_EQ(-1, SetDebugFlags("2.5 5-3.1"));
  EXPECT_TRUE(DebugFlag(2, 5));  // the item before the bad one stays applied
  // A category outside the table answers false and is told apart from a level that is off by
  // ERANGE alone.
  errno = 0;
  EXPECT_FALSE(DebugFlag(100, 0));
  EXPECT_EQ(ERANGE, errno);
}

TEST(AgentLists, AppendUnlinkForEach) {
  // The list links the caller's own nodes and the test frees none of them, so they must outlive
  // their time in the list.
  AgentListNode n[3];
  AgentList list{nullptr, nullptr};
  for (AgentListNode& x : n) AgentListAppend(&list, &x);
  // Taking out the middle node must join its neighbours in both directions; taking out the tail
  // below must move list.last back to the first node.
  AgentListUnlink(&list, &n[1]);
  EXPECT_EQ(&n[0], list.first);
  EXPECT_EQ(&n[2], n[0].next);
  EXPECT_EQ(&n[0], n[2].prev);
  AgentListUnlink(&list, &n[2]);
  EXPECT_EQ(&n[0], list.last);
  // Static because the visitor is a lambda without captures, which cannot reach an ordinary local
  // variable.
  static int visits;
  visits = 0;
  AgentListForEach(&list, [](AgentListNode* x) {
    ++visits;
    x->next = nullptr;
  });
  EXPECT_EQ(1, visits);

  // Both entries get used, so the search for "left" has to stop at the end of a full table, where
  // no free entry would stop it.
  AgentNameEntry* t = CreateNameTable(2);
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(0, AddNameToTable(t, "up", 1));
  EXPECT_EQ(0, AddNameToTable(t, "down", 2));
  EXPECT_EQ(2, FindValueByName(t, "down"));
  // The value -1 doubles as the answer for an unknown name, so a table that stores -1 needs ENOENT
  // to tell the two apart.
  EXPECT_EQ(-1, FindValueByName(t, "left"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_STREQ("up", FindNameByValue(t, 1)->name);
  free(t);
}

// The handlers return different numbers, so that the result of a dispatch shows which of them ran.
int handler_a(int, char**) { return 1; }
int handler_c(int, char**) { return 3; }
// Serves as the shared function of all timers here, by which DeleteTimerByFunction finds them.
int tick(void*) { return 0; }

class AgentTables : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second word becomes the agent's name. The replay test below builds its authenticator
    // text from the same "tables", so the two must change together.
    const char* argv[] = {"prog", "tables", nullptr};
    ASSERT_EQ(0, InitializeAgentNoServer(2, const_cast<char**>(argv)));
  }
  // The callback tables outlive a test object, so they are released here; otherwise the test that
  // fills them would leave no room for the next.
  void TearDown() override { FreeCallbackTables(); }
};

int dispatch(const char* text) {
  // The request is zeroed, authenticator included, and handed straight to DispatchMessage, so no
  // cookie is needed. The copy is unchecked: the text must fit the field.
  AgentRequest q{};
  std::strcpy(q.text, text);
  return DispatchMessage(reinterpret_cast<const unsigned char*>(&q));
}

TEST_F(AgentTables, FiftyMessageCallbacksAndLookupsSkipFreeEntries) {
  EXPECT_STREQ("tables", GetAgentName());
  EXPECT_EQ(0, AddMessageCallback("a", handler_a));
  // With "a" before and "c" after it, this loop adds kAgentTableSize - 2 words and fills the table
  // exactly, so the next new word is refused with ENOENT.
  for (int i = 1; i < kAgentTableSize - 1; ++i)
    ASSERT_EQ(0, AddMessageCallback(("w" + std::to_string(i)).c_str(), handler_a));
  EXPECT_EQ(0, AddMessageCallback("c", handler_c));
  errno = 0;
  EXPECT_EQ(-1, AddMessageCallback("fifty-first", handler_a));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, AddMessageCallback("c", handler_c));  // the same word reuses its entry
  EXPECT_EQ(-1, AddMessageCallback("a", nullptr));
  // Frees the entry that was taken first, so that the dispatch of "c" below has to look past a gap
  // to the word added last.
  EXPECT_EQ(0, RemoveMessageCallback("a"));
  EXPECT_EQ(-1, RemoveMessageCallback("a"));
  EXPECT_EQ(3, dispatch("c x"));
  errno = 0;
  // An empty text has no first word to look up and gives EFAULT, while a text that cannot be split
  // gives EINVAL.
  EXPECT_EQ(-1, dispatch(""));
  EXPECT_EQ(EFAULT, errno);
  EXPECT_EQ(-1, dispatch("a\"b"));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(AgentTables, RepliesNeedARequestOrAKeptToken) {
  errno = 0;
  EXPECT_EQ(-1, SendAgentReply(0, 0, "nobody asked"));
  EXPECT_EQ(-1, DeferAgentReply());
  EXPECT_EQ(EINVAL, errno);
  // Unknown tokens send nothing and close nothing.
  const int fd = dup(0);
  // The number fd is an open descriptor that was never handed out as a token. Were a token used as
  // a descriptor unchecked, this one would be closed and the F_GETFD below would give -1.
  for (int token : {0, -1, fd, 12345}) EXPECT_EQ(-1, SendDeferredAgentReply(token, 0, 0, "x"));
  EXPECT_NE(-1, fcntl(fd, F_GETFD));
  close(fd);
}

TEST_F(AgentTables, TimersReplaceByNameAndDelete) {
  const timeval first = {5, 0};
  EXPECT_EQ(0, AddTimer("t", 1000, &first, tick, nullptr));
  // The same name takes over the entry already there, so the count stays at 1.
  EXPECT_EQ(0, AddTimer("t", 0, &first, tick, nullptr));
  EXPECT_EQ(1, CountTimers());
  EXPECT_EQ(-1, AddTimer("", 0, &first, tick, nullptr));
  // Together with "t" these kAgentTableSize - 1 timers fill the table, and "more" finds no entry.
  for (int i = 1; i < kAgentTableSize; ++i)
    ASSERT_EQ(0, AddTimer(("t" + std::to_string(i)).c_str(), 0, &first, tick, nullptr));
  EXPECT_EQ(-1, AddTimer("more", 0, &first, tick, nullptr));
  EXPECT_EQ(0, DeleteTimer("t"));
  EXPECT_EQ(-1, DeleteTimer("t"));
  EXPECT_EQ(kAgentTableSize - 1, CountTimers());
  // All timers left share tick, yet one call removes a single timer: the count falls by one.
  EXPECT_EQ(0, DeleteTimerByFunction(tick));
  EXPECT_EQ(kAgentTableSize - 2, CountTimers());
}

// ---- cookies --------------------------------------------------------------------

class AgentCookies : public ::testing::Test {
 protected:
  qdtest::env_guard env_{"QD_INSTANCE_DIR"};
  std::string dir_ = qdtest::node_dir("cookies");
  void SetUp() override {
    // The cookie paths are built from this variable, so it must point at the test's own directory
    // before any cookie call.
    setenv("QD_INSTANCE_DIR", dir_.c_str(), 1);
    mkdir((dir_ + "/ha").c_str(), 0700);
    mkdir((dir_ + "/ha/a").c_str(), 0700);
  }
  void put(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
    ASSERT_TRUE(qdtest::write_file(path, bytes));
    // The mode is set after the write because rewriting an existing file keeps its old mode, and
    // umask can narrow that of a new one.
    ASSERT_EQ(0, chmod(path.c_str(), mode));
  }
  // The cookie read for agent a ("<null>" with errno when none).
  std::string read(int* error) {
    errno = 0;
    char* c = ReadCookieFile("a");
    *error = errno;
    std::string r = c ? c : "<null>";
    free(c);
    return r;
  }
};

TEST_F(AgentCookies, FirstLineTrimmedAndCut) {
  EXPECT_EQ(dir_ + "/ha/a/.cookie", AgentCookieFile("a"));
  EXPECT_EQ(".cookie", AgentCookieFile(""));
  EXPECT_EQ(dir_ + "/ha/default.cookie", DefaultCookieFile());
  // Blanks and the line end are cut off and 40 characters shrink to 31. An empty file counts as no
  // cookie (ENOENT), but a blank first line is a cookie of length 0. Any access for group or
  // others, even read alone, gives EACCES.
  const struct {
    std::string bytes;
    mode_t mode;
    std::string cookie;
    int error;
  } cases[] = {
      {"abc  \r\nnext\n", 0600, "abc", 0},
      {std::string(40, 'q') + "\n", 0600, std::string(31, 'q'), 0},
      {"", 0600, "<null>", ENOENT},
      {"  \t\n", 0600, "", 0},
      {"abc\n", 0644, "<null>", EACCES},
      {"abc\n", 0660, "<null>", EACCES},
  };
  for (const auto& c : cases) {
    put(AgentCookieFile("a"), c.bytes, c.mode);
    int error = 0;
    EXPECT_EQ(c.cookie, read(&error)) << c.bytes;
    if (c.error) {
      EXPECT_EQ(c.error, error) << c.bytes;
    }
  }
  unlink(AgentCookieFile("a").c_str());
  int error = 0;
  EXPECT_EQ("<null>", read(&error));
  EXPECT_EQ(ENOENT, error);
  // The target has the right mode and content, so the refusal comes from the link itself. The
  // cookie file was unlinked above because symlink fails on an existing name.
  put(dir_ + "/elsewhere", "abc\n");
  ASSERT_EQ(0, symlink((dir_ + "/elsewhere").c_str(), AgentCookieFile("a").c_str()));
  EXPECT_EQ("<null>", read(&error));
  EXPECT_EQ(EACCES, error);
}

TEST_F(AgentCookies, AChangedFileIsReadAgain) {
  int error = 0;
  put(AgentCookieFile("a"), "aaa\n");
  EXPECT_EQ("aaa", read(&error));
  // Size and file stay the same and the rewrite follows at once, so a remembered cookie checked by
  // size or whole seconds alone would still give "aaa".
  put(AgentCookieFile("a"), "bbb\n");  // same size, rewritten in place
  EXPECT_EQ("bbb", read(&error));
  ASSERT_EQ(0, unlink(AgentCookieFile("a").c_str()));
  put(AgentCookieFile("a"), "ccc\n");  // replaced
  EXPECT_EQ("ccc", read(&error));
}

TEST_F(AgentCookies, ClientFallsBackToTheSettingOnly) {
  errno = 0;
  // Neither the agent's own file nor the default one exists yet.
  EXPECT_EQ(nullptr, GetAgentCookie("a"));
  EXPECT_EQ(ENOENT, errno);
  put(DefaultCookieFile(), "node-secret\n");
  char* c = GetAgentCookie("a");
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("node-secret", c);
  free(c);
  put(AgentCookieFile("a"), "");  // no first line: the setting
  c = GetAgentCookie("a");
  EXPECT_STREQ("node-secret", c);
  free(c);
  // The default cookie is still in place, but an own file with a wrong mode is an error and does
  // not lead to it. Only a missing or empty own file falls back.
  put(AgentCookieFile("a"), "own\n", 0640);
  errno = 0;
  EXPECT_EQ(nullptr, GetAgentCookie("a"));
  EXPECT_EQ(EACCES, errno);
  // Only root can give a file away. The mode is back at 0600 here, so the foreign owner is the one
  // reason left for EACCES.
  if (geteuid() == 0) {
    put(AgentCookieFile("a"), "own\n");
    ASSERT_EQ(0, chown(AgentCookieFile("a").c_str(), qdtest::nobody_uid, qdtest::nobody_uid));
    errno = 0;
    EXPECT_EQ(nullptr, GetAgentCookie("a"));
    EXPECT_EQ(EACCES, errno);
  }
}

// An agent that takes the connection and never answers (stopped, not dead)
// gives a bounded client no reply once its limit has passed.
TEST_F(AgentCookies, ABoundedClientGivesUpOnASilentAgent) {
  put(DefaultCookieFile(), "node-secret\n");
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  // The port is 0 in the zeroed address, so the system picks a free one and getsockname below
  // reads it back.
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Nothing calls accept: the system completes the connection from the backlog, so the client
  // connects and then waits for a reply.
  ASSERT_EQ(0, listen(listener, 4));
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size));
  const std::string agent = std::to_string(ntohs(a.sin_port));
  timespec before{};
  timespec after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  EXPECT_EQ(nullptr, SendAgentMessageWithin("echo hi", "127.0.0.1", agent.c_str(), 300));
  clock_gettime(CLOCK_MONOTONIC, &after);
  const long ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
  // The limit is 300 ms; 250 leaves room for clock rounding and still shows that the client waited
  // instead of failing at once. The upper bound is wide for a loaded machine.
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 5000);
  close(listener);
}

// ---- authenticator ----------------------------------------------------------------

std::string mac_of(const unsigned char* a) { return std::string(reinterpret_cast<const char*>(a) + kMacOffset, kMacSize); }

TEST(AgentAuthenticator, KeyedFormBindsNameTimeCommandAndCookie) {
  const unsigned char nonce[kNonceSize] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char* a = ComputeAuthenticator("wyrsl4242", "cookie", "echo hi", nonce);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(kKeyedAuthenticator, agent_get32(a));
  EXPECT_EQ(0, std::memcmp(a + kNonceOffset, nonce, kNonceSize));
  // HMAC-SHA-256 over text, nonce and command, its first 24 bytes.
  std::string message = std::string("wyrsl4242") + std::string(reinterpret_cast<const char*>(nonce), 8) + "echo hi";
  unsigned char full[32];
  unsigned int n = 0;
  // The key is the cookie's 6 characters without the terminating zero.
  HMAC(EVP_sha256(), "cookie", 6, reinterpret_cast<const unsigned char*>(message.data()), message.size(), full, &n);
  // Compared as strings of a given length, since a MAC may contain zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(full), kMacSize), mac_of(a));

  const unsigned char other_nonce[kNonceSize] = {1, 2, 3, 4, 5, 6, 7, 9};
  // Each variant changes one input by one character or byte, in the order text, command, cookie
  // and nonce, and must give another MAC.
  unsigned char* variants[] = {
      ComputeAuthenticator("wyrsl4243", "cookie", "echo hi", nonce),
      ComputeAuthenticator("wyrsl4242", "cookie", "echo ho", nonce),
      ComputeAuthenticator("wyrsl4242", "cookiE", "echo hi", nonce),
      ComputeAuthenticator("wyrsl4242", "cookie", "echo hi", other_nonce),
  };
  for (unsigned char* v : variants) {
    ASSERT_NE(nullptr, v);
    EXPECT_NE(mac_of(a), mac_of(v));
    free(v);
  }
  // A cookie is used up to its 31st character.
  const std::string longer = std::string(31, 'k');
  unsigned char* k31 = ComputeAuthenticator("t", longer.c_str(), "", nonce);
  unsigned char* k40 = ComputeAuthenticator("t", (longer + "zzzzzzzzz").c_str(), "", nonce);
  EXPECT_EQ(mac_of(k31), mac_of(k40));
  free(k31);
  free(k40);
  free(a);
  errno = 0;
  // An empty cookie and an empty text are refused, while an empty command is allowed, as the two
  // calls above show.
  EXPECT_EQ(nullptr, ComputeAuthenticator("t", "", "x", nonce));
  EXPECT_EQ(EINVAL, errno);
  EXPECT_EQ(nullptr, ComputeAuthenticator("", "c", "x", nonce));
}

// Two clients whose nonces are the same (their random halves met in one
// second) are both served; the same request again from the same client
// port is a replay and refused.
TEST_F(AgentTables, ANonceIsAReplayOnlyFromTheSamePort) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at));
  ASSERT_EQ(0, listen(listener, 4));
  socklen_t size = sizeof at;
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size));
  int clients[2], served[2];
  for (int i = 0; i < 2; ++i) {
    clients[i] = socket(AF_INET, SOCK_STREAM, 0);
    // The backlog lets connect finish before accept is called, so one thread can play both ends.
    ASSERT_EQ(0, connect(clients[i], reinterpret_cast<sockaddr*>(&at), sizeof at));
    served[i] = accept(listener, nullptr, nullptr);
    ASSERT_GE(served[i], 0);
  }
  unsigned char nonce[kNonceSize] = {0, 0, 0, 0, 9, 8, 7, 6};
  // The first four bytes of the nonce carry the current time and the last four are fixed, so both
  // requests hold the same nonce.
  agent_put32(nonce, static_cast<int32_t>(time(nullptr)));
  AgentRequest requests[2];
  for (int i = 0; i < 2; ++i) {
    std::memset(&requests[i], 0, sizeof requests[i]);
    std::strcpy(requests[i].text, "getstate b");
    // The text is the agent's name followed by the client's port, for example "tables40001", which
    // ties the MAC to one connection although nonce and command are equal.
    const std::string text = std::string("tables") + std::to_string(GetLocalPort(clients[i]));
    unsigned char* a = ComputeAuthenticator(text.c_str(), "cookie", requests[i].text, nonce);
    ASSERT_NE(nullptr, a);
    std::memcpy(requests[i].authenticator, a, kAuthenticatorSize);
    free(a);
  }
  const auto* first = reinterpret_cast<const unsigned char*>(&requests[0]);
  const auto* second = reinterpret_cast<const unsigned char*>(&requests[1]);
  EXPECT_EQ(1, CheckAuthenticator(served[0], "cookie", first));
  EXPECT_EQ(1, CheckAuthenticator(served[1], "cookie", second));
  EXPECT_EQ(0, CheckAuthenticator(served[0], "cookie", first));   // replayed
  EXPECT_EQ(0, CheckAuthenticator(served[1], "cookie", first));   // another port's MAC
  for (int i = 0; i < 2; ++i) {
    close(clients[i]);
    close(served[i]);
  }
  close(listener);
}

TEST(AgentPorts, LeadingDigitsElseServicesFile) {
  qdtest::env_guard env{"QD_SERVICES_FILE"};
  const std::string services = qdtest::node_dir("ports") + "/services";
  qdtest::write_file(services, "wyrsl 4711/tcp\n");
  setenv("QD_SERVICES_FILE", services.c_str(), 1);
  // Digits at the front win and the rest is ignored; a name without them is looked up in the
  // services file, and 99999 is refused as it exceeds 65535.
  EXPECT_EQ(7000, AgentPort("7000x"));
  EXPECT_EQ(7000, AgentPort("7000"));
  EXPECT_EQ(4711, AgentPort("wyrsl"));
  EXPECT_EQ(-1, AgentPort("no-such-agent-service"));
  EXPECT_EQ(-1, AgentPort("99999"));
}

TEST(AgentClient, TextsBeyondTheFieldAreRefusedBeforeSending) {
  // The refusal must come from the length check, with EINVAL and not an error of the connection.
  const std::string text(1004, 'x');
  errno = 0;
  EXPECT_EQ(nullptr, SendAgentMessage(text.c_str(), "127.0.0.1", "wyrsl"));
  EXPECT_EQ(EINVAL, errno);
}

}  // namespace
