#pragma once
// Zedu1Server: the inbound link's order conversion. Placeholder until the inbound link lands.

#include "agent/isserver.h"

class Zedu1Server : public ISServer {
 public:
  explicit Zedu1Server(uint16_t thePort) : ISServer(thePort) {}
};
