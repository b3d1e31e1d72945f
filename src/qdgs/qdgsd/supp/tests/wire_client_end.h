// The client end of the wire tests: the real client library (its gvk calls
// and its notification decoder) over a fake channel.  Every block the
// library writes is kept; a notification block handed to Dispatch is what
// the library reads next.  Records of the library are made directly, so
// that each call finds the group state it needs (joined, a vote due, a
// subscription confirmed).
//
// Kept apart from the daemon's headers: the library's inner names are its
// own.  The test's main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gvk.h"

namespace wireclient {

// An initialised library of version 2 with a fake channel and recording
// callbacks, no groups.
void Start();
// Drops the groups and the channel's blocks.
void Stop();

// The blocks written since the last call, each its header and body.
std::vector<std::string> Written();

// A joined provider with protocol token (sequence, count) and identity;
// vote_due: a protocol is in its voting phase.  Returns its token.
int32_t Provider(uint32_t sequence, uint32_t count, int32_t provider_id, bool vote_due = false);
// A subscriber whose subscription the daemon confirmed.
int32_t Subscriber();
// Marks the subscription of token (made by gvk_subscribe) confirmed.
void Confirm(int32_t token);

// The set-up request's block as gvk_setup writes it.
std::string InitBlock(uint32_t pid, const gvk_responsiveness_t& resp, const char* script,
                      int32_t version, const char* directory);

// Hands one notification block to the decoder: its return code.
int32_t Dispatch(const std::string& block);
// What the callbacks saw since Start, one line each.
std::vector<std::string>& Seen();
// The answer the liveness callback gives.
void SetResponsivenessAnswer(int32_t answer);

}  // namespace wireclient
