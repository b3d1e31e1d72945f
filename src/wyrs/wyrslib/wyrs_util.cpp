// The agent's small operations: strings, words, options, lists, name
// tables, debug levels and log lines.
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "wyrsagent.h"

// ---- strings ------------------------------------------------------------------

char* TrimLeading(char* text, const char* set) {
  if (!text || !set) return text;
  const size_t skip = strspn(text, set);
  // The text moves down inside its own buffer, so the caller's pointer stays the start of it. "
  // ab" with set " " skips 2 and moves 3 bytes, the end mark included.
  if (skip) memmove(text, text + skip, strlen(text + skip) + 1);
  return text;
}

char* TrimTrailing(char* text, const char* set) {
  if (!text || !set) return text;
  // n never reaches the end mark, which strchr would otherwise find in any set; a text made up
  // only of set characters becomes empty.
  size_t n = strlen(text);
  while (n > 0 && strchr(set, text[n - 1])) text[--n] = 0;
  return text;
}

char* StringToLower(char* text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a signed char above 127 would give.
  for (char* p = text; p && *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

char* StringToUpper(char* text) {
  for (char* p = text; p && *p; ++p) *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
  return text;
}

int StringCompareNoCaseN(const char* a, const char* b, size_t n) {
  // Null is tested before identity, so two null pointers compare as different (-1), not as equal.
  if (!a || !b) return -1;
  if (a == b) return 0;
  for (size_t i = 0; i < n; ++i) {
    const int ca = tolower(static_cast<unsigned char>(a[i]));
    const int cb = tolower(static_cast<unsigned char>(b[i]));
    // The sign gives the order of the lower-case characters: "abc" against "ABD" gives 'c' - 'd',
    // which is -1.
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
  }
  return 0;
}

int StringCompareNoCase(const char* a, const char* b) {
  // The length becomes the largest size_t, so only a difference or the end mark stops the
  // comparison.
  return StringCompareNoCaseN(a, b, static_cast<size_t>(-1));
}

int CountChar(const char* text, char c) {
  int n = 0;
  for (const char* p = text; p && *p; ++p) n += *p == c;
  return n;
}

char* ReplaceChar(const char* text, char c, char replacement) {
  // A c of 0 is refused because the loop below stops at the end mark and could never replace it.
  if (!text || !c) {
    errno = EINVAL;
    return nullptr;
  }
  // The copy comes from strdup: the caller owns it and releases it with free.
  char* r = strdup(text);
  if (!r) return nullptr;
  for (char* p = r; *p; ++p)
    if (*p == c) *p = replacement;
  return r;
}

// ---- words ------------------------------------------------------------------------

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int split_error(const char* message) {
  fputs(message, stderr);
  errno = EINVAL;
  return -1;
}

}  // namespace

// Cuts text in place: the words point into it, so it must be writable and outlive them. A failure
// after the first check may leave text partly cut and words partly filled, with count not set.
int SplitArguments(char* text, int* count, char** words, int size) {
  if (!text || !count || !words || size < 1) {
    errno = EINVAL;
    return -1;
  }
  int n = 0;
  char* p = text;
  for (;;) {
    while (blank(*p)) ++p;
    if (!*p) break;
    // One slot is kept for the closing null pointer: a size of 4 takes three words.
    if (n >= size - 1) return split_error("Too many words in argument string.\n");
    // A quoted word may hold blanks or be empty, but has no escape for a quote inside it.
    if (*p == '"') {
      char* start = ++p;
      char* close = strchr(p, '"');
      if (!close) return split_error("Unbalanced quote in argument string.\n");
      if (close[1] && !blank(close[1]))
        return split_error("No space after closing quote in argument string.\n");
      *close = 0;
      words[n++] = start;
      // The character after the closing quote is a blank or the end mark. A blank is stepped over;
      // the end mark must stay under p so that the loop ends there.
      p = close[1] ? close + 2 : close + 1;
      continue;
    }
    char* start = p;
    while (*p && !blank(*p)) {
      if (*p == '"') return split_error("Unbalanced quote in argument string.\n");
      ++p;
    }
    words[n++] = start;
    // Steps past the blank only if there was one; at the end of text p stays on the end mark.
    if (*p) *p++ = 0;
  }
  words[n] = nullptr;
  *count = n;
  return 0;
}

char* JoinArguments(int count, char** words, char* buffer, size_t size) {
  if (!buffer || size == 0 || (count > 0 && !words)) {
    errno = EINVAL;
    return nullptr;
  }
  // Built in a string first, so buffer is written only when the whole result fits.
  std::string joined;
  for (int i = 0; i < count; ++i) {
    const char* w = words[i] ? words[i] : "";
    if (i) joined += ' ';
    // Words with blanks are quoted so that SplitArguments keeps them whole: a and "b c" join as a
    // "b c". Quotes already inside a word are copied unchanged.
    const bool quote = strpbrk(w, " \t\r\n") != nullptr;
    if (quote) joined += '"';
    joined += w;
    if (quote) joined += '"';
  }
  while (!joined.empty() && blank(joined.back())) joined.pop_back();
  // The blanks just removed can only be separators before empty last words, since a word holding a
  // blank ends in a quote. The 1 is for the end mark.
  if (joined.size() + 1 > size) {
    errno = ENOSPC;
    return nullptr;
  }
  memcpy(buffer, joined.c_str(), joined.size() + 1);
  return buffer;
}

// ---- options ----------------------------------------------------------------------

int AgentOptind = 1, AgentOpterr = 1, AgentOptopt = 0;
char* AgentOptarg = nullptr;

namespace {

// Position inside the current word of the global parser (AgentGetOpt); a
// parser state keeps its own (the engine's builtin actions parse their
// words on action threads while the main loop parses commands).
int g_optpos = 0;

const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Returns one option per call. With options "ab" the word "-ab" gives 'a' and leaves optpos at 2,
// then gives 'b', moves optind on and sets optpos to 0. Between these calls argv must stay the
// same, since optpos points into the current word.
int get_opt(int& optind, int& opterr, int& optopt, char*& optarg, int& optpos, int argc,
            char** argv, const char* options) {
  optarg = nullptr;
  if (optpos == 0) {
    // A word without '-' and a lone "-" end the options and are not consumed; "--" below is
    // consumed.
    if (optind >= argc || !argv[optind] || argv[optind][0] != '-' || !argv[optind][1]) return -1;
    if (strcmp(argv[optind], "--") == 0) {
      ++optind;
      return -1;
    }
    optpos = 1;
  }
  const char* word = argv[optind];
  const char c = word[optpos++];
  // ':' marks options with an argument in the options string, so it can't itself be an option.
  const char* option = c != ':' ? strchr(options, c) : nullptr;
  const bool end_of_word = word[optpos] == 0;
  if (!option) {
    optopt = c;
    if (opterr) fprintf(stderr, "%s: illegal option -- %c\n", base_name(argv[0]), c);
    if (end_of_word) {
      ++optind;
      optpos = 0;
    }
    return '?';
  }
  // With "o:" both "-ofile" and "-o file" give "file". The next word is taken even if it starts
  // with '-'.
  if (option[1] == ':') {
    if (!end_of_word) {
      optarg = const_cast<char*>(word + optpos);
      ++optind;
    } else if (optind + 1 < argc) {
      optarg = argv[optind + 1];
      optind += 2;
    } else {
      optopt = c;
      if (opterr) fprintf(stderr, "%s: option requires an argument -- %c\n", base_name(argv[0]), c);
      // The option was in the last word, so optind is now argc and the next call returns -1.
      ++optind;
      optpos = 0;
      return '?';
    }
    optpos = 0;
    return c;
  }
  if (end_of_word) {
    ++optind;
    optpos = 0;
  }
  return c;
}

}  // namespace

int AgentGetOpt(int argc, char** argv, const char* options) {
  return get_opt(AgentOptind, AgentOpterr, AgentOptopt, AgentOptarg, g_optpos, argc, argv, options);
}

int AgentGetOptState(AgentOptState* state, int argc, char** argv, const char* options) {
  if (!state) {
    errno = EINVAL;
    return -1;
  }
  return get_opt(state->optind, state->opterr, state->optopt, state->optarg, state->optpos, argc,
                 argv, options);
}

// ---- lists -----------------------------------------------------------------------

void AgentListAppend(AgentList* list, AgentListNode* node) {
  // The node's old links are overwritten, so it must not be on a list already.
  node->next = nullptr;
  node->prev = list->last;
  if (list->last)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
}

void AgentListUnlink(AgentList* list, AgentListNode* node) {
  if (node->prev)
    node->prev->next = node->next;
  else
    list->first = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->last = node->prev;
  // The links are cleared but the node is not freed; it must have been on this very list, or the
  // list's ends go wrong.
  node->next = node->prev = nullptr;
}

void AgentListForEach(AgentList* list, void (*fn)(AgentListNode* node)) {
  for (AgentListNode* n = list->first; n;) {
    // The next node is read first, so fn may unlink or free the node it is given, but not the one
    // after it.
    AgentListNode* next = n->next;
    fn(n);
    n = next;
  }
}

// ---- name tables ------------------------------------------------------------------

AgentNameEntry* CreateNameTable(int n) {
  if (n < 0) {
    errno = EINVAL;
    return nullptr;
  }
  // calloc leaves the names empty, which marks the entries as free and the extra one as the end.
  // The caller owns the table and releases it with free.
  return static_cast<AgentNameEntry*>(calloc(static_cast<size_t>(n) + 1, sizeof(AgentNameEntry)));
}

// Duplicates are not looked for: a name added twice keeps its first value in FindValueByName.
int AddNameToTable(AgentNameEntry* table, const char* name, int value) {
  if (!table || !name || !*name) {
    errno = EINVAL;
    return -1;
  }
  // The table's end mark is the entry after the last one CreateNameTable
  // made; an entry with an empty name is free.
  AgentNameEntry* e = table;
  while (e->name[0]) ++e;
  if (DebugFlag(3, 50))
    printf("AddNameToTable(0x%8.8lx): adding %s\n",
           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(table)), name);
  snprintf(e->name, sizeof e->name, "%s", name);
  e->value = value;
  return 0;
}

// A stored value of -1 looks like a failure; errno is set to ENOENT only when nothing is found,
// and is not cleared on success.
int FindValueByName(const AgentNameEntry* table, const char* name) {
  for (const AgentNameEntry* e = table; e && e->name[0]; ++e)
    if (name && strcmp(e->name, name) == 0) return e->value;
  errno = ENOENT;
  return -1;
}

const AgentNameEntry* FindNameByValue(const AgentNameEntry* table, int value) {
  for (const AgentNameEntry* e = table; e && e->name[0]; ++e)
    if (e->value == value) return e;
  errno = ENOENT;
  return nullptr;
}

void PrintNameTable(const AgentNameEntry* table, FILE* out) {
  int i = 0;
  for (const AgentNameEntry* e = table; e && e->name[0]; ++e) fprintf(out, "%d: \"%s\" %d\n", i++, e->name, e->value);
}

// ---- debug levels ------------------------------------------------------------------

namespace {
std::vector<int>* g_debug = nullptr;

// Decimal digits at *p (at least one); false when none.
bool digits(const char*& p, long* v) {
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long r = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    // Once r has reached 1000000000 further digits are skipped but not added, so p still ends
    // behind the number.
    if (r < 1000000000) r = r * 10 + (*p - '0');
    ++p;
  }
  *v = r;
  return true;
}
}  // namespace

int CreateDebugFlags(int n) {
  if (n <= 0) {
    errno = EINVAL;
    return -1;
  }
  // A second call drops the levels set so far; the new ones start at 0.
  delete g_debug;
  g_debug = new std::vector<int>(static_cast<size_t>(n), 0);
  return 0;
}

// Takes blank-separated items "category.level" or "first-last.level": "2-4.30 7.10" sets 2, 3 and
// 4 to 30 and 7 to 10. Items before a faulty one stay in force although the call returns -1.
int SetDebugFlags(const char* levels) {
  if (!levels) {
    errno = EINVAL;
    return -1;
  }
  if (!g_debug) CreateDebugFlags(kAgentDebugCategories);
  const long n = static_cast<long>(g_debug->size());
  const char* p = levels;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return 0;
    long a = 0, b = 0, level = 0;
    if (!digits(p, &a)) break;
    b = a;
    if (*p == '-') {
      ++p;
      if (!digits(p, &b)) break;
    }
    if (*p != '.') break;
    ++p;
    if (!digits(p, &level)) break;
    if (*p && *p != ' ' && *p != '\t') break;
    // The range is checked whole before the first write, so a bad item changes nothing itself.
    if (b < a || a >= n || b >= n) break;
    for (long c = a; c <= b; ++c) (*g_debug)[static_cast<size_t>(c)] = static_cast<int>(level);
  }
  errno = EINVAL;
  return -1;
}

bool DebugFlag(int category, int level) {
  if (!g_debug) {
    errno = ENOENT;
    return false;
  }
  if (category < 0 || static_cast<size_t>(category) >= g_debug->size()) {
    errno = ERANGE;
    return false;
  }
  // With category 3 at 50, level 50 is on and 51 is off. A category still at 0 is on for level 0.
  return (*g_debug)[static_cast<size_t>(category)] >= level;
}

void PrintDebugFlags(int first, int last) {
  if (!g_debug) return;
  const int n = static_cast<int>(g_debug->size());
  // A last of 0 or less, or past the end, means up to the last category.
  if (last <= 0 || last >= n) last = n - 1;
  if (first < 0) first = 0;
  printf("Debug flags (N=%d):", n);
  for (int c = first; c <= last; ++c) {
    // Rows of eight count from first, not from 0: a first of 3 starts rows at 3, 11 and 19.
    if ((c - first) % 8 == 0) printf("\n(%-3d)", c);
    printf("%-5d  ", (*g_debug)[static_cast<size_t>(c)]);
  }
  printf("\n");
}

// ---- log lines ---------------------------------------------------------------------

void LogMessage(FILE* out, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Text beyond 511 characters is cut. No line end is added, so the format must bring its own.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char clock[16];
  snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  fprintf(out ? out : stdout, "%s  %s", clock, text);
}
