#include "agent/isserver.h"

void ISServer::Setup() {}
void ISServer::HandleSockEvent(ipcSocket*, int, int) {}
