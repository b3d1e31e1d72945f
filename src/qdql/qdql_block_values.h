// qdql_block_values.h: values whose kind objects live in a table's row
// blocks instead of a heap allocation each (library-internal).
//
// The file reader makes the integer and char string cells of a table
// section this way: the kind objects of a section's rows come from the
// same blocks as the rows (qdql_table_imp::row_blocks), and the cells of a
// section that hold the same integer or the same recent text share one
// kind object (kind objects never change), so reading a section allocates
// per block, not per cell, and destroying it frees blocks.  Such a value
// reads, compares and writes like any other of its kind; a copy of it
// (qdgl_value's copy constructor, clone) is an ordinary heap value.
// Releasing it (the cell destroyed or given another value) does nothing:
// the blocks destroy the kind objects that hold a text when they free
// their storage.
//
// Contract for the callers (the cells of qdql_data.h): a block value stays
// in a cell of a row stored in those blocks, so that it never outlives
// them.  Nothing may move it out of its cell by swap into a value that can
// outlive the blocks; where a cell's old value is kept elsewhere (the
// statement journal), a copy is kept instead (is_block_value tells).
//
// Threads: as the cells: under the database's lock, or read-only by a view
// that holds the blocks (the last holder, on any thread, destroys them).
#pragma once

#include <stddef.h>

#include "qdgl_value.h"
#include "qdql_data.h"

namespace qdql_block_values {

// The storage one block value takes (a multiple of the blocks' alignment
// is not needed: the blocks align each piece they hand out).
inline constexpr size_t kind_size = 16;

// A value of i, or of the text s (its counted text shared), whose kind
// object is made in the kind_size bytes at p.  Nothing is allocated and
// nothing throws.  The text's kind object must be given to destroy before
// the storage goes.
qdgl_value make_int(void* p, int i) noexcept;
qdgl_value make_str(void* p, const qdql_name& s) noexcept;
// Another value sharing v's kind object (v made by make_int or make_str).
qdgl_value share(const qdgl_value& v) noexcept;
// v's kind object, for destroy.
qdgl_value_base* kind_of(const qdgl_value& v) noexcept;
// Destroys a kind object that make_str made (its text let go of).
void destroy(qdgl_value_base* kind) noexcept;

// Whether v's kind object is one made by make_int or make_str.
bool is_block_value(const qdgl_value& v) noexcept;

}  // namespace qdql_block_values
