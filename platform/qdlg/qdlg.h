/* qdlg: the product's log writer.
 *
 * qdlg_log_write appends one line per entry to the node's product log,
 * "<log dir>/qdlg.log" (see qdwin/node.h): the local time, the message id in
 * hexadecimal and the formatted text, with trailing line ends of the text
 * folded into the one line end of the entry.  It may be called before any
 * initialisation, from any thread and any process of the node; entries of
 * concurrent writers never interleave.  Failures are silent: logging never
 * stops the caller.
 */
#ifndef QDLG_H
#define QDLG_H

#ifdef __cplusplus
extern "C" {
#endif

void qdlg_log_write(unsigned long id, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

/* Path of the node's product log (a static buffer of the process). */
const char* qdlg_log_path(void);

#ifdef __cplusplus
}
#endif

#endif /* QDLG_H */
