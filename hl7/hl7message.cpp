#include "hl7/hl7message.h"

#include <cstring>
#include <memory>

#include "base/agentexception.h"

HL7Message::HL7Message(const char* theBuffer, unsigned long theSize) {
  std::string_view text(theBuffer, theSize);
  if (!text.empty() && text.front() == HL7StartBlock[0]) text.remove_prefix(HL7StartBlockLen);
  if (text.size() >= HL7EndBlockLen && text.substr(text.size() - HL7EndBlockLen) == HL7EndBlock)
    text.remove_suffix(HL7EndBlockLen);
  if (text.substr(0, 3) != "MSH") throw AgentException("Invalid HL7 message");

  // Characters 4 to 8, blank-padded, so the segment constructor never refuses them.
  char encoding[5] = {' ', ' ', ' ', ' ', ' '};
  for (std::size_t k = 0; k < 5 && 3 + k < text.size(); ++k) encoding[k] = text[3 + k];
  const std::string_view enc(encoding, 5);

  // The bytes are kept once; every segment's fields are spans of this one copy.
  const auto kept = std::make_shared<const std::string>(text);
  text = *kept;
  const char* const base = kept->data();
  // CR ends a segment; so do CR LF and a lone LF, which many senders write. Messages without an LF
  // (nearly all) take the plain CR search.
  const bool lineFeeds = text.find('\n') != std::string_view::npos;
  // One allocation for the list: a segment per CR, and one more when the text does not end with one.
  itsSegments.reserve(countOf(text, '\r') + 1);
  do {
    const std::size_t at = lineFeeds ? text.find_first_of("\r\n") : text.find('\r');
    const std::size_t size = at == std::string_view::npos ? text.size() : at;
    itsSegments.emplace_back(kept, std::size_t(text.data() - base), size, enc);
    if (at == std::string_view::npos) break;
    const bool crLf = text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n';
    text.remove_prefix(at + (crLf ? 2 : 1));
  } while (!text.empty());
}

const HL7Segment& HL7Message::GetSegment(unsigned long theSegment) const {
  if (theSegment == 0 || theSegment > itsSegments.size())
    throw AgentException("invalid segment number" + std::to_string(theSegment));
  return itsSegments[theSegment - 1];
}

void HL7Message::AppendTo(std::string& theOut, std::string_view theSegmentDelim) const {
  std::size_t size = theOut.size();
  for (const auto& s : itsSegments) {
    size += theSegmentDelim.size() + s.TextSize();
  }
  theOut.reserve(size);
  for (const auto& s : itsSegments) {
    s.AppendTo(theOut);
    theOut += theSegmentDelim;
  }
}

std::string HL7Message::AsString(std::string_view theSegmentDelim) const {
  std::string out;
  AppendTo(out, theSegmentDelim);
  return out;
}
