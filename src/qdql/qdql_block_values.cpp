// Values with their kind objects in a table's row blocks.
#include "qdql_block_values.h"

#include <cstddef>
#include <new>
#include <typeinfo>

#include "qdgl_value_kinds.h"

namespace qdql_block_values {
namespace {

// Shared by the cells that hold them: released by nobody, the blocks own
// the storage (and destroy the texts).
class block_int final : public value_int_t {
 public:
  using value_int_t::value_int_t;
  void release() override {}
};

class block_str final : public value_str_t {
 public:
  using value_str_t::value_str_t;
  void release() override {}
};

static_assert(sizeof(block_int) <= kind_size && sizeof(block_str) <= kind_size);
static_assert(alignof(block_int) <= alignof(std::max_align_t) &&
              alignof(block_str) <= alignof(std::max_align_t));

}  // namespace

qdgl_value make_int(void* p, int i) noexcept {
  return qdgl_value_builder::make(::new (p) block_int(i));
}

qdgl_value make_str(void* p, const qdql_name& s) noexcept {
  return qdgl_value_builder::make(::new (p) block_str(s));
}

qdgl_value share(const qdgl_value& v) noexcept {
  return qdgl_value_builder::make(qdgl_value_builder::kind(v));
}

qdgl_value_base* kind_of(const qdgl_value& v) noexcept { return qdgl_value_builder::kind(v); }

void destroy(qdgl_value_base* kind) noexcept { static_cast<block_str*>(kind)->~block_str(); }

bool is_block_value(const qdgl_value& v) noexcept {
  const qdgl_value_base& kind = *qdgl_value_builder::kind(v);
  const std::type_info& t = typeid(kind);
  return t == typeid(block_int) || t == typeid(block_str);
}

}  // namespace qdql_block_values
