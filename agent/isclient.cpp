#include "agent/isclient.h"

int ISClient::Connect() { return 0; }
void ISClient::Disconnect() {}
bool ISClient::SendPending() { return false; }
void ISClient::HandleSockEvent(ipcSocket*, int, int) {}
