#pragma once
// Zedu1Server: the pathology form of the inbound link. ISServer does the socket work, framing,
// acknowledgement and the transaction; this class only turns one parsed order into the link's
// Report (HL7ToReport).
//
// HL7ToReport walks the segments in order and acts on each as it meets it (PV1 location, PID
// patient, ORC status, OBR accession and parts, OBX sections); other segments are skipped. It
// refuses an order by throwing AgentException with error id ISServerRejectCode and the refusal
// text. Some Report operations write rows while it converts (parts, header removal, sections):
// the caller runs the whole order in one transaction, so a refusal leaves nothing behind.

#include <cstdint>

#include "agent/isserver.h"

class Zedu1Server : public ISServer {
 public:
  explicit Zedu1Server(uint16_t thePort);
  ~Zedu1Server() override;

  void HL7ToReport(const HL7Message& theMessage, Report& theReport) override;
};
