/*
 * Stores the buffer pointer it is given, frees it with delete[] at destruction, and traces only
 * the length and address, never the contents.
 */
#include "SSuppContainer.h"

SSuppContainer::SSuppContainer(uint32_t length, char* buffer) : length_(length), buffer_(buffer) {}

SSuppContainer::~SSuppContainer() { delete[] buffer_; }

TraceStream& SSuppContainer::WriteData(TraceStream& ts) const {
  return ts << "Supp container[len:" << static_cast<unsigned long>(length_)
            << "/addr:" << static_cast<const void*>(buffer_) << "]";
}

TraceStream& operator<<(TraceStream& ts, const SSuppContainer& container) {
  return container.WriteData(ts);
}
