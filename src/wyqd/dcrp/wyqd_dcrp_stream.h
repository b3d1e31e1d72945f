// wyqd_dcrp_stream.h: the registry replication stream -- a registry
// subtree as a text of records, written on one node and read back into
// another node's registry.  Two pairs share the one format: the NT pair
// (keys below HKEY_LOCAL_MACHINE, the node registry; the join sends
// "Cluster" with it) and the cluster pair (keys below the cluster root, the
// bound Microsoft cluster API).
//
// Records (general-library values in text form, each record ended by CR LF):
//
//   tag  name                      fields after the tag
//   0    WYQD_DCRP_ROOT            UNI path of the tree's top key
//   1    WYQD_DCRP_SUBKEY          UNI name of one subkey
//   2    WYQD_DCRP_VALUE           UNI value name, then the data by type:
//                                    REG_SZ / REG_EXPAND_SZ  UNI text
//                                    REG_BINARY              BIN bytes
//                                    REG_DWORD               INT (signed)
//                                    REG_MULTI_SZ            array of UNI
//   3    WYQD_DCRP_NO_MORE_SUBKEY  -- the subkey of the matching 1 ends
//   4    WYQD_DCRP_END             -- the tree of the matching 0 ends
//   5    WYQD_DCRP_TYPED_VALUE     UNI name, INT type (1 or 2), UNI text
//
// A reader types a tag-2 text by its "%": REG_EXPAND_SZ with one, REG_SZ
// without.  A string whose type that test would not give back (REG_SZ
// holding "%", REG_EXPAND_SZ without one) is written as tag 5, so every
// value comes back with its type and bytes.  A tree: its root, the top
// key's values, then per subkey 1, its values and subkeys, 3; last 4.
// A stream is trees one after another, up to the end of the input, an RPC
// text's NUL or a null value where a root would begin.
//
// Writers: value and subkey names of at most 99 characters (a longer one
// stops the walk with 234); value data of any size; types other than 1 to
// 4 and 7 throw exc_not_implemented_t ("exc_not_implemented").  A writer
// stopping on an error still writes the 3 records of the levels it leaves
// and the 4, and returns the error.
//
// Readers (all-or-error per tree): the first failing create, set or close
// fails its tree with that code and nothing more of it is applied; a tree
// whose input ends before its 4 fails with 0x20660000; a subkey name that
// is empty or holds a backslash fails it with 0x20000000.  A stream stops
// at its first failing tree.  Thrown: exc_assertion_failed_t for a first
// record that is not a root ("assertion failed: value.as_int() ==
// WYQD_DCRP_ROOT") and a 4 below the top ("assertion failed: depth ==
// 0"); exc_out_of_range_t for a 3 at the top; exc_should_not_execute_t
// ("exc_should_not_execute") for another tag inside a tree;
// exc_invalid_cast_t for a field of the wrong kind.  Keys held open when an
// exception leaves are closed first.
//
// The NT writer counts the subkeys it holds open and throws "assertion
// failed: reg_open_close == 0" when a level leaves one open (a failed
// close).
//
// Threads: any; no state is kept between calls.
#pragma once

#include <stdint.h>

#include <string>

#include "qdgl_input.h"
#include "qdgl_output.h"

enum : int {
  WYQD_DCRP_ROOT = 0,
  WYQD_DCRP_SUBKEY = 1,
  WYQD_DCRP_VALUE = 2,
  WYQD_DCRP_NO_MORE_SUBKEY = 3,
  WYQD_DCRP_END = 4,
  WYQD_DCRP_TYPED_VALUE = 5,
};

// The NT pair.  path is below HKEY_LOCAL_MACHINE; a tree read is created at
// prefix followed directly by its root path (a non-empty prefix ends in a
// backslash).
uint32_t wyqd_dcrp_stream_out_ntreg(const wchar_t* path, qdgl_output& out);
// The same, giving the number of value and subkey records written (the
// size of the tree, for the reader's time).
uint32_t wyqd_dcrp_stream_out_ntreg(const wchar_t* path, qdgl_output& out, uint64_t* records);
uint32_t wyqd_dcrp_stream_in_ntreg(const wchar_t* prefix, qdgl_input& in);
// The same taking only trees whose root root_ok accepts; another root
// fails the stream with 0x20000000 before anything of its tree is written.
uint32_t wyqd_dcrp_stream_in_ntreg(const wchar_t* prefix, qdgl_input& in,
                                   bool (*root_ok)(const std::wstring& root));
// The rest of one tree (after its root record) into path.
uint32_t wyqd_dcrp_clone_sub_tree_ntreg(const wchar_t* path, qdgl_input& in);

// The cluster pair: paths relative to the cluster root.
uint32_t wyqd_dcrp_stream_out(const wchar_t* path, qdgl_output& out);
uint32_t wyqd_dcrp_stream_in(const wchar_t* prefix, qdgl_input& in);
uint32_t wyqd_dcrp_clone_sub_tree(const wchar_t* path, qdgl_input& in);
