// "-updateconfig": raises the disk heartbeat interval of the cluster
// configuration file from 1000 to 2000, changing one byte in place.
//
// The file is read in blocks of 256 bytes and searched as one text, across
// the blocks: the unresolved tail of each block is carried into the next.
// The first "qdpa_hb_interval = 1000" that no digit follows is the match
// ("= 10000" is another value); the "1" of its "1000" becomes "2".
#include <cstdio>
#include <cstring>
#include <string>

#include "qdwin/errors.h"
#include "qdwin/file.h"
#include "updatekit.h"

using namespace qdwin;

namespace {

constexpr char kSetting[] = "qdpa_hb_interval = 1000";
constexpr size_t kSettingLength = sizeof kSetting - 1;  // 23
constexpr size_t kDigitAt = 19;                         // the "1" of "1000"
constexpr uint32_t kBlock = 256;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Searches text (which starts at file offset base) for the match.  Returns
// true with *at the match's offset; else false with *keep the index from
// which text must be kept to find a match that the next block completes.
bool search(const std::string& text, uint64_t base, bool at_end, uint64_t* at, size_t* keep) {
  size_t from = 0;
  for (;;) {
    const size_t i = text.find(kSetting, from, kSettingLength);
    if (i == std::string::npos) break;
    const size_t after = i + kSettingLength;
    if (after == text.size() && !at_end) {  // what follows is in the next block
      *keep = i;
      return false;
    }
    if (after == text.size() || !is_digit(text[after])) {
      *at = base + i;
      return true;
    }
    from = i + 1;
  }
  // A prefix of the setting may end the text.
  *keep = text.size() > kSettingLength - 1 ? text.size() - (kSettingLength - 1) : 0;
  return false;
}

// The search over the open file; 1 matched (*at), 0 none, -1 a read failed.
int find_setting(fhandle h, uint64_t* at) {
  std::string text;
  uint64_t base = 0;
  char block[kBlock];
  // Bounded by the file's length: each read moves on or ends the file.
  for (;;) {
    std::memset(block, 0, sizeof block);
    uint32_t done = 0;
    if (!read_file(h, block, kBlock, &done)) {
      std::printf("An error occurred while reading the configuraiton file, %u\n", get_last_error());
      return -1;
    }
    text.append(block, done);
    size_t keep = 0;
    if (search(text, base, done == 0, at, &keep)) return 1;
    if (done == 0) return 0;
    text.erase(0, keep);
    base += keep;
  }
}

}  // namespace

bool kit_update_config(const kit_run& run) {
  const std::string path = run.install_dir + "/config/qdcluster.cfg";
  fhandle h = create_file(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                          OPEN_EXISTING, false);
  if (!h) {
    std::printf("Unable to open the configuration file, %u\n", get_last_error());
    return false;
  }
  uint64_t at = 0;
  bool ok = false;
  const int found = find_setting(h, &at);
  if (found == 0) {
    std::printf("The configuration file is up to date.\n");
    ok = true;
  } else if (found == 1) {
    uint32_t done = 0;
    if (!set_file_pointer(h, static_cast<int64_t>(at + kDigitAt), FILE_BEGIN, nullptr))
      std::printf("SetFilePointer failed, %u\n", get_last_error());
    else if (!write_file(h, "2", 1, &done) || done != 1)
      std::printf("An error occurred while writing the configuration file, %u\n",
                  get_last_error());
    else
      ok = true;
  }
  close_handle(h);
  return ok;
}
