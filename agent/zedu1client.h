#pragma once
// Zedu1Client: the outbound link's result messages. Placeholder until the outbound link lands.

#include "agent/isclient.h"

class Zedu1Client : public ISClient {
 public:
  Zedu1Client(const char* theServer, uint16_t thePort) : ISClient(theServer, thePort) {}
};
