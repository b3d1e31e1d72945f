// The protocol answers of a protocol that carries nothing.
#include "SVProtocol.h"

#include "SSuppNotice.h"

char* SVProtocol::FillCurrProviders(int num, int width, void* dest, Boolean shortIds) {
  return PackValue(0, width, dest);
}

char* SVProtocol::FillChangingProviders(int num, int width, void* dest, Boolean shortIds) {
  return PackValue(0, width, dest);
}

char* SVProtocol::FillLeaveInfo(int count, int codeWidth, int padWidth, char* dest) { return dest; }

char* SVProtocol::FillCurrStateInfo(int width, void* dest) { return PackValue(0, width, dest); }

char* SVProtocol::FillProposedStateInfo(int lengthSize, void* dest) {
  return static_cast<char*>(dest);
}

char* SVProtocol::FillSourceStateInfo(int lengthSize, void* dest) {
  return static_cast<char*>(dest);
}

char* SVProtocol::FillProviderMessageInfo(int lengthSize, void* dest) {
  return static_cast<char*>(dest);
}
