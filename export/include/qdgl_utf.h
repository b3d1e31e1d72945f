// qdgl_utf.h: conversion between UTF-16 text and its UTF-8 form.
//
// The conversions follow the published UTF-8 and UTF-16 definitions and do
// not validate their input: a surrogate without its partner is encoded as
// it stands, and the bytes after a UTF-8 lead byte are taken whatever they
// hold.  One exception: a UTF-8 sequence that encodes a value in more bytes
// than it needs (an overlong form, such as C0 80 for U+0000) gives U+FFFD,
// so that a hidden 0 or ASCII character never comes out of a name.  Values
// above U+10FFFF give U+FFFD too.
//
// Failures: a multi-byte sequence that the text ends inside throws
// exc_unexpected_end_of_input_t ("exc_unexpected_end_of_input"); allocation
// failure throws exc_not_enough_memory_t.  Both are linear in the length.
//
// Thread-safe (no shared state).
#pragma once

#include "qdgl_build.h"
#include "qdgl_exc.h"
#include "qdgl_ntarray.h"

QDGL_NAMESPACE_BEGIN

// UTF-8 form of the NUL-terminated UTF-16 text s; null gives the empty text.
const qdgl_ntarray_of<char, 0> qdgl_uni_to_qdgl_str(const unsigned short* s);

// UTF-16 form of the UTF-8 text s (its length() bytes).
const qdgl_ntarray_of<unsigned short, 0> qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0> s);

QDGL_NAMESPACE_END
