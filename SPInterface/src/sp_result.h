// The failure form every operation of the service-processor layer
// returns: the status code in *status, result 0.
#pragma once

namespace sp {

inline int fail(int* status, int code) {
  *status = code;
  return 0;
}

}  // namespace sp
