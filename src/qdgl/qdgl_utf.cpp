// UTF-16 <-> UTF-8 conversion of counted strings.
#include "qdgl_utf.h"

#include <new>
#include <vector>

// Converts zero-terminated UTF-16 to counted UTF-8 and back. Both directions collect their output
// in a vector, where push turns a failed allocation into the library's own exception, and
// to_string then copies the result with its length. Towards UTF-8 no input is rejected; on the way
// back a truncated sequence throws and a value outside its range becomes U+FFFD.
QDGL_NAMESPACE_BEGIN

namespace {

template <class T>
void push(std::vector<T>& v, T x) {
  try {
    v.push_back(x);
  } catch (const std::bad_alloc&) {
    throw exc_not_enough_memory_t(__FILE__, __LINE__, "not enough memory");
  }
}

template <class T>
qdgl_ntarray_of<T, 0> to_string(const std::vector<T>& v) {
  return qdgl_ntarray_of<T, 0>(v.data(), static_cast<unsigned>(v.size()));
}

}  // namespace

const qdgl_ntarray_of<char, 0> qdgl_uni_to_qdgl_str(const unsigned short* s) {
  std::vector<char> out;
  if (!s) return qdgl_ntarray_of<char, 0>();
  for (const unsigned short* p = s; *p; ++p) {
    uint32_t c = *p;
    // Reading p[1] stays in bounds because *p is not the terminator. A surrogate without its
    // partner fails this test and is written below as three bytes of its own value.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives 0x3D * 0x400 + 0x200 + 0x10000 = 0x1F600, written as F0 9F 98 80.
      c = (c - 0xD800) * 0x400 + (p[1] - 0xDC00) + 0x10000;
      ++p;
    }
    if (c < 0x80) {
      push(out, static_cast<char>(c));
    } else if (c < 0x800) {
      push(out, static_cast<char>(0xC0 | (c >> 6)));
      push(out, static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      push(out, static_cast<char>(0xE0 | (c >> 12)));
      push(out, static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      push(out, static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      push(out, static_cast<char>(0xF0 | (c >> 18)));
      push(out, static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      push(out, static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      push(out, static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return to_string(out);
}

const qdgl_ntarray_of<unsigned short, 0> qdgl_str_to_qdgl_uni(qdgl_ntarray_of<char, 0> s) {
  // Offsets that remove the lead and continuation marks, and the smallest
  // value that needs each length (anything below is an overlong form).
  static const uint32_t kOffset[6] = {0, 0x3080u, 0xE2080u, 0x3C82080u, 0xFA082080u, 0x82082080u};
  static const uint32_t kMinimum[6] = {0, 0x80u, 0x800u, 0x10000u, 0x200000u, 0x4000000u};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(static_cast<const char*>(s));
  const unsigned char* end = p + s.length();
  std::vector<unsigned short> out;
  while (p < end) {
    const unsigned lead = *p;
    const unsigned n = lead < 0xC0   ? 0
                       : lead < 0xE0 ? 1
                       : lead < 0xF0 ? 2
                       : lead < 0xF8 ? 3
                       : lead < 0xFC ? 4
                                     : 5;
    // n counts the bytes after the lead, so p[n] is the last one read and must lie before end.
    if (p + n >= end)
      throw exc_unexpected_end_of_input_t(__FILE__, __LINE__, "exc_unexpected_end_of_input");
    uint32_t v = 0;
    for (unsigned i = 0; i <= n; ++i) {
      // The marks are summed with the payload and removed in one subtraction afterwards: E2 82 AC
      // sums to 0xE412C, and less 0xE2080 that is 0x20AC.
      v += p[i];
      if (i < n) v <<= 6;
    }
    v -= kOffset[n];
    p += n + 1;
    if (v < kMinimum[n] || v > 0x10FFFF) {
      // The template argument is spelled out because the literal is an int and deduction would
      // conflict with the vector's type.
      push<unsigned short>(out, 0xFFFD);
    } else if (v <= 0xFFFF) {
      push(out, static_cast<unsigned short>(v));
    } else {
      push(out, static_cast<unsigned short>(0xD800 + ((v - 0x10000) >> 10)));
      push(out, static_cast<unsigned short>(0xDC00 + ((v - 0x10000) & 0x3FF)));
    }
  }
  return to_string(out);
}

QDGL_NAMESPACE_END
