// wyqd_ha_challenge.h: proof of the cluster key by a peer that is not on
// this machine (another host or network namespace), before its first
// command.
//
// Who is asked: the server asks every peer whose owner the kernel does not
// vouch for (qdwin::socket_peer_owner: unknown; another host or namespace,
// a client whose socket closed before it was looked at); a local peer is
// judged by its socket's owner instead (root or the daemon's user) and is
// never asked.  The client answers when the server's socket has no record
// on its machine (qdwin::socket_peer_on_machine).
//
// Wire, raw bytes ahead of the text RPC of the connection:
//   server -> client   32 random bytes (the challenge)
//   client -> server   HMAC-SHA-256 under the cluster key (qdkey) of
//                      "WYQD-CONNECT" followed by the challenge, 32 bytes
// A wrong or late answer (the wait given) closes that connection; so does
// a server without a cluster key.  The key is read from the node's key
// file at each challenge and never traced.
//
// Threads: any thread; each call uses its own socket.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qdgl_socket.h"

inline constexpr size_t WYQD_CHALLENGE_SIZE = 32;

// Server end: whether the peer of s must prove the key (owner unknown).
bool wyqd_peer_needs_challenge(qdgl_socket& s);
// Server end: sends a challenge and checks the answer within wait_seconds;
// false (traced) when the peer failed or this node has no key.
bool wyqd_challenge_peer(qdgl_socket& s, int wait_seconds);
// Client end: when the server is not on this machine, reads its challenge
// and answers it (at most wait_seconds for the challenge); throws
// exc_invalid_protocol_t when there is no key or no challenge came.
void wyqd_answer_challenge(qdgl_socket& s, int wait_seconds);
// The answer to challenge under key (both 32 bytes); false when the
// library fails.
bool wyqd_challenge_answer(const uint8_t key[32], const uint8_t challenge[WYQD_CHALLENGE_SIZE],
                           uint8_t out[WYQD_CHALLENGE_SIZE]);
