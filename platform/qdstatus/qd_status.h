/* qd_status.h: the status codes that more than one module returns or tests.
 *
 * A status code is the 32-bit result of a procedural interface: 0 is
 * success; a failure has bit 0x20000000 set and its second byte names the
 * family that issues it:
 *   0x2000nnnn  general codes, shared by every layer (named by the platform
 *               layer, which defined them first)
 *   0x2002nnnn  the platform layer qdpl
 *   0x2003nnnn  the general library's exceptions, each named after its class
 *               (QDGL_RC_OUT_OF_RANGE is exc_out_of_range_t's code); the
 *               configuration database returns them too
 *   0x20040000  the end of a row or column walk of the database
 * Codes of one module only stay in that module's header.
 *
 * Plain macros, so that C and C++ sources, and both builds of the general
 * library, share them.  The qdpl codes are unsigned long (qdpl_rc), the
 * others unsigned int.  Any thread; nothing to call.
 */
#ifndef QD_STATUS_H
#define QD_STATUS_H

/* General. */
#define QDPL_RC_OK 0x00000000UL
#define QDPL_RC_INVALID_PARAMETER 0x20000000UL
#define QDPL_RC_NO_MEMORY 0x20000001UL
#define QDPL_RC_TIMEOUT 0x20000002UL
/* An exception of no known kind was caught. */
#define QDGL_RC_GENERAL_FAILURE 0x20000004u

/* The platform layer. */
#define QDPL_RC_FAILED 0x20020000UL    /* an operating-system call failed */
#define QDPL_RC_NOT_FOUND 0x20020001UL /* a named object does not exist */
#define QDPL_RC_EXISTS 0x20020002UL    /* a named object exists already */
#define QDPL_RC_NO_RESOURCES 0x20020003UL
#define QDPL_RC_CLOSED 0x2002000DUL   /* the peer closed the session */
#define QDPL_RC_BAD_SIZE 0x20020005UL /* size does not match the object */

/* The general library's exceptions (three are thrown by the core build
 * only: server died, reopen, communication failure). */
#define QDGL_RC_ASSERTION_FAILED 0x20030000u
#define QDGL_RC_PRECONDITION_FAILED 0x20030001u
#define QDGL_RC_POSTCONDITION_FAILED 0x20030002u
#define QDGL_RC_INVARIANT_FAILED 0x20030003u
#define QDGL_RC_SHOULD_NOT_EXECUTE 0x20030004u
#define QDGL_RC_NOT_IMPLEMENTED 0x20030005u
#define QDGL_RC_OUT_OF_RANGE 0x20030006u
#define QDGL_RC_RANGE_UNDERFLOW 0x20030007u
#define QDGL_RC_RANGE_OVERFLOW 0x20030008u
#define QDGL_RC_INVALID_PARAMETER_TYPE 0x20030009u
#define QDGL_RC_DOMAIN_UNDERFLOW 0x2003000Au
#define QDGL_RC_UNEXPECTED_END_OF_INPUT 0x2003000Bu
#define QDGL_RC_DOMAIN_OVERFLOW 0x2003000Cu
#define QDGL_RC_INVALID_HANDLE 0x2003000Du
#define QDGL_RC_INVALID_ADDRESS 0x2003000Eu
#define QDGL_RC_INVALID_NAME 0x2003000Fu
#define QDGL_RC_INVALID_TOKEN 0x20030010u
#define QDGL_RC_INVALID_GRAMMAR 0x20030011u
#define QDGL_RC_INVALID_STATE 0x20030012u
#define QDGL_RC_STATE_UNDERFLOW 0x20030013u
#define QDGL_RC_STATE_OVERFLOW 0x20030014u
#define QDGL_RC_INVALID_CAST 0x20030015u
#define QDGL_RC_INVALID_OPERATION 0x20030016u
#define QDGL_RC_INVALID_PROTOCOL 0x20030017u
#define QDGL_RC_HARDWARE_ERROR 0x20030018u
#define QDGL_RC_SERVER_DIED 0x20030019u
#define QDGL_RC_REOPEN 0x2003001Au
#define QDGL_RC_NOT_ENOUGH_DISK 0x2003001Bu
#define QDGL_RC_NOT_ENOUGH_HANDLES 0x2003001Cu
#define QDGL_RC_INTERRUPT 0x2003001Du
#define QDGL_RC_OBJECT_BUSY 0x2003001Eu
#define QDGL_RC_WOULD_DEADLOCK 0x2003001Fu
#define QDGL_RC_OWNER_DIED 0x20030020u
#define QDGL_RC_ALREADY_EXISTS 0x20030021u
#define QDGL_RC_DOES_NOT_EXIST 0x20030022u
#define QDGL_RC_END_OF_INPUT 0x20030023u
#define QDGL_RC_PERMISSION_DENIED 0x20030024u
#define QDGL_RC_UNEXPECTED 0x20030025u /* a failure that is no exception */
#define QDGL_RC_COMM_FAILURE 0x20030027u

/* The configuration database: no more rows or cells (not a failure). */
#define QDQL_NO_MORE 0x20040000u

#endif /* QD_STATUS_H */
