// wyrssm_trace.h: the trace and log records of the resource actions.
//
// wyrssm_trace formats like printf into one line of the node's resource
// trace (wyrs_trace, "<log dir>/wyrs_trace.log") under the calling
// function's name; wide texts are passed with %S (wchar_t*) and converted.
// wyrssm_log writes one record of the product log (qdlg_log_write) with the
// message id (0x01780001 ... 0x03780008, 0x007B0001).  Both never fail the
// caller and may be called from any thread.
#pragma once

#define wyrssm_trace(...) wyrssm_trace_at(__func__, __VA_ARGS__)

void wyrssm_trace_at(const char* where, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void wyrssm_log(unsigned long id, const char* format, ...) __attribute__((format(printf, 2, 3)));
