// The resource state-change record and its text form.
#include "qdgl_exc.h"
#include "qdgl_value.h"
#include "wygb.h"
#include "wytr.h"

namespace {

// Used both as the status of the thrown exc_t and as stream_out's return value; wygb_rc_map turns
// it into 31.
constexpr uint32_t kGeneralFailure = 0x20000004u;
// Error texts of this library: event 4 under the error bit.
constexpr wytr_event kError{0x06040000u};
constexpr uint32_t kReadId = 0x16010100u;
constexpr uint32_t kWriteId = 0x16010200u;

// Writes only while bit 0x8 of trcevents is set; the caller reports its failure either way.
void trace_catch(uint32_t id) {
  if (trcevents & 0x8u) kError(id, "In catch ERROR\n");
}

}  // namespace

wygb_state_changed::wygb_state_changed()
    : type_(Resource), state_(-1), who_(SenderStores) {}

wygb_state_changed::wygb_state_changed(ObjectType type, const wide uuid, const wide name,
                                       int state, WhoStores who)
    : type_(type), uuid_(uuid), name_(name), state_(state), who_(who) {}

wygb_state_changed::wygb_state_changed(qdgl_input& in)
    : type_(Resource), state_(-1), who_(SenderStores) {
  // Whatever a read or a conversion throws leaves as one exc_t with the general failure status, so
  // callers have a single type to catch and never see a half-read record.
  try {
    // The fields must be read in the order in which stream_out writes them, as the text carries no
    // field names.
    qdgl_value v;
    in >> v;
    // ObjectType has a fixed int32_t base, so a number without an enumerator, such as 7, is kept
    // as it is.
    type_ = static_cast<ObjectType>(v.as_int());
    qdgl_value uuid;
    in >> uuid;
    uuid_ = uuid.as_uni();
    qdgl_value name;
    in >> name;
    name_ = name.as_uni();
    qdgl_value state;
    in >> state;
    state_ = state.as_int();
    qdgl_value who;
    in >> who;
    who_ = static_cast<WhoStores>(who.as_int());
  } catch (...) {
    trace_catch(kReadId);
    exc_t::throw_qdgl_error("wygb_state_changed", __LINE__, kGeneralFailure,
                            "cannot read a state-change record");
  }
}

wygb_state_changed::wygb_state_changed(const wygb_state_changed& o) = default;
wygb_state_changed& wygb_state_changed::operator=(const wygb_state_changed& o) = default;
wygb_state_changed::~wygb_state_changed() = default;

int wygb_state_changed::stream_out(qdgl_output& out) const {
  try {
    out << static_cast<int>(type_);
    // Going through qdgl_value gives the quoted form that the reading constructor takes back with
    // as_uni: U-1 is written as "U-1" in quotes.
    qdgl_value(uuid_).stream_out(out);
    qdgl_value(name_).stream_out(out);
    out << static_cast<int>(state_);
    out << static_cast<int>(who_);
    return 0;
  } catch (...) {
    trace_catch(kWriteId);
    return static_cast<int>(kGeneralFailure);
  }
}
