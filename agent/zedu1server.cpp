#include "agent/zedu1server.h"

#include "base/agentexception.h"
#include "hl7/hl7escape.h"
#include "hl7/hl7message.h"
#include "report/report.h"
#include "agent/settings.h"
#include "base/utils.h"
#include "report/reportstatus.h"
#include "report/zedu1report.h"
#include "reportdb/idaexception.h"

namespace {

[[noreturn]] void refuse(const std::string& theText) {
  throw AgentException(theText, ISServerRejectCode, IException::unrecoverable);
}

// Field n of a segment other than MSH sits at position n + 1 (the identifier is position 1).
constexpr unsigned pos(unsigned theHL7Field) { return theHL7Field + 1; }

void convertPV1(const HL7Segment& theSegment, Report& theReport) {
  std::string location(theSegment.Component(pos(3), 1));
  for (unsigned component = 2; component <= 3; ++component) {
    const std::string piece(theSegment.Component(pos(3), component));
    if (!location.empty() && !piece.empty()) location += ", ";
    location += piece;
  }
  theReport.setPatientLocation(location);
  theReport.setPatientLocationId(std::string(theSegment.Component(pos(3), 4)));
}

void convertPID(const HL7Segment& theSegment, Report& theReport) {
  theReport.setPatientID(std::string(theSegment.GetField(pos(3))));
  theReport.setPatientLast(std::string(theSegment.Component(pos(5), 1)));
  if (theReport.patientLast().empty()) refuse("Missing patient name: PID[5]");
  // HL7 person-name order: family, given, middle, suffix, prefix.
  theReport.setPatientFirst(std::string(theSegment.Component(pos(5), 2)));
  theReport.setPatientMiddle(std::string(theSegment.Component(pos(5), 3)));
  theReport.setPatientSuffix(std::string(theSegment.Component(pos(5), 4)));
  theReport.setPatientPrefix(std::string(theSegment.Component(pos(5), 5)));
  try {
    theReport.setPatientDOB(theSegment.TSToTimeDate(pos(7)).date());
  } catch (const IException&) {
    refuse("Invalid DOB timestamp: PID[7]");
  }
  theReport.setPatientGender(std::string(theSegment.GetField(pos(8))));
  theReport.setPatientStreet(std::string(theSegment.Component(pos(11), 1)));
  theReport.setPatientOtherDesig(std::string(theSegment.Component(pos(11), 2)));
  theReport.setPatientCity(std::string(theSegment.Component(pos(11), 3)));
  theReport.setPatientState(std::string(theSegment.Component(pos(11), 4)));
  theReport.setPatientZip(std::string(theSegment.Component(pos(11), 5)));
  theReport.setPatientCountry(std::string(theSegment.Component(pos(11), 6)));
  theReport.setPatientHomePhone(std::string(theSegment.GetField(pos(13))));
  theReport.setPatientWorkPhone(std::string(theSegment.GetField(pos(14))));
  theReport.setPatientSSN(std::string(theSegment.GetField(pos(19))));
}

void convertORC(const HL7Segment& theSegment, Report& theReport) {
  const std::string_view control = theSegment.GetField(pos(1));
  if (control == "SC") {
    const std::string_view orderStatus = theSegment.GetField(pos(5));
    if (orderStatus == "CM") {
      theReport.setStatus(std::string(StatusFinal));
    } else if (orderStatus == "CA") {
      theReport.setStatus(std::string(StatusCanceled));
    } else if (orderStatus == "IP") {
      theReport.setStatus(std::string(StatusChanged));
    }
  } else if (control == "NW") {
    theReport.setStatus(std::string(StatusAccessioned));
  }
  if (DebugOn) osLog << ts() << " Zedu1Server::HL7ToReport() ORC segment status[" << theReport.status() << "]" << std::endl;
  if (theReport.status().empty()) refuse("Invalid ORC segment.");
}

// Writes one part row per repetition of OBR-15, stopping at the first empty repetition.
void convertParts(const HL7Segment& theSegment, Report& theReport) {
  const TqTimeDate unset;
  std::pair<std::string, std::string> next = splitFirst(theSegment.GetField(pos(15)), theSegment.Repeat());
  while (!next.first.empty()) {
    const auto [partId, rest] = splitFirst(next.first, theSegment.Comp_sep());
    const auto [partShort, partLong] = splitFirst(rest, theSegment.Comp_sep());
    theReport.updatePart(partId, partShort, partLong, unset, unset);
    next = splitFirst(next.second, theSegment.Repeat());
  }
}

enum class ObrOutcome { goOn, endConversion };

// The case of the order: its id, its parts and its report type. endConversion for a final or
// cancelled case, which the link deletes.
ObrOutcome identifyCase(const HL7Segment& theSegment, Report& theReport) {
  theReport.setID(std::string(theSegment.Component(pos(3), 1)));
  if (DebugOn) osLog << "zedu1server: OBR Segment Report Id: " << theReport.iD() << std::endl;
  if (theReport.iD().empty()) refuse("Missing Report Id: OBR[3,1]");

  convertParts(theSegment, theReport);

  // A child order (parent filled in) is not a case of its own: it ends with an empty id, which the
  // link acknowledges without storing anything.
  if (!theSegment.GetField(pos(29)).empty()) {
    theReport.setID("");
    return ObrOutcome::goOn;
  }

  const char* label = nullptr;
  if (OBR_specimen_class == "seq3") {
    theReport.setType(std::string(theSegment.Component(pos(3), 2)));
    label = "OBR[3,2]";
  } else if (OBR_specimen_class == "seq4") {
    theReport.setType(std::string(theSegment.Component(pos(4), 1)));
    label = "OBR[4,1]";
  } else {
    refuse("agent.ini error, invalid specimen_class: " + OBR_specimen_class);
  }
  if (theReport.type().empty()) refuse("OBR Report Id: " + theReport.iD() + " Missing report type: " + label);

  // A final or cancelled case is deleted by the link; nothing after this point matters for it.
  return isFinalOrCanceled(theReport.status()) ? ObrOutcome::endConversion : ObrOutcome::goOn;
}

// The stored header of the case gives way to the order's (its status carried over by setupStatus).
void replaceHeader(Report& theReport) {
  theReport.setupStatus();

  // A failure here (logged by the report) fails the order: storing it on would leave the old
  // header, or a session lost inside the transaction, behind an "AA".
  const int replaced = theReport.delHeader();
  if (DebugOn) {
    osLog << ts() << (replaced == 1 ? "zedu1server: replacing accession: " : "zedu1server: adding new accession: ")
          << theReport.iD() << "." << std::endl;
  }
}

// The order's own fields of the header: accession time, notes, physicians.
void convertOrderFields(const HL7Segment& theSegment, Report& theReport) {
  if (theSegment.GetField(pos(7)).empty()) refuse("Missing accession timestamp: OBR[7]");
  try {
    theReport.setAccessionTime(theSegment.TSToTimeDate(pos(7)));
  } catch (const IException&) {
    refuse("Invalid timestamp: OBR[7]");
  }

  theReport.setOrderNotes(std::string(theSegment.GetField(pos(13))));
  // OBR-16.1 (the referring physician's code) has no place in the report.
  theReport.setReferringLast(std::string(theSegment.Component(pos(16), 2)));
  theReport.setReferringFirst(std::string(theSegment.Component(pos(16), 3)));
  theReport.setReferringMiddle(std::string(theSegment.Component(pos(16), 4)));
  theReport.setReferringSuffix(std::string(theSegment.Component(pos(16), 5)));
  theReport.setReferringPrefix(std::string(theSegment.Component(pos(16), 6)));
  theReport.setReferringDegree(std::string(theSegment.Component(pos(16), 7)));
  theReport.setHISSync(std::string(theSegment.GetField(pos(18))));

  // Inbound, the attending physician is OBR-31 and the owner OBR-32 (results go out one field later).
  const std::string_view attending = theSegment.GetField(pos(31));
  theReport.setAttendingID(attending.empty() ? std::string() : Zedu1Report::getOrvaneID(std::string(attending)));
  const std::string_view owner = theSegment.GetField(pos(32));
  theReport.setOwnerID(owner.empty() ? std::string() : Zedu1Report::getOrvaneID(std::string(owner)));
}

ObrOutcome convertOBR(const HL7Segment& theSegment, Report& theReport) {
  if (identifyCase(theSegment, theReport) == ObrOutcome::endConversion) return ObrOutcome::endConversion;
  // A child order ends with an empty id and stores nothing of its own.
  if (theReport.iD().empty()) return ObrOutcome::goOn;
  replaceHeader(theReport);
  convertOrderFields(theSegment, theReport);
  return ObrOutcome::goOn;
}

void convertOBX(const HL7Segment& theSegment, Report& theReport) {
  const std::string sectionID(theSegment.Component(pos(3), 1));
  const std::string shortTitle(theSegment.Component(pos(3), 2));
  if (sectionID.empty()) refuse("Missing section name: OBX[3]");

  std::string text;
  if (theSegment.ItsFieldCount() >= pos(5)) {
    // Each component of the observation value is one line of the section.
    const std::string_view value = theSegment.GetField(pos(5));
    const std::string brSeq = std::string(1, theSegment.Escape()) + ".br" + theSegment.Escape();
    text.reserve(value.size() + 16);
    // Whole runs between separators at a time, not character by character.
    std::string_view rest = value;
    for (std::size_t at; (at = rest.find(theSegment.Comp_sep())) != std::string_view::npos; rest.remove_prefix(at + 1)) {
      text.append(rest.substr(0, at));
      text += brSeq;
    }
    text.append(rest);
    HL7Escape::processEsc(theSegment.encoding(), text);
  }

  theReport.enableSentToHIS(theReport.status() == StatusAccessioned && text.empty() ? 0 : 1);
  theReport.setSectionText(text);
  theReport.setSectionShortTitle(shortTitle);
  theReport.delSection(sectionID);
  theReport.addSection(sectionID);
}

}  // namespace

Zedu1Server::Zedu1Server(uint16_t thePort) : ISServer(thePort) {}

Zedu1Server::~Zedu1Server() = default;

void Zedu1Server::HL7ToReport(const HL7Message& theMessage, Report& theReport) {
  const unsigned long count = theMessage.ItsSegmentCount();
  for (unsigned long i = 1; i <= count; ++i) {
    const HL7Segment& segment = theMessage.GetSegment(i);
    const std::string_view name = segment.GetField(1);
    if (name == "MSH") {
      continue;
    } else if (name == "PV1") {
      convertPV1(segment, theReport);
    } else if (name == "PID") {
      convertPID(segment, theReport);
    } else if (name == "ORC") {
      convertORC(segment, theReport);
    } else if (name == "OBR") {
      if (convertOBR(segment, theReport) == ObrOutcome::endConversion) return;
    } else if (name == "OBX") {
      convertOBX(segment, theReport);
    }
  }
}
