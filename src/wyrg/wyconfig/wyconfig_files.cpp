// wyconfig_files.cpp: the tools' configuration files and their error log.
#include "wyconfig_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "qdcf.h"
#include "qdpl.h"

namespace {

// Finds, reads and decodes the tools' two text files and appends reports to the log. Both readers
// take the same path: wyconfig_locate gives the file's path, read_all its bytes,
// wyconfig_from_utf8 the wide text, which is then cut into lines or words. Failures come back as
// Windows error numbers, 0 meaning success, and the readers log them before returning, so a caller
// only has to pass the code on.
constexpr uint32_t kInvalidData = 13;
constexpr uint32_t kFilenameExcedRange = 206;

// A Windows error for a failed open(2).
uint32_t open_error(int e) {
  // ENOENT gives 2 (file not found), ENOTDIR 3 (path not found), EACCES and EPERM 5 (access
  // denied). Whatever is not listed becomes 31, so a failed open does not come back as 0.
  switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENAMETOOLONG: return kFilenameExcedRange;
    default: return 31;
  }
}

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// The whole file (bounded: a configuration file is small).
uint32_t read_all(const std::string& path, std::string* bytes) {
  // The limit is 1048576 bytes, tested after each append: a file of exactly that size passes, one
  // byte more gives 13.
  constexpr size_t kMaxFile = 1 << 20;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return open_error(errno);
  bytes->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is tried again; this test must stay ahead of the general n <
    // 0 branch.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 30;  // ERROR_READ_FAULT
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
    if (bytes->size() > kMaxFile) {
      ::close(fd);
      return kInvalidData;
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

// Each turn decodes one code point: the lead byte gives its top bits and the number of bytes that
// follow. E2 82 AC starts with cp = 2, becomes 0x82, then 0x20AC. On false, text still holds what
// came before the bad sequence.
bool wyconfig_from_utf8(const std::string& bytes, std::wstring* text) {
  text->clear();
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    uint32_t cp;
    size_t more;
    if (c < 0x80) {
      cp = c;
      more = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      more = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      more = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      more = 3;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the input before its missing bytes are read.
    if (more && i + more >= bytes.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      unsigned char d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by more: the smallest value that needs that many extra bytes. C0 80 decodes to 0,
    // below 0x80, and is refused as an overlong form.
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    text->push_back(static_cast<wchar_t>(cp));
    i += more + 1;
  }
  return true;
}

std::string wyconfig_to_utf8(const std::wstring& text) {
  std::string out;
  for (wchar_t w : text) {
    uint32_t c = static_cast<uint32_t>(w);
    // Values that UTF-8 cannot carry become U+FFFD, so the output can be decoded again by
    // wyconfig_from_utf8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Failures in here go to standard output only, since logging them would call this function again.
// message may be null, file may not: base_name searches it.
void wyconfig_log(uint32_t code, const char* message, const char* file, int line) {
  char* path = nullptr;
  uint32_t rc = qdcf_get_name(qdcf_name_trc, "wyconfig_errors.txt", &path);
  if (rc != 0 || !path) {
    std::printf("qdcf_get_name failure, rc = %x\n", rc);
    return;
  }
  char text[1024];
  int n = std::snprintf(text, sizeof text, "ErrorCode:%d ErrorMsg:%s File:%s Line:%d\n",
                        static_cast<int>(code), message ? message : "", base_name(file), line);
  if (n < 0) n = 0;
  // snprintf returns the length the full text would have had. For 1500 the length is cut to 1023
  // and the last character kept is overwritten with the line end, so a shortened report still ends
  // its line.
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  if (length > 0 && text[length - 1] != '\n') text[length - 1] = '\n';
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // Freed before fd is tested, which covers both the early return and the normal end.
  qdpl_free(path);
  if (fd < 0) {
    std::printf("Unable to open the error messages file wyconfig_errors.txt\n");
    return;
  }
  ssize_t written;
  do {
    written = ::write(fd, text, length);
  } while (written < 0 && errno == EINTR);
  if (::close(fd) != 0 || written != static_cast<ssize_t>(length))
    std::printf("Unable to close the error messages file wyconfig_errors.txt\n");
}

void wyconfig_note_started(const char* tool) {
  std::string text = std::string(" ") + tool + " execution started ..........";
  WYCONFIG_LOG(0, text.c_str());
}

void wyconfig_note_completed(const char* tool, uint32_t code) {
  std::string text = std::string(" ") + tool + " execution completed ..........";
  WYCONFIG_LOG(code, text.c_str());
}

uint32_t wyconfig_locate(const char* name, std::string* path) {
  char* dir = nullptr;
  uint32_t rc = qdcf_get_name(qdcf_name_config, name, &dir);
  if (rc == 0 && dir) {
    *path = std::string(dir) + name;
    qdpl_free(dir);
    if (path->size() > kWyconfigMaxPath) rc = kFilenameExcedRange;
  } else if (rc == 0) {
    // Success without a directory is turned into 2, so a result of 0 means that path was set.
    rc = 2;
  }
  if (rc != 0) WYCONFIG_LOG(rc, "locate_config_file() failed");
  return rc;
}

uint32_t wyconfig_read_config(std::vector<std::wstring>* lines, size_t min_lines) {
  lines->clear();
  std::string path, bytes;
  uint32_t rc = wyconfig_locate("wyconfig.txt", &path);
  if (rc != 0) return rc;
  rc = read_all(path, &bytes);
  if (rc != 0) {
    WYCONFIG_LOG(rc, "unable to open wyconfig.txt file");
    return rc;
  }
  std::wstring text;
  if (!wyconfig_from_utf8(bytes, &text)) {
    WYCONFIG_LOG(kInvalidData, "wyconfig.txt: not UTF-8 text");
    return kInvalidData;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(L'\n', at);
    std::wstring line = text.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
    if (end != std::wstring::npos && !line.empty() && line.back() == L'\r') line.pop_back();
    // Measured after the line end is gone, so 98 characters followed by CR LF still pass.
    if (line.size() > kWyconfigMaxLine) {
      WYCONFIG_LOG(kInvalidData, "wyconfig.txt: a line is longer than 98 characters");
      lines->clear();
      return kInvalidData;
    }
    lines->push_back(line);
    if (end == std::wstring::npos) break;
    // A text ending in LF gives no extra empty line: for "a\nb\n" at reaches 4, the text's size,
    // and the loop ends with two lines. Empty lines in between are kept and counted.
    at = end + 1;
  }
  if (lines->size() < min_lines) {
    WYCONFIG_LOG(kInvalidData, "wyconfig.txt: fewer than three lines (cluster name, address, a node)");
    return kInvalidData;
  }
  return 0;
}

uint32_t wyconfig_read_schema(std::vector<std::wstring>* keys) {
  keys->clear();
  std::string path, bytes;
  uint32_t rc = wyconfig_locate("wyschema.txt", &path);
  if (rc != 0) return rc;
  rc = read_all(path, &bytes);
  if (rc != 0) {
    WYCONFIG_LOG(rc, "Unable to open wyschema.txt file");
    return rc;
  }
  std::wstring text;
  if (!wyconfig_from_utf8(bytes, &text)) {
    WYCONFIG_LOG(kInvalidData, "wyschema.txt: not UTF-8 text");
    return kInvalidData;
  }
  std::wstring word;
  // Ends the current word; in a run of blanks the word is empty and nothing is added. A word over
  // 99 characters is left in place, which the check after the loop relies on.
  auto flush = [&]() -> bool {
    if (word.empty()) return true;
    if (word.size() > 99) return false;
    keys->push_back(word);
    word.clear();
    return true;
  };
  for (wchar_t c : text) {
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\r') {
      if (!flush()) break;
    } else {
      word.push_back(c);
    }
  }
  // Stores a last word that no blank follows. After a break the overlong word is still there, so
  // this call fails again and leads to the error.
  if (!flush()) {
    WYCONFIG_LOG(kInvalidData, "wyschema.txt: a key path is longer than 99 characters");
    keys->clear();
    return kInvalidData;
  }
  return 0;
}

wyconfig_address wyconfig_split_address(const std::wstring& line) {
  wyconfig_address a;
  // The fields are filled through pointers into the result: "a:b:c:d" gives a, b and c and drops
  // d, while "a" leaves mask and network empty.
  std::wstring* fields[] = {&a.address, &a.mask, &a.network};
  size_t at = 0;
  for (std::wstring* f : fields) {
    if (at > line.size()) break;
    size_t colon = line.find(L':', at);
    *f = line.substr(at, colon == std::wstring::npos ? std::wstring::npos : colon - at);
    if (colon == std::wstring::npos) break;
    at = colon + 1;
  }
  return a;
}
