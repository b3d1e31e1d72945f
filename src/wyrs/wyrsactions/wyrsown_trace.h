// The ownership actions' trace: printf-style lines into the node's resource
// trace (wyrstr.h), located by the function that writes them.  %S prints a
// wide text.  Any thread.
#pragma once

#define WYRSOWN_TRACE(...) wyrsown_trace(__func__, __VA_ARGS__)

void wyrsown_trace(const char* where, const char* format, ...) __attribute__((format(printf, 2, 3)));
