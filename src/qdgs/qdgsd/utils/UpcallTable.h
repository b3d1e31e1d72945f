// The failures of a table of calls that go up the daemon's layers (the
// broadcast service's upcalls into the meta-group layer, the meta-group
// layer's calls into the name server): the upper layer registers the table
// when the daemon installs its layers, and a use before that is a fault of
// the start-up, reported clearly, never a call through null.
//
// Main thread.  Both end the process with abort().
#pragma once

// "<layer>: <call> before <registrar>" to the trace and to standard error.
[[noreturn]] void UpcallTableMissing(const char* layer, const char* call, const char* registrar);
// "<layer>: the <table>'s <entry> entry is empty" to standard error.
[[noreturn]] void UpcallTableEntryEmpty(const char* layer, const char* table, const char* entry);
