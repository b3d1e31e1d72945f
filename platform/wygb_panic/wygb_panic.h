/* wygb_panic: the panic stop that resource services ask for when their
 * panic setting is on.
 *
 * Stand-in for the outside panic library: wygb_panic logs "wygb_panic
 * called by process <pid>" through qdlg (id 0x03780001) and returns; the
 * caller goes on.  Any thread.
 */
#ifndef WYGB_PANIC_H
#define WYGB_PANIC_H

#ifdef __cplusplus
extern "C" {
#endif

void wygb_panic(void);

#ifdef __cplusplus
}
#endif

#endif /* WYGB_PANIC_H */
