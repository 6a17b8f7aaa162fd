#pragma once
// HL7Segment: one HL7 v2 segment as an ordered list of field texts plus the encoding characters
// that split it. A value type; messages hold copies.
//
// Field numbering, used by every caller: positions count from 1 and position 1 holds the segment
// identifier. The field separator after "MSH" is consumed as a separator, so
//   MSH|^~\&|LAB|X    position 1 "MSH", 2 "^~\&" (= MSH-2), 3 "LAB" (= MSH-3): MSH position n = MSH-n;
//   PID|1||X1^^^H     position 1 "PID", 2 "1" (= PID-1), 4 "X1^^^H" (= PID-3): position n = field n-1.
// A parsed segment always ends with an empty field (see the parsing constructor).
//
// The encoding string carries the five characters in MSH-1, MSH-2 order: field separator,
// component separator, repetition separator, escape character, subcomponent separator ("|^~\&").

#include <string>
#include <string_view>
#include <vector>

#include "reportdb/tqtimedate.h"

using Field_List = std::vector<std::string>;

// Occurrences of theChar in theText.
std::size_t countOf(std::string_view theText, char theChar) noexcept;

// The encoding string of every message the agent builds.
inline constexpr char HL7DefaultEncoding[] = "|^~\\&";

class HL7Segment {
 public:
  // theFieldCount empty fields. Raises AgentException "invalid encoding characters" unless
  // theEncoding has exactly five characters.
  HL7Segment(unsigned theFieldCount, std::string_view theEncoding);
  // Parses segment text: one trailing CR is dropped, the rest is split at the field separator
  // only, and an empty field is appended unless the text ends with a separator, so 'PID|1' and
  // 'PID|1|' both give 'PID', '1', ''. An empty text gives two empty fields.
  HL7Segment(std::string_view theString, std::string_view theEncoding);
  HL7Segment(const char* theBuffer, int theLength, std::string_view theEncoding);

  // Field text; empty beyond the count. Position 0 is a caller error (IException).
  const std::string& GetField(unsigned theField) const;
  const std::string& operator[](unsigned theIndex) const { return GetField(theIndex); }

  // Replaces an existing field; never adds one. Raises AgentException "setting invalid field
  // index: <n>" for 0 or beyond the count. removeEncoding deletes "|^~\&" from the value, except
  // for MSH-2 when field 1 is already "MSH" (so builders set field 1 first).
  void SetField(unsigned theField, const std::string& theString, bool removeEncoding);

  // Fields joined by the field separator, no terminator.
  std::string AsString() const;
  // Appends AsString() to theOut (saves a temporary when building wire text).
  void AppendTo(std::string& theOut) const;

  // Component theComponent (from 1) of a field; empty when absent or for 0. Subcomponents are not split.
  std::string Component(unsigned theField, unsigned theComponent) const;
  // 0 for an empty field, else 1 + the number of repetition separators.
  unsigned NumberOfReps(unsigned theField) const;
  // Repetition theRep (from 1; 0 counts as 1) of a field; empty when absent.
  std::string Repetition(unsigned theField, unsigned theRep) const;

  // Reads YYYYMMDD[HHMM[SS]] from fixed positions. An impossible date is logged to agent.err as
  // "hl7segment: received invalid timestamp: '<text>'" and the IException is raised again.
  TqTimeDate TSToTimeDate(unsigned theField) const;
  // Stores theTime as YYYYMMDDHHMMSS through SetField(theField, text, true).
  void TimeDateToTS(unsigned theField, const TqTimeDate& theTime);

  unsigned ItsFieldCount() const noexcept { return itsFieldCount; }
  const Field_List& ItsFields() const noexcept { return itsFields; }
  char Field_sep() const noexcept { return field_sep; }
  char Repeat() const noexcept { return repeat; }
  char Comp_sep() const noexcept { return comp_sep; }
  char Subcomp_sep() const noexcept { return subcomp_sep; }
  char Escape() const noexcept { return escape; }
  // Rebuilt from the members: field, component, repetition, escape, subcomponent.
  std::string encoding() const;

  void SetEncoding(std::string_view theEncoding);
  // Deletes every character of the fixed set "|^~\&", whatever this segment's own encoding is.
  static void RemoveEncoding(std::string& theString);

 private:
  unsigned itsFieldCount = 0;
  Field_List itsFields;
  char field_sep = '|';
  char repeat = '~';
  char comp_sep = '^';
  char subcomp_sep = '&';
  char escape = '\\';
};
