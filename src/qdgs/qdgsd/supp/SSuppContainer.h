// SSuppContainer: owns the body of a client request that travels on with a
// join, subscription or protocol (the request's own buffer, not a copy), so
// that a later delayed-error notice can echo the request.
//
// Whoever holds the container deletes it; its destructor frees the buffer
// (allocated with new[]).  Main thread of the daemon only.  Nothing fails.
#pragma once

#include <cstdint>

#include "SuppCounts.h"
#include "TraceStream.h"

class SSuppContainer : public SuppCounted<SSuppContainer> {
 public:
  // Takes ownership of buffer (length bytes, new[]-allocated; may be null
  // when length is 0).
  SSuppContainer(uint32_t length, char* buffer);
  virtual ~SSuppContainer();
  SSuppContainer(const SSuppContainer&) = delete;
  SSuppContainer& operator=(const SSuppContainer&) = delete;

  uint32_t Length() const { return length_; }
  const char* Buffer() const { return buffer_; }

  // "Supp container[len:" length "/addr:" buffer address "]".
  virtual TraceStream& WriteData(TraceStream& ts) const;

 private:
  uint32_t length_;
  char* buffer_;
};

TraceStream& operator<<(TraceStream& ts, const SSuppContainer& container);
