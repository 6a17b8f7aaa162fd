#include "agent/appserver.h"

void AppServer::Setup() {}
void AppServer::HandleSockEvent(ipcSocket*, int, int) {}
