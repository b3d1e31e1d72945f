// qdgl_build.h: the differences between the two builds of the general
// library, in one place.
//
// The general library is one source tree compiled twice:
//   - wygl, the compatibility build (QDGL_BUILD_COMPAT), for the components
//     of the MSCS-compatible layer: trace origin 0x06 through the wytr front
//     end, char elements compare as signed bytes;
//   - qdgl, the core build (QDGL_BUILD_CORE), for the core components: trace
//     origin 0x02 through the qdtr front end, char elements compare as
//     unsigned bytes, the core-only exceptions and helpers.
// Linking the CMake target wygl or qdgl defines the matching macro for the
// user, so a component sees exactly the build it links.
//
// Each build keeps its symbols in an inline namespace of its own, so one
// process may load both libraries (a compatibility component that also uses
// the configuration database, which links the core build) without the
// dynamic linker merging the two builds' functions.  Users name the classes
// unqualified as usual; they must include the headers rather than forward
// declare the library's classes themselves.
//
// Library sources write build-dependent code against the names below rather
// than testing the macros directly where a name will do: no function body
// tests the build's macro.  What one build has and the other lacks is
// declared for one build only; code that uses it is written with
// `if constexpr (qdgl_build_compat)` over a qdgl_compat_only member, or
// through qdgl_if_compat / qdgl_if_core (below).
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <type_traits>
#include <utility>

#if defined(QDGL_BUILD_COMPAT) && defined(QDGL_BUILD_CORE)
#error "define only one of QDGL_BUILD_COMPAT (wygl) and QDGL_BUILD_CORE (qdgl)"
#endif
#if !defined(QDGL_BUILD_COMPAT) && !defined(QDGL_BUILD_CORE)
#error "define QDGL_BUILD_COMPAT (link wygl) or QDGL_BUILD_CORE (link qdgl)"
#endif

#if defined(QDGL_BUILD_COMPAT)

#include "wytr.h"

#define QDGL_NAMESPACE_BEGIN inline namespace wygl_build {
#define QDGL_NAMESPACE_END }

// Hook origin of this build's trace records.
#define QDGL_TRC_ORIGIN 0x06000000u

QDGL_NAMESPACE_BEGIN
inline constexpr bool qdgl_build_compat = true;
inline constexpr bool qdgl_build_core = false;
// Type through which char elements are ordered.
using qdgl_char_order_t = signed char;

// The trace base of the library's traced classes (class id C, object T).
template <uint32_t C, class T>
using qdgl_trc_class = wytr_class<0x061E0000u, 2048u, C, T>;
QDGL_NAMESPACE_END

QDGL_NAMESPACE_BEGIN
// One record of this build's front end: no data, or a printf-formatted text
// (cut to 65535 characters).  Never fails.
inline void qdgl_trc_write(uint32_t hook, uint32_t id, uint32_t value) {
  wytr_write(hook, id, value);
}
inline void qdgl_trc_write(uint32_t hook, uint32_t id, uint32_t value, const char* format,
                           va_list args) {
  wytr_write(hook, id, value, format, args);
}
QDGL_NAMESPACE_END

#else  // QDGL_BUILD_CORE

#include "qdtr.h"

#define QDGL_NAMESPACE_BEGIN inline namespace qdgl_build {
#define QDGL_NAMESPACE_END }

#define QDGL_TRC_ORIGIN 0x02000000u

QDGL_NAMESPACE_BEGIN
inline constexpr bool qdgl_build_compat = false;
inline constexpr bool qdgl_build_core = true;
using qdgl_char_order_t = unsigned char;

template <uint32_t C, class T>
using qdgl_trc_class = qdtr_class<0x021E0000u, 2048u, C, T>;
QDGL_NAMESPACE_END

QDGL_NAMESPACE_BEGIN
inline void qdgl_trc_write(uint32_t hook, uint32_t id, uint32_t value) {
  qdtr_write(hook, id, value);
}
inline void qdgl_trc_write(uint32_t hook, uint32_t id, uint32_t value, const char* format,
                           va_list args) {
  qdtr_write(hook, id, value, format, args);
}
QDGL_NAMESPACE_END

#endif

QDGL_NAMESPACE_BEGIN

// Stands for a member of type T that this build does not keep: empty (give
// the member [[no_unique_address]]), reads as T{} and ignores what is
// assigned, so code that tests or sets the member is the same in both builds
// and compiles away here.
template <class T>
struct qdgl_build_absent {
  constexpr qdgl_build_absent() = default;
  constexpr qdgl_build_absent(const T&) {}
  constexpr operator T() const { return T{}; }
  constexpr qdgl_build_absent& operator=(const T&) { return *this; }
};
// A member that only the compatibility / only the core build keeps.
template <class T>
using qdgl_compat_only = std::conditional_t<qdgl_build_compat, T, qdgl_build_absent<T>>;
template <class T>
using qdgl_core_only = std::conditional_t<qdgl_build_core, T, qdgl_build_absent<T>>;

// Calls f(args...) in the compatibility / the core build only, on the
// calling thread; in the other build nothing is called.  f is a generic
// lambda that reaches what only its build has through its arguments
// (`[](auto& c) { c._lock.request(); }`), so the other build never compiles
// those uses.  Whatever f throws passes through.
template <class F, class... A>
inline void qdgl_if_compat(F&& f, A&&... args) {
  if constexpr (qdgl_build_compat) std::forward<F>(f)(std::forward<A>(args)...);
}
template <class F, class... A>
inline void qdgl_if_core(F&& f, A&&... args) {
  if constexpr (qdgl_build_core) std::forward<F>(f)(std::forward<A>(args)...);
}

// The capacity of a stream buffer, in the one constructor form that both
// builds' buffer mixins take: the core build's buffers are fixed at that
// many bytes, the compatibility build's grow and ignore it.
struct qdgl_buffer_capacity {
  unsigned bytes;
};

// The exit record of a traced function that returns no status code (both
// builds, this build's origin): hook origin | (event << 16), the id word, the
// object's address (0 in the three-argument form) and one 32-bit zero word
// of data.  Callers test trcevents first; never fails.
void qdgl_trc_exit(uint32_t id, uint32_t event, uint32_t mask);
void qdgl_trc_exit(uint32_t id, uint32_t event, uint32_t mask, const void* address);

// Exit object of a traced function that returns no status code.  Id is the
// function's id word, Event its exit event and Mask the entry bit of its
// group (33/0x1000 for group 3, 43/0x10000 for group 4).  The destructor
// writes the exit record when trcevents has the entry or the error bit
// (Mask | Mask * 2).  Give it `this` in member functions.
template <uint32_t Id, uint32_t Event, uint32_t Mask>
class qdgl_trc_scope {
 public:
  explicit qdgl_trc_scope(const void* object = nullptr) : object_(object) {}
  qdgl_trc_scope(const qdgl_trc_scope&) = delete;
  qdgl_trc_scope& operator=(const qdgl_trc_scope&) = delete;
  ~qdgl_trc_scope() {
    if (trcevents & (Mask | (Mask << 1))) qdgl_trc_exit(Id, Event, Mask, object_);
  }

 private:
  const void* object_;
};

QDGL_NAMESPACE_END
