// qdgsd: the group services daemon.
#include "GsdStart.h"
#include "NsInstall.h"
#include "StandInLayers.h"

int main(int argc, char** argv) { GsdMain(argc, argv, InstallNameServer(InstallStandInLayers())); }
