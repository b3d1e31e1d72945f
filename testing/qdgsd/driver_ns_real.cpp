// The name-server double's entry points for the driver built with the
// daemon's real name server (qdgsd_nsdriver): there is no double, so the
// real name server's calls stay those of the daemon and these do nothing.
#include "driver_ns_double.h"

void DriverNsInstall() {}
bool DriverNsStart() { return false; }
bool DriverNsDomain() { return false; }
std::string DriverNsCalls() { return "no name-server double in this build"; }
