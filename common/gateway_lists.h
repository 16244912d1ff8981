// The gateway alias lists, created by the shell before the kernel and
// administrator managers and freed after them. The managers borrow them;
// a null list means that gateway is not configured in this build or run,
// and its records are answered as the gateway's worker decides.
#pragma once

namespace fsrv {

class TMailAgentList;
class TMailBoxList;
class TICQAgentList;
class THTTPClientAgentList;
class THTTPServerAgentList;

struct TGatewayLists {
  TMailAgentList* mail = nullptr;
  TMailBoxList* boxes = nullptr;
  TICQAgentList* icq = nullptr;
  THTTPClientAgentList* httpClients = nullptr;
  THTTPServerAgentList* httpServers = nullptr;
};

}  // namespace fsrv
