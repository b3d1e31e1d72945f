// wyqd_qdql.h: the configuration database calls the cluster service makes.
//
// The database's own header brings the core build of the general library
// with it in C++; the cluster service is built against the compatibility
// build, so it declares the few C entries it calls here (the same C
// signatures, opaque handles).
#pragma once

#include <stdint.h>

struct qdql_context;
struct qdql_relation;
struct qdql_cursor;

extern "C" {
uint32_t qdql_database_open(qdql_context** db, const char* name, int32_t action, int32_t scope);
uint32_t qdql_database_close(qdql_context* db);
uint32_t qdql_table_new(qdql_relation** table, qdql_context* db, const char* format, ...);
uint32_t qdql_table_delete(qdql_relation* table);
uint32_t qdql_table_size(qdql_relation* table, unsigned int* rows);
uint32_t qdql_row_iter_new(qdql_cursor** row, qdql_relation* table);
uint32_t qdql_row_iter_delete(qdql_cursor* row);
uint32_t qdql_row_iter_next(qdql_cursor* row, qdql_relation* table);
uint32_t qdql_row_iter_get_i32(qdql_cursor* row, const char* column, int* value);
uint32_t qdql_row_iter_contains(qdql_cursor* row, const char* column, int* contains);
uint32_t qdql_row_iter_get_bool(qdql_cursor* row, const char* column, int* value);
uint32_t qdql_row_iter_get_char(qdql_cursor* row, const char* column, const char** value);
uint32_t qdql_row_iter_get_unichar(qdql_cursor* row, const char* column,
                                   const unsigned short** value);
uint32_t qdcf_get_db_name(int scope, char** path);
uint32_t qdcf_get_name(int kind, const char* name, char** result);
void qdpl_free(void* p);
}

// Action and scope of qdql_database_open.
constexpr int32_t wyqd_qdql_existing = 18;
constexpr int32_t wyqd_qdql_computer_scope = 2;
constexpr int32_t wyqd_qdql_cluster_scope = 3;
