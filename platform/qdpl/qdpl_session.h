/* qdpl sessions, messages, shared memory and console events.
 *
 * Local sessions connect a client to a named server of the node.  A session
 * carries whole messages both ways: one qdpl_write_block is received whole by
 * one qdpl_read_block on the other side, in order, without loss.  A server
 * accepts any number of sessions.  On a session at most one thread reads and
 * at most one thread writes at a time (one of each may run concurrently).
 *
 * Shared memory maps named segments of the node; console events hand
 * interrupt (SIGINT, kind 1) and termination (SIGTERM, kind 2) requests to a
 * handler on a thread of the platform layer.
 *
 * Results are qdpl_rc codes of qdpl.h: 0 success, QDPL_RC_TIMEOUT when a
 * timed read found nothing in time, QDPL_RC_CLOSED when the peer closed the
 * session, QDPL_RC_INVALID_PARAMETER for a bad argument (nothing is changed
 * then), another code on failure.  A handle must not be deleted while
 * another thread still uses it.
 */
#ifndef QDPL_SESSION_H
#define QDPL_SESSION_H

#include "qdpl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest message a session carries, in bytes. */
#define QDPL_MSG_MAX (16 * 1024 * 1024)

typedef struct qdpl_server_s* qdpl_server;
typedef struct qdpl_session_struct* qdpl_session;
typedef struct qdpl_outmsg_s* qdpl_outmsg;
typedef struct qdpl_inmsg_s* qdpl_inmsg;

/* Opens the listening server of that name on this node.  The name is a
 * plain word (no '/', at most 200 characters).  The seven numbers are
 * accepted as the callers pass them and do not change the behaviour.
 * QDPL_RC_EXISTS when a live server of that name exists; the endpoint of a
 * server whose process died is taken over. */
qdpl_rc qdpl_server_new(qdpl_server* server, const char* name, int n1, int n2, int n3, int n4,
                        int n5, int n6, int n7);
/* Stops listening and frees the server; sessions already accepted go on. */
qdpl_rc qdpl_server_delete(qdpl_server server);

/* Blocks until a client connects to the server and gives its session.
 * QDPL_RC_CLOSED once the server has been shut down. */
qdpl_rc qdpl_session_server_new(qdpl_session* session, qdpl_server server);

/* Stops the server from accepting: a thread blocked in
 * qdpl_session_server_new on it returns QDPL_RC_CLOSED, and so does every
 * later call.  The server stays allocated: join the accepting thread, then
 * delete it.  Any thread; a second call does nothing more. */
qdpl_rc qdpl_server_shutdown(qdpl_server server);

/* Connects to the named server of this node; QDPL_RC_NOT_FOUND when no
 * server listens there.  The three numbers are accepted as the callers pass
 * them and do not change the behaviour. */
qdpl_rc qdpl_session_client_new(qdpl_session* session, const char* name, int n1, int n2, int n3);

/* Closes the session (the peer's reads then give QDPL_RC_CLOSED) and frees
 * it.  Messages read from it stay valid until deleted. */
qdpl_rc qdpl_session_delete(qdpl_session session);

/* Shuts both directions of the session down without freeing it: a thread
 * blocked in a read of it returns QDPL_RC_CLOSED, later writes fail with
 * QDPL_RC_CLOSED, and the peer sees the session closed.  Join the threads
 * that use it, then delete it.  Any thread; a second call does nothing
 * more. */
qdpl_rc qdpl_session_shutdown(qdpl_session session);

/* On a session accepted by a server: the client process's id, user and
 * group as the kernel reported them at connection time.  Any pointer may be
 * null.  QDPL_RC_NOT_FOUND on a client-side session. */
qdpl_rc qdpl_session_peer(qdpl_session session, int* pid, unsigned* uid, unsigned* gid);

/* An out-message of size bytes (0 to QDPL_MSG_MAX) for the session; *data
 * receives its writable area.  Its length is size until set otherwise. */
qdpl_rc qdpl_outmsg_new(qdpl_outmsg* msg, qdpl_session session, int size, void** data);
/* Sends only the first length bytes (0 to the size given at creation). */
qdpl_rc qdpl_outmsg_set_length(qdpl_outmsg msg, int length);
/* Sends the message as one block; blocks until it is handed over whole.
 * QDPL_RC_CLOSED when the peer has closed the session.  The message may be
 * written again or deleted afterwards. */
qdpl_rc qdpl_write_block(qdpl_outmsg msg);
/* Sends the message from byte *offset of its block on (0 on its first
 * call), waiting at most ms milliseconds for room in the session (0 does not
 * wait, a negative limit waits without end): 0 once the message is handed
 * over whole, QDPL_RC_TIMEOUT when the session could not take the rest in
 * time.  *offset tells how far it got; call again with it to go on (nothing
 * else may be written on the session in between).  QDPL_RC_CLOSED when the
 * peer has closed the session. */
qdpl_rc qdpl_write_partial(qdpl_outmsg msg, int* offset, int ms);
qdpl_rc qdpl_outmsg_delete(qdpl_outmsg msg);

/* Blocks until the next whole message of the session has arrived.  *msg is
 * the in-message handle, *data its bytes, *length and *block_length (either
 * may be null) their number.  QDPL_RC_CLOSED when the peer closed the session
 * (*msg is then null); QDPL_RC_FAILED when the peer sent something that is
 * not a message (the session is then unusable). */
qdpl_rc qdpl_read_block(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                        int* block_length);
/* The same, waiting at most ms milliseconds for a message to begin (0 does
 * not wait, a negative limit waits without end); QDPL_RC_TIMEOUT when none
 * began in time.  A message that has begun is always read whole. */
qdpl_rc qdpl_read_timed_block(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                              int* block_length, int ms);
/* The same as qdpl_read_block, waiting without end for a message to begin
 * but at most complete_ms milliseconds (0 or more) from its first bytes for
 * the rest of it: QDPL_RC_TIMEOUT when it did not come whole in time (the
 * session is then unusable, as after QDPL_RC_FAILED). */
qdpl_rc qdpl_read_bounded_block(qdpl_inmsg* msg, qdpl_session session, void** data, int* length,
                                int* block_length, int complete_ms);
/* Frees a message that was read; its data pointer becomes invalid. */
qdpl_rc qdpl_inmsg_delete(qdpl_inmsg msg);

/* Shared memory.  attach 0 creates the named segment of size bytes (zero
 * filled), or opens it when it exists; attach 1 opens an existing one only
 * (QDPL_RC_NOT_FOUND when there is none).  QDPL_RC_BAD_SIZE when the segment
 * is smaller than size; QDPL_RC_NO_MEMORY when it cannot be mapped for lack
 * of memory; QDPL_RC_INVALID_PARAMETER for a null pointer, an empty name, a
 * size below 1 or another attach value.  The segment vanishes with its last
 * holder. */
typedef struct qdpl_mem_s* qdpl_mem;
qdpl_rc qdpl_mem_shared_new(qdpl_mem* mem, void** location, const char* name, int attach, int size);
/* Unmaps the segment and closes the handle; mode 2 or 3. */
qdpl_rc qdpl_mem_shared_delete(qdpl_mem mem, int mode);

/* Console events.  kind 1 (QDPL_EXCEPTION_CTRLC): SIGINT; kind 2
 * (QDPL_EXCEPTION_CTRLBREAK): SIGTERM.  The handler runs on one dedicated
 * thread of the platform layer, once per event, with the kind; enabling a
 * kind again replaces its handler.  Disabling gives the signal its default
 * action back (the process ends); QDPL_RC_NOT_FOUND when no handler was
 * enabled.  A child made by fork starts with no handlers. */
#define QDPL_EXCEPTION_CTRLC 1
#define QDPL_EXCEPTION_CTRLBREAK 2
typedef void (*qdpl_exception_handler)(int kind);
qdpl_rc qdpl_exception_enable(int kind, qdpl_exception_handler handler);
qdpl_rc qdpl_exception_disable(int kind);

#ifdef __cplusplus
}
#endif

#endif /* QDPL_SESSION_H */
