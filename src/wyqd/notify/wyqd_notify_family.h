// wyqd_notify_family.h: family 0x05, the notification ports of cluster API
// clients, kept equal on every node through the group.
//
// Requests (after the header; every reply begins with the INT code):
//   code       client sends                     proposal after the header
//   0x1050000  UNI port ("" new), INT filter,   the same, then the client id
//   CREATE     INT key, INT cluster handle      (UNI uuid, INT connection)
//   0x1050001  UNI port, INT wait ms (-1 no     UNI port, INT name length,
//   GET        end), INT name buffer chars      the event's stream form
//   0x1050002  UNI port, INT filter, INT key,   the same
//   REGISTER   UNI object uuid, INT handle
//   0x1050003  UNI port                         the same
//   CLOSE
// Vote reply (and the client's reply, the group's outcome): INT code; when
// 0 the header, then for create UNI the port uuid, for get INT key, INT
// filter, INT name length, UNI name.  A failed get answers its code alone
// (234: and INT the length needed, the event still queued; 258 time ran
// out; 6 the port closed; 0x20000000 no such port or not the owner's).
//
// Serving a get (the client's worker thread): parse the port; take the
// port's turn (gets of one port take turns on this node from the wait to
// the group's outcome, so two never propose the same front event); with
// W > P x 1000 or W = -1 a GCNPingSender pings for the client every P s
// (P the client ping time-out); else one ping at once when the client is
// marked.  Peek the front event (waiting up to W in one-second slices; a
// client that closed its connection ends the wait without proposing, so its
// pings stop and its ports go at the next checks), then propose its removal.
//
// Voter (every node, group callback thread): create, register, close act
// on the manager; get removes the front event and answers 0x20000004 when
// its object differs from the serving node's (the node then stops).  The
// owner check runs in every phase with the header's client id, so every
// node refuses a foreign process alike (0x20000000).  Worker: create gives
// the port the group's chosen uuid (set_global_uuid_for_last_created_port);
// the others do nothing.  Unknown codes: 0x20650000 everywhere.
#pragma once

#include "qdgl_callback.h"
#include "wyqd_dispatch.h"

int wyqd_process_notify(wyqd_ha_rpc_server_request& request, const wyqd_ha_command& header);
int wyqd_process_notify_voter(qdgl_input& in, qdgl_output& out, const wyqd_ha_command& header);
int wyqd_process_notify_worker(qdgl_input& in, int command);

// The family's row of the table.
void wyqd_notify_family_install();

// Keeps a waiting client alive: one ping at once when its connection is
// marked, then one every P seconds from the process timer until destroyed.
class GCNPingSender {
 public:
  explicit GCNPingSender(const qdgl_client_id& client);
  ~GCNPingSender();
  GCNPingSender(const GCNPingSender&) = delete;
  GCNPingSender& operator=(const GCNPingSender&) = delete;
  void ping(const int& unused);
  // Sends one ping for the client through the group.
  static void send_ping(const wyqd_ha_command& header);

 private:
  wyqd_ha_command header_;
  long entry_ = 0;
};
