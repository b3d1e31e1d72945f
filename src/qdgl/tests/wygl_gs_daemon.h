// The scripted daemon of the client library's tests, for programs of the
// compatibility build.  The node's database (the core build) and the
// daemon live in a source of their own; this header shows only standard
// types, so either build may include it.
//
// Threads: one test thread drives the daemon; every wait is bounded.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

namespace wygs_test {

// Starts the node's stand-in database daemon with one qdgs_environment row
// (kept for the program's life); true when it serves.
bool StartNode();

class Daemon {
 public:
  Daemon();
  ~Daemon();
  bool Listening() const;
  // Takes the client that connected.
  bool Accept();
  // The next request must be of that type with exactly those bytes.
  ::testing::AssertionResult Expect(uint16_t type, const std::string& body, int ms = 10000);
  // The next request within ms (false on time-out).
  bool Next(uint16_t* type, std::string* body, int ms = 10000);
  // Nothing arrives within ms.
  bool Quiet(int ms);
  // Sends a notification body (its type taken from its first word).
  bool Send(const std::string& body);
  // Closes the session.
  void Drop();
  // Keeps the session open until the process exits (this object then
  // holds nothing).
  void KeepUntilExit();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// Golden bodies and notifications, as the client library's tests build them.
std::string InitBody(uint32_t type, uint32_t interval, uint32_t limit);
std::string JoinBody(int32_t token, const std::string& group, int16_t instance,
                     const std::string& local, uint32_t default_vote, uint32_t merge,
                     uint16_t limit);
// Head of proposals and votes.
std::string Head(int32_t token, uint32_t seq, uint32_t count, uint32_t provider);
std::string U32(uint32_t v);
std::string U16(uint32_t v);
std::string TokenField(uint32_t seq, uint32_t count);
std::string PhaseField(uint16_t phases, uint16_t phase);
std::string ProposerField(uint32_t provider);
std::string ProvidersField(uint16_t id, const std::vector<uint32_t>& providers);
std::string ValueField(uint16_t id, const std::string& value);
std::string ProtocolNote(uint32_t type, int32_t token, uint32_t protocol, uint32_t summary,
                         uint32_t present, const std::string& fields);
std::string AnnouncementNote(int32_t token, uint32_t summary,
                             const std::vector<uint32_t>& providers);
std::string DelayedErrorNote(int32_t token, uint32_t kind, uint32_t code,
                             const std::string& request);

}  // namespace wygs_test
