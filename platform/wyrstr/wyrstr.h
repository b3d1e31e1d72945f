/* wyrstr: the resource services' trace.
 *
 * wyrs_trace appends one line "<time> <location>: <text>" to the node's
 * "<log dir>/wyrs_trace.log" (qdwin/node.h), mode 0600, creating it when
 * missing.  The time is local, "YYYY-MM-DD hh:mm:ss.mmm"; trailing line ends
 * of the text are folded into the line's own end, and a line is cut at 4096
 * bytes.  Any thread and any process of the node may call it; one entry is
 * one write(2) in append mode, so entries never interleave.  The process
 * keeps the file open; it opens it again for another QD_INSTANCE_DIR, and
 * within a second when the file was removed.  A link in place of the file is
 * not followed (the entry is dropped).  Failures are silent:
 * tracing never stops the caller.
 */
#ifndef WYRSTR_H
#define WYRSTR_H

#ifdef __cplusplus
extern "C" {
#endif

void wyrs_trace(const char* location, const char* text);

/* Path of the node's resource trace file (a static buffer of the process). */
const char* wyrs_trace_path(void);

#ifdef __cplusplus
}
#endif

#endif /* WYRSTR_H */
