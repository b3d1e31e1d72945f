// The name server's installation into the daemon.
#include "NsInstall.h"

#include "GsdExit.h"
#include "MGGroupList.h"
#include "MGMessages.h"
#include "MGNameServerCalls.h"
#include "MGNodeInfoList.h"
#include "MGProtocols.h"
#include "NS.h"
#include "NsLower.h"
#include "PBBroadcast.h"
#include "PBDomain.h"
#include "PBRecovery.h"
#include "PBSend.h"
#include "PBThread.h"
#include "PBTracking.h"
#include "PBUpcalls.h"

namespace {

void FillLower(NsLower& l) {
  l.pbsInit = pbs_init;
  l.pbsSend = pbs_send;
  l.pbsSubmit = pbs_submit;
  l.mgBcast = [](MGGroup* g, PBContainer* c, int ackFlag, int pbMsgType) {
    MGBcast(g, c, ackFlag, static_cast<EPBMessageType>(pbMsgType));
    return 0;
  };
  l.pbsNackThis = pbs_NACK_this;
  l.pbsJoinDomain = pbs_join_domain;
  l.mgHandleInsertBcastP1 = [](MGGroup* g, PBContainer* c) {
    MGHandleInsertBcastP1(g, c, 0);  // the name server's group keeps every old member
    return 0;
  };
  l.mgInsertCommit = [](MGGroup* g) {
    MGInsertCommit(g);
    return 0;
  };
  l.mgHandleDeleteBcast = [](MGGroup* g, PBContainer* c) {
    MGHandleDeleteBcast(g, c);
    return 0;
  };
  l.mgInsertBcastP1Incarnation = [](NodeIncarnation& out, PBContainer* c) {
    MGInsertBcastP1Incarnation(out, c);
  };
  l.mgLookupCallback = MGLookupCallback;
  l.mgReissueLookups = MGReissueLookups;
  l.pbsFormDomain = pbs_form_domain;
  l.pbsReinit = pbs_reinit;
  l.pbsCancelBroadcast = pbs_cancel_broadcast;
  l.mgInsertAbort = MGInsertAbort;
  l.mgSendInsertP1ToAll = MGSendInsertP1ToAll;
  l.mgSendCommitToAll = MGSendCommitToAll;
  l.mgStartDeleteProtocol = MGStartDeleteProtocol;
  l.pbsDeleteDomainId = pbs_delete_domain_ID;
  l.pbsRecovered = pbs_recovered;
  l.pbsRecoveredNot = pbs_recovered__NOT;
  l.pbsUnget = pbs_unget;
  l.pbsNodeDown = pbs_node_down;
  l.pbsNodeUndown = pbs_node_undown;
  l.exitProcess = [](int status) { GsdExit(status); };
  // The take-over's calls.
  l.pbsNewDomainId = pbs_new_domain_ID;
  l.mgDomainChanged = MGDomainChanged;
  l.mgCreateDeleteBcast = MGCreateDeleteBcast;
}

void InitNameServer() {
  MGGroupsInNode::initialize();
  MGInsertedGroups::initialize();
  TheNameServer().Init();
}

}  // namespace

UpperLayerStart InstallNameServer(UpperLayerStart layers) {
  FillLower(gNsLower);
  // The calls that go up the layers: the broadcast service's into the
  // meta-group layer, the meta-group layer's into the name server.
  MGRegisterUpcalls();
  NsRegisterCalls();
  // The broadcast service's reports on members of the name server's group
  // and on members that leave any group it holds.
  gPbsNameServerHooks.nodeIsVelk = [](MGGroup* g, MGNodeInfo* m) {
    TheNameServer().NodeIsVelk(g, m);
  };
  gPbsNameServerHooks.nodeIsaPotatoe = [](MGGroup* g, MGNodeInfo* m) {
    TheNameServer().NodeIsaPotatoe(g, m);
  };
  gPbsNodeDown = [](MGGroup* g, MGNodeInfo* m) { (void)pbs_node_down(g, m); };
  gPbsPurgeNode = PBPendingMessage::PurgeNode;
  gNameServerSeam = &TheNameServer();
  // The state of the name server and of every meta-group at the top of
  // each log file.
  TopOfTheLogHooks hooks;
  hooks.nameServerDump = [] { TheNameServer().Dump(); };
  hooks.metaGroupDumpAll = MGGroup::dumpAll;
  SetTopOfTheLogHooks(hooks);
  layers.initNameServer = InitNameServer;
  return layers;
}
