// Test helper: connected clients for supplicants.  ClientEndpoint listens
// on an endpoint of its own in the test's instance directory; Connect gives
// a supplicant (made on the accepted session, with its reader running) and
// keeps the client's end open until the pair is closed, so the supplicant's
// credentials are this test process's.  The dispatcher is made once.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "DispatchControl.h"
#include "SSupplicant.h"
#include "gtest/gtest.h"
#include "qdpl_session.h"

class ClientEndpoint {
 public:
  ClientEndpoint() : name_("supptest" + std::to_string(getpid())) {
    if (gDispatchControl == nullptr) DispatchControl::Create();
    EXPECT_EQ(qdpl_server_new(&server_, name_.c_str(), 5, 5, 16384, 16384, 10000, 0, 0),
              QDPL_RC_OK);
  }
  ~ClientEndpoint() {
    for (qdpl_session s : clients_) qdpl_session_delete(s);
    if (server_) qdpl_server_delete(server_);
  }
  ClientEndpoint(const ClientEndpoint&) = delete;
  ClientEndpoint& operator=(const ClientEndpoint&) = delete;

  // A new supplicant on a fresh session; null when the session failed.
  SSupplicant* Connect() {
    qdpl_session client = nullptr;
    qdpl_session accepted = nullptr;
    if (qdpl_session_client_new(&client, name_.c_str(), 0, 5000, 0) != QDPL_RC_OK) return nullptr;
    clients_.push_back(client);
    if (qdpl_session_server_new(&accepted, server_) != QDPL_RC_OK) return nullptr;
    return new SSupplicant(accepted);
  }
  // The client end of the last Connect (null before one).
  qdpl_session LastClient() const { return clients_.empty() ? nullptr : clients_.back(); }

 private:
  std::string name_;
  qdpl_server server_ = nullptr;
  std::vector<qdpl_session> clients_;
};

// Every level but the function entry and exit lines.
constexpr TraceLevel kAllButBlock = static_cast<TraceLevel>(0xFFFFu & ~0x20u);
