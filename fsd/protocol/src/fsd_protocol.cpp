// Encoding and decoding of the switch tools' wire formats, field by field
// through the byte-array layouts of fsd_protocol.h.
#include "fsd/fsd_protocol.h"

#include <arpa/inet.h>
#include <string.h>

#include "qdwin/winsock.h"

namespace fsd {
namespace {

using wire::u8;

// Converts the protocol structs to wire bytes and back, one field at a time. An encoder fills a
// local byte-array struct through the le and be writers and raw_out, then copies that image to the
// caller's buffer. A decoder checks the length and copies the input into such a struct before it
// writes to the output, so a refused buffer changes nothing. The put_ and get_ helpers hold the
// layouts that several messages share. The only data kept between calls is constant name tables.
void le16(u8 (&p)[2], uint16_t v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
// Used for eventport alone, the one 16-bit field in network order: 6745 (0x1A59) goes out as 1A
// 59, where le16 would send 59 1A.
void be16(u8 (&p)[2], uint16_t v) {
  p[0] = static_cast<u8>(v >> 8);
  p[1] = static_cast<u8>(v);
}
// Shifting the value, not copying its memory, gives the same bytes on any host: byte i takes bits
// 8*i to 8*i + 7.
void le32(u8 (&p)[4], uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}
void be32(u8 (&p)[4], uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (24 - 8 * i));
}
// The bytes widen to int before the shift, so the top byte is not lost; the cast then brings the
// result back to 16 bits.
uint16_t le16(const u8 (&p)[2]) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t be16(const u8 (&p)[2]) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Starts from the last byte, the most significant one, and shifts it up as the others follow. The
// accumulator is unsigned, so a top byte of 0x80 or more shifts without touching a sign bit.
uint32_t le32(const u8 (&p)[4]) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint32_t be32(const u8 (&p)[4]) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | p[i];
  return v;
}

// Raw copies of same-width fields, both directions.
template <size_t N, typename T>
void raw_out(u8 (&to)[N], const T (&from)[N]) {
  // N is deduced from both arrays, so fields of different widths don't compile. This assertion
  // makes the element count equal the byte count that memcpy needs.
  static_assert(sizeof(T) == 1);
  // Copies the full width, including what follows a NUL, so that a message passed on keeps its
  // exact bytes.
  memcpy(to, from, N);
}
template <size_t N, typename T>
void raw_in(T (&to)[N], const u8 (&from)[N]) {
  static_assert(sizeof(T) == 1);
  memcpy(to, from, N);
}

// A buffer of at least the wire struct's size, copied into one (alignment 1).
template <typename W>
bool load(const void* data, size_t len, W* w) {
  // A longer buffer is accepted and its tail ignored; a short or null one leaves the wire struct
  // unset, so callers must return at once.
  if (data == nullptr || len < sizeof(W)) return false;
  memcpy(w, data, sizeof(W));
  return true;
}

// Must write all 256 bytes, reserved ones included: the callers pass an uninitialized struct and
// send the whole of it. The same holds for the other put_ helpers, apart from the node entries
// that put_head leaves out.
void put_sfd(const Sfd& s, wire::Sfd* w) {
  le32(w->header, s.header);
  le32(w->switchboard1, s.switchboard1);
  le32(w->switchboard2, s.switchboard2);
  le32(w->stamp, s.stamp);
  raw_out(w->fabricname, s.fabricname);
  raw_out(w->topologyname, s.topologyname);
  raw_out(w->chip1data, s.chip1data);
  raw_out(w->chip2data, s.chip2data);
  raw_out(w->reserved, s.reserved);
}
void get_sfd(const wire::Sfd& w, Sfd* s) {
  s->header = le32(w.header);
  s->switchboard1 = le32(w.switchboard1);
  s->switchboard2 = le32(w.switchboard2);
  s->stamp = le32(w.stamp);
  raw_in(s->fabricname, w.fabricname);
  raw_in(s->topologyname, w.topologyname);
  raw_in(s->chip1data, w.chip1data);
  raw_in(s->chip2data, w.chip2data);
  raw_in(s->reserved, w.reserved);
}
// The enclosing layouts hold the definition as a flat 256-byte array, so it is built in its own
// struct and copied in.
void put_sfd_bytes(const Sfd& s, u8 (&out)[kSfdSize]) {
  wire::Sfd w;
  put_sfd(s, &w);
  memcpy(out, &w, sizeof w);
}
void get_sfd_bytes(const u8 (&in)[kSfdSize], Sfd* s) {
  wire::Sfd w;
  memcpy(&w, in, sizeof w);
  get_sfd(w, s);
}

void put_node(const NodeEntry& e, wire::NodeEntry* w) {
  le32(w->type, e.type);
  le32(w->number, e.number);
  le32(w->fenced, e.fenced);
  le32(w->adapternum, e.adapternum);
  le32(w->slotnum, e.slotnum);
  // The two addresses are the only big-endian fields of an entry; get_node must mirror this, or
  // the octets come out reversed.
  be32(w->switchIP, e.switchIP);
  be32(w->externalIP, e.externalIP);
  raw_out(w->name, e.name);
}
void get_node(const wire::NodeEntry& w, NodeEntry* e) {
  e->type = le32(w.type);
  e->number = le32(w.number);
  e->fenced = le32(w.fenced);
  e->adapternum = le32(w.adapternum);
  e->slotnum = le32(w.slotnum);
  e->switchIP = be32(w.switchIP);
  e->externalIP = be32(w.externalIP);
  raw_in(e->name, w.name);
}

// Writes all four arguments whatever argc says, and argc itself unbounded, so the record travels
// on as it came. Readers bound the count with args_used().
void put_record(const MessageRecord& m, wire::MessageRecord* w) {
  le32(w->id, m.id);
  le32(w->argc, m.argc);
  for (int i = 0; i < kMaxMessageArgs; ++i) {
    le32(w->args[i].kind, m.args[i].kind);
    // Stays raw because the value may be an integer or a text, depending on kind; no byte order is
    // applied here.
    raw_out(w->args[i].value, m.args[i].value);
  }
}
void get_record(const wire::MessageRecord& w, MessageRecord* m) {
  m->id = le32(w.id);
  m->argc = le32(w.argc);
  for (int i = 0; i < kMaxMessageArgs; ++i) {
    m->args[i].kind = le32(w.args[i].kind);
    raw_in(m->args[i].value, w.args[i].value);
  }
}

// The message's head (the event record); the node entries separately.
void put_head(const MeshmgrResponse& m, wire::MeshmgrResponse* w) {
  le32(w->command, m.command);
  le32(w->completion, m.completion);
  le32(w->seq, m.seq);
  le32(w->msgtype, m.msgtype);
  le32(w->primary, m.primary);
  raw_out(w->unread20, m.unread20);
  put_record(m.message, &w->message);
  raw_out(w->switchfabric_name, m.switchfabric_name);
  raw_out(w->unread193, m.unread193);
  raw_out(w->topology_name, m.topology_name);
  raw_out(w->primary_name, m.primary_name);
  le32(w->link_status, m.link_status);
  // Passed on as received, even above 15; clamping it here would change a forwarded message.
  // nodes_used() is the bounded reader.
  le32(w->node_count, m.node_count);
  le32(w->link_count, m.link_count);
  le32(w->node_index, m.node_index);
  le32(w->node_adapternum, m.node_adapternum);
}
// Fills everything up to the node entries and leaves those of the output as they were; get_message
// adds them.
void get_head(const wire::MeshmgrResponse& w, MeshmgrResponse* m) {
  m->command = le32(w.command);
  m->completion = le32(w.completion);
  m->seq = le32(w.seq);
  m->msgtype = le32(w.msgtype);
  m->primary = le32(w.primary);
  raw_in(m->unread20, w.unread20);
  get_record(w.message, &m->message);
  raw_in(m->switchfabric_name, w.switchfabric_name);
  raw_in(m->unread193, w.unread193);
  raw_in(m->topology_name, w.topology_name);
  raw_in(m->primary_name, w.primary_name);
  m->link_status = le32(w.link_status);
  m->node_count = le32(w.node_count);
  m->link_count = le32(w.link_count);
  m->node_index = le32(w.node_index);
  m->node_adapternum = le32(w.node_adapternum);
}
// Encodes all 15 entries regardless of node_count, since the layout has a fixed size and the
// unused entries would otherwise be uninitialized bytes.
void put_message(const MeshmgrResponse& m, wire::MeshmgrResponse* w) {
  put_head(m, w);
  for (int i = 0; i < kMaxNodeEntries; ++i) put_node(m.nodes[i], &w->nodes[i]);
}
// Decodes the entries past node_count as well, so encoding the result again gives the same 984
// bytes.
void get_message(const wire::MeshmgrResponse& w, MeshmgrResponse* m) {
  get_head(w, m);
  for (int i = 0; i < kMaxNodeEntries; ++i) get_node(w.nodes[i], &m->nodes[i]);
}

std::string name_in(const char* const* table, size_t count, uint32_t code) {
  // The table must have a non-null name at each index below count, because a std::string can't be
  // built from null. A code of count or more gives its number: command 7 gives "7".
  return code < count ? table[code] : std::to_string(code);
}

}  // namespace

// --- Code tables -----------------------------------------------------------

std::string command_name(uint32_t command) {
  static const char* const kNames[] = {"RESIGNPRIMARY", "STARTCLUSTER", "QUIESCE", "FENCENODES",
                                       "UNFENCENODES", "GETCLUSTERSTATUS", "NOCOMMAND"};
  return name_in(kNames, sizeof kNames / sizeof *kNames, command);
}

std::string completion_name(uint32_t completion) {
  static const char* const kNames[] = {"SUCCESS", "FAIL", "MESSAGE", "NOTPRIMARY"};
  return name_in(kNames, sizeof kNames / sizeof *kNames, completion);
}

std::string msgtype_name(uint32_t msgtype) {
  // The codes start at 1, so a null entry at index 0 keeps each name at the index of its code.
  static const char* const kNames[] = {nullptr,      "ABORT",   "ERROR",     "PERSONALITY",
                                       "NODECHANGE", "LINKCHANGE", "COMMAND", "HEARTBEAT",
                                       "TAKEOVER"};
  // Has to come before the lookup, which would otherwise read the null entry.
  if (msgtype == 0) return "0";
  return name_in(kNames, sizeof kNames / sizeof *kNames, msgtype);
}

std::string ecode_name(int16_t ecode) {
  static const char* const kNames[] = {"SWITCHNAMELEN",   "JACKNAMELEN",   "NODENAMELEN",
                                       "NODENAMETYPE",    "PIPENOTOPEN",   "TOOMANYNODES",
                                       "BADSNN",          "NOTAUTHORIZED", "BADINDEX",
                                       "TOPOLOGYNAMELEN", "WRITEFILEERROR", "TIMEDOUT",
                                       "READFILEERROR",   "FABRICACTIVE"};
  // The codes run downward from -2 to -15, so -ecode - 2 maps them to 0 to 13: kBadSnn, -8, gives
  // index 6, "BADSNN". Names must stay in that order.
  if (ecode <= kSwitchNameLen && ecode >= kFabricActive) return kNames[-ecode - 2];
  return std::to_string(ecode);
}

uint16_t discovery_port() {
  uint16_t port_net = 0;
  // The lookup gives the port in network order, hence ntohs. An entry with port 0 counts as no
  // entry and falls through to the default.
  if (qdwin::getservbyname("meshwatch", "udp", &port_net) && port_net != 0) return ntohs(port_net);
  return kDefaultDiscoveryPort;
}

// --- Text fields -----------------------------------------------------------

std::string_view text_of(const char* field, size_t width) {
  // The search is limited to the width, so a field without a NUL gives all its bytes. The view
  // points into the field and is valid only as long as the field is.
  const void* nul = memchr(field, 0, width);
  return {field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width};
}

bool terminated(const char* field, size_t width) { return memchr(field, 0, width) != nullptr; }

bool set_text(char* field, size_t width, std::string_view text) {
  // Equal length is refused too, since the NUL needs a byte: a 17-byte field takes at most 16
  // characters.
  if (text.size() >= width) return false;
  // Clearing first supplies both the NUL and the zero tail. The text must not be a view of this
  // same field, as it would be wiped before the copy.
  memset(field, 0, width);
  memcpy(field, text.data(), text.size());
  return true;
}

std::string configure_name(const FsdRequest& r, bool* is_terminated) {
  // The 20 bytes from offset 340 as they lie on the wire.
  static_assert(kConfigureNameSize - kNameFieldSize == 3);
  char bytes[kConfigureNameSize];
  // The name crosses from one member into the next, so the two parts are joined in a local array
  // before anything looks for the NUL.
  memcpy(bytes, r.fabricname, kNameFieldSize);
  memcpy(bytes + kNameFieldSize, r.backupname, kConfigureNameSize - kNameFieldSize);
  // Judged over the joined 20 bytes: a name of 17 to 19 characters has no NUL within fabricname
  // yet is properly terminated.
  if (is_terminated) *is_terminated = terminated(bytes, sizeof bytes);
  return std::string(text_of(bytes, sizeof bytes));
}

bool set_configure_name(FsdRequest* r, std::string_view name) {
  char bytes[kConfigureNameSize];
  // Building the name in a local array first leaves the request untouched when it is too long.
  if (!set_text(bytes, sizeof bytes, name)) return false;
  memcpy(r->fabricname, bytes, kNameFieldSize);
  // Overwrites the first three bytes of backupname even for a short name, and leaves its other 14
  // alone. An 18-character name puts 17 in fabricname, then its last character and two zeros here.
  memcpy(r->backupname, bytes + kNameFieldSize, kConfigureNameSize - kNameFieldSize);
  return true;
}

// --- Console-service protocol -----------------------------------------------

void encode_hello_request(const HelloRequest& h, unsigned char out[kHelloRequestSize]) {
  wire::HelloRequest w;
  le16(w.id, h.id);
  // Sent as the struct has it; the default is the layout's size, and nothing here corrects another
  // value.
  le16(w.length, h.length);
  le16(w.flags, h.flags);
  le16(w.port, h.port);
  le32(w.origin, h.origin);
  memcpy(out, &w, sizeof w);
}

bool decode_hello_request(const void* data, size_t len, HelloRequest* out) {
  wire::HelloRequest w;
  if (!load(data, len, &w)) return false;
  // The id is stored, not checked: a buffer of any other kind that is long enough decodes as well,
  // so the receiver should dispatch on first_word() beforehand.
  out->id = le16(w.id);
  out->length = le16(w.length);
  out->flags = le16(w.flags);
  out->port = le16(w.port);
  out->origin = le32(w.origin);
  return true;
}

void encode_sfd(const Sfd& s, unsigned char out[kSfdSize]) {
  wire::Sfd w;
  put_sfd(s, &w);
  memcpy(out, &w, sizeof w);
}

bool decode_sfd(const void* data, size_t len, Sfd* out) {
  wire::Sfd w;
  if (!load(data, len, &w)) return false;
  get_sfd(w, out);
  return true;
}

void encode_hello_response(const HelloResponse& h, unsigned char out[kHelloResponseSize]) {
  wire::HelloResponse w;
  le16(w.id, h.id);
  le16(w.length, h.length);
  le16(w.flags, h.flags);
  le16(w.port, h.port);
  le32(w.spare, h.spare);
  le32(w.completion_code, h.completion_code);
  raw_out(w.computername, h.computername);
  le32(w.numadapters, h.numadapters);
  le32(w.exaddr, h.exaddr);
  le32(w.swaddr, h.swaddr);
  raw_out(w.fabric, h.fabric);
  raw_out(w.primary, h.primary);
  le32(w.slot, h.slot);
  le32(w.number, h.number);
  le32(w.snn, h.snn);
  le32(w.fence, h.fence);
  le32(w.timed, h.timed);
  if (h.flags & kHelloHasSfd) {
    put_sfd_bytes(h.sfd, w.sfd);
  } else {
    // The wire struct is uninitialized, so without this the 256 bytes would carry leftover stack
    // contents.
    memset(w.sfd, 0, sizeof w.sfd);
  }
  memcpy(out, &w, sizeof w);
}

bool decode_hello_response(const void* data, size_t len, HelloResponse* out) {
  wire::HelloResponse w;
  if (!load(data, len, &w)) return false;
  out->id = le16(w.id);
  out->length = le16(w.length);
  out->flags = le16(w.flags);
  out->port = le16(w.port);
  out->spare = le32(w.spare);
  out->completion_code = le32(w.completion_code);
  raw_in(out->computername, w.computername);
  out->numadapters = le32(w.numadapters);
  out->exaddr = le32(w.exaddr);
  out->swaddr = le32(w.swaddr);
  raw_in(out->fabric, w.fabric);
  raw_in(out->primary, w.primary);
  out->slot = le32(w.slot);
  out->number = le32(w.number);
  out->snn = le32(w.snn);
  out->fence = le32(w.fence);
  out->timed = le32(w.timed);
  // Decoded whatever the flags say. Without kHelloHasSfd the encoder sent zeros, so header reads 0
  // here, not the struct's default of 1; test the flag before using the definition.
  get_sfd_bytes(w.sfd, &out->sfd);
  return true;
}

void encode_fsd_request(const FsdRequest& r, unsigned char out[kFsdRequestSize]) {
  wire::FsdRequest w;
  le16(w.type, r.type);
  le16(w.length, r.length);
  le16(w.adapter, r.adapter);
  le16(w.primary, r.primary);
  // The exception among this request's integers; primaryport below is little-endian although it is
  // a port too.
  be16(w.eventport, r.eventport);
  le16(w.nodecount, r.nodecount);
  le16(w.backupadapter, r.backupadapter);
  le16(w.fwdflags, r.fwdflags);
  le16(w.primaryport, r.primaryport);
  le16(w.reserved18, r.reserved18);
  le32(w.consoleaddr, r.consoleaddr);
  le32(w.Seq, r.Seq);
  // All 14 slots are sent, used or not, to fill the fixed layout.
  for (int i = 0; i < kMaxRequestNodes; ++i) le32(w.nodes[i], r.nodes[i]);
  put_sfd_bytes(r.sfd, w.sfd);
  raw_out(w.fabricname, r.fabricname);
  raw_out(w.backupname, r.backupname);
  le16(w.reserved374, r.reserved374);
  memcpy(out, &w, sizeof w);
}

bool decode_fsd_request(const void* data, size_t len, FsdRequest* out) {
  wire::FsdRequest w;
  if (!load(data, len, &w)) return false;
  out->type = le16(w.type);
  out->length = le16(w.length);
  out->adapter = le16(w.adapter);
  out->primary = le16(w.primary);
  out->eventport = be16(w.eventport);
  // Kept as received and not compared with the 14 slots, so code that walks nodes must bound it.
  out->nodecount = le16(w.nodecount);
  out->backupadapter = le16(w.backupadapter);
  out->fwdflags = le16(w.fwdflags);
  out->primaryport = le16(w.primaryport);
  out->reserved18 = le16(w.reserved18);
  out->consoleaddr = le32(w.consoleaddr);
  out->Seq = le32(w.Seq);
  for (int i = 0; i < kMaxRequestNodes; ++i) out->nodes[i] = le32(w.nodes[i]);
  get_sfd_bytes(w.sfd, &out->sfd);
  // Together with backupname this restores the bytes from offset 340 on unchanged, which
  // configure_name() relies on to read a name that spans both.
  raw_in(out->fabricname, w.fabricname);
  raw_in(out->backupname, w.backupname);
  out->reserved374 = le16(w.reserved374);
  return true;
}

void encode_fsd_response(const FsdResponse& r, unsigned char out[kFsdResponseSize]) {
  wire::FsdResponse w;
  le16(w.id, r.id);
  le16(w.length, r.length);
  le32(w.Seq, r.Seq);
  le32(w.status, r.status);
  le16(w.flags, r.flags);
  // The cast keeps the two's complement bits: -2 becomes 0xFFFE and goes out as FE FF. Decoding
  // casts back to get the sign again.
  le16(w.ecode, static_cast<uint16_t>(r.ecode));
  // The embedded message has the same 984-byte layout as on the pipe, so both paths share
  // put_message.
  put_message(r.message, &w.message);
  le32(w.reserved1000, r.reserved1000);
  memcpy(out, &w, sizeof w);
}

bool decode_fsd_response(const void* data, size_t len, FsdResponse* out) {
  wire::FsdResponse w;
  if (!load(data, len, &w)) return false;
  out->id = le16(w.id);
  out->length = le16(w.length);
  out->Seq = le32(w.Seq);
  out->status = le32(w.status);
  out->flags = le16(w.flags);
  out->ecode = static_cast<int16_t>(le16(w.ecode));
  get_message(w.message, &out->message);
  out->reserved1000 = le32(w.reserved1000);
  return true;
}

// --- Switch-manager pipe protocol ----------------------------------------

void encode_meshmgr_request(const MeshmgrRequest& r, unsigned char out[kMeshmgrRequestSize]) {
  wire::MeshmgrRequest w;
  le32(w.command, r.command);
  le32(w.stop, r.stop);
  le32(w.seq, r.seq);
  le32(w.backupadapter, r.backupadapter);
  le32(w.primary, r.primary);
  le16(w.primaryport, r.primaryport);
  le16(w.reserved22, r.reserved22);
  le32(w.nodecount, r.nodecount);
  for (int i = 0; i < kMaxRequestNodes; ++i) le32(w.nodes[i], r.nodes[i]);
  raw_out(w.fabricname, r.fabricname);
  raw_out(w.backupname, r.backupname);
  raw_out(w.topologyname, r.topologyname);
  w.reserved135[0] = r.reserved135;
  memcpy(out, &w, sizeof w);
}

bool decode_meshmgr_request(const void* data, size_t len, MeshmgrRequest* out) {
  wire::MeshmgrRequest w;
  if (!load(data, len, &w)) return false;
  out->command = le32(w.command);
  out->stop = le32(w.stop);
  out->seq = le32(w.seq);
  out->backupadapter = le32(w.backupadapter);
  out->primary = le32(w.primary);
  out->primaryport = le16(w.primaryport);
  out->reserved22 = le16(w.reserved22);
  out->nodecount = le32(w.nodecount);
  for (int i = 0; i < kMaxRequestNodes; ++i) out->nodes[i] = le32(w.nodes[i]);
  raw_in(out->fabricname, w.fabricname);
  raw_in(out->backupname, w.backupname);
  raw_in(out->topologyname, w.topologyname);
  out->reserved135 = w.reserved135[0];
  return true;
}

void encode_meshmgr_response(const MeshmgrResponse& m, unsigned char out[kMeshmgrResponseSize]) {
  wire::MeshmgrResponse w;
  // Covers the struct completely, head and 15 entries, so the whole of it can be copied out.
  put_message(m, &w);
  memcpy(out, &w, sizeof w);
}

bool decode_meshmgr_response(const void* data, size_t len, MeshmgrResponse* out) {
  wire::MeshmgrResponse w;
  if (!load(data, len, &w)) return false;
  get_message(w, out);
  return true;
}

void encode_event_record(const MeshmgrResponse& m, unsigned char out[kFabricEventRecordSize]) {
  wire::MeshmgrResponse w;
  // Leaves the node entries of w uninitialized, which is harmless only because the copy below
  // stops at byte 264, where they begin.
  put_head(m, &w);
  memcpy(out, &w, kFabricEventRecordSize);
}

bool decode_event_record(const void* data, size_t len, MeshmgrResponse* out) {
  // Checks the length itself, since load() would demand the full 984 bytes.
  if (data == nullptr || len < kFabricEventRecordSize) return false;
  wire::MeshmgrResponse w;
  // Zeroes the part that the record doesn't supply, so get_message writes 15 zero entries and
  // clears any the output held before. node_count can still be above 0 then.
  memset(&w, 0, sizeof w);
  memcpy(&w, data, kFabricEventRecordSize);
  get_message(w, out);
  return true;
}

void encode_node_entry(const NodeEntry& e, unsigned char out[kNodeEntrySize]) {
  wire::NodeEntry w;
  put_node(e, &w);
  memcpy(out, &w, sizeof w);
}

bool decode_node_entry(const void* data, size_t len, NodeEntry* out) {
  wire::NodeEntry w;
  if (!load(data, len, &w)) return false;
  get_node(w, out);
  return true;
}

void encode_message_record(const MessageRecord& m, unsigned char out[kMessageRecordSize]) {
  wire::MessageRecord w;
  // All four argument slots are written, so the 152 bytes are complete even when argc is 0.
  put_record(m, &w);
  memcpy(out, &w, sizeof w);
}

bool decode_message_record(const void* data, size_t len, MessageRecord* out) {
  wire::MessageRecord w;
  if (!load(data, len, &w)) return false;
  get_record(w, out);
  return true;
}

bool first_word(const void* data, size_t len, uint16_t* out) {
  if (data == nullptr || len < 2) return false;
  // Reads single bytes, so the buffer needs no alignment, and the value is little-endian on any
  // host.
  const u8* p = static_cast<const u8*>(data);
  *out = static_cast<uint16_t>(p[0] | p[1] << 8);
  return true;
}

}  // namespace fsd
