// The protocol manager's circular queues.
#include "SProtocolQueue.h"

// Member order matters here: size is declared before slots, so the clamped value is already set
// when the array is allocated, and a request of 0 gives one slot.
SProtocolQueue::SProtocolQueue(int32_t _size)
    : size(_size > 0 ? _size : 1), slots(new SVProtocol*[size > 0 ? size : 1]()) {}

Boolean SProtocolQueue::Append(SVProtocol* protocol) {
  slots[tail] = protocol;
  if (++tail == size) tail = 0;
  ++count;
  // Full and empty both have head equal to tail, so Take and Peek test count instead.
  return tail == head ? TRUE : FALSE;
}

SVProtocol* SProtocolQueue::Take() {
  if (count == 0) return nullptr;
  SVProtocol* protocol = slots[head];
  slots[head] = nullptr;
  if (++head == size) head = 0;
  --count;
  return protocol;
}

SVProtocol* SProtocolQueue::Peek() const { return count == 0 ? nullptr : slots[head]; }

void SProtocolQueue::Expand(int32_t newSize) {
  if (newSize < count) newSize = count;
  if (newSize < 1) newSize = 1;
  std::unique_ptr<SVProtocol*[]> grown(new SVProtocol*[newSize]());
  // At still reads through the old head and size, so the copy comes before both change.
  for (int32_t i = 0; i < count; ++i) grown[i] = At(i);
  slots = std::move(grown);
  size = newSize;
  head = 0;
  tail = count == size ? 0 : count;
}
