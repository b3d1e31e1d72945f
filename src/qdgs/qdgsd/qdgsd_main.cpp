// qdgsd: the group services daemon.
#include "GsdStart.h"
#include "NsInstall.h"
#include "SuppInstall.h"

int main(int argc, char** argv) {
  GsdMain(argc, argv, InstallSupplicantLayer(InstallNameServer(UpperLayerStart{})));
}
