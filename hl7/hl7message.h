#pragma once
// HL7Message: an ordered list of HL7Segment values, parsed from one received message or built
// segment by segment. Also the framing constants shared by both TCP links.
//
// On the wire: HL7StartBlock, each segment followed by CR, HL7EndBlock.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "hl7/hl7segment.h"

inline constexpr char HL7StartBlock[] = "\x0B";       // one byte
inline constexpr char HL7EndBlock[] = "\x1C\x0D";     // two bytes
inline constexpr std::size_t HL7StartBlockLen = 1;
inline constexpr std::size_t HL7EndBlockLen = 2;
// Bounds every receive buffer: at most HL7MessageMaxLen - 1 bytes of one message are held.
inline constexpr std::size_t HL7MessageMaxLen = 60536;
inline constexpr char HL7BreakCode[] = "\\.br\\";   // the HL7 line-break escape
inline constexpr int HL7MessageMajorVersion = 1;
inline constexpr int HL7MessageMinorVersion = 0;

class HL7Message {
 public:
  HL7Message() = default;
  // Parses one framed or unframed message: a leading start block and a trailing end block are
  // dropped (only at the very ends; zero bytes are data), segments are split at CR with the
  // encoding taken from the five characters after "MSH" (blank-padded). Raises AgentException
  // "Invalid HL7 message" when the text does not begin with "MSH".
  HL7Message(const char* theBuffer, unsigned long theSize);
  explicit HL7Message(std::string_view theText) : HL7Message(theText.data(), theText.size()) {}
  virtual ~HL7Message() = default;
  HL7Message(const HL7Message&) = default;
  HL7Message& operator=(const HL7Message&) = default;
  HL7Message(HL7Message&&) noexcept = default;
  HL7Message& operator=(HL7Message&&) noexcept = default;

  // Stores its own copy; later changes to the caller's segment do not reach the message.
  void AppendSegment(HL7Segment theSegment) { itsSegments.push_back(std::move(theSegment)); }

  // Segment by position from 1. Raises AgentException "invalid segment number<n>" for 0 or
  // beyond the count.
  const HL7Segment& GetSegment(unsigned long theSegment) const;
  const HL7Segment& operator[](unsigned long theSegment) const { return GetSegment(theSegment); }
  unsigned long ItsSegmentCount() const noexcept { return itsSegments.size(); }

  // Each segment followed by theSegmentDelim (also after the last); no framing. CR for the wire,
  // "\n" for the logs.
  std::string AsString(std::string_view theSegmentDelim) const;
  void AppendTo(std::string& theOut, std::string_view theSegmentDelim) const;

 private:
  std::vector<HL7Segment> itsSegments;
};
