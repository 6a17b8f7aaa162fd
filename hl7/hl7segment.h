#pragma once
// HL7Segment: one HL7 v2 segment as an ordered list of field texts plus the encoding characters
// that split it. A value type; messages hold copies.
//
// The fields are spans of one shared, immutable text: a parsed message keeps its bytes once and
// every segment points into them, so parsing copies no field and reading one returns a view.
// A view stays valid while some segment or message holding that text lives. SetField builds a
// fresh text for its segment (builders are not on a hot path).
//
// Field numbering, used by every caller: positions count from 1 and position 1 holds the segment
// identifier. The field separator after "MSH" is consumed as a separator, so
//   MSH|^~\&|LAB|X    position 1 "MSH", 2 "^~\&" (= MSH-2), 3 "LAB" (= MSH-3): MSH position n = MSH-n;
//   PID|1||X1^^^H     position 1 "PID", 2 "1" (= PID-1), 4 "X1^^^H" (= PID-3): position n = field n-1.
// A parsed segment always ends with an empty field (see the parsing constructor).
//
// The encoding string carries the five characters in MSH-1, MSH-2 order: field separator,
// component separator, repetition separator, escape character, subcomponent separator ("|^~\&").

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/tqtimedate.h"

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
  // Parses theSize bytes at theBegin of theText, as above, keeping a share of theText instead of
  // a copy (a message parses all its segments out of one text this way).
  HL7Segment(std::shared_ptr<const std::string> theText, std::size_t theBegin, std::size_t theSize,
             std::string_view theEncoding);

  // Field text; empty beyond the count. Position 0 is a caller error (IException).
  std::string_view GetField(unsigned theField) const;
  std::string_view operator[](unsigned theIndex) const { return GetField(theIndex); }

  // Replaces an existing field; never adds one. Raises AgentException "setting invalid field
  // index: <n>" for 0 or beyond the count. removeEncoding deletes "|^~\&" from the value, except
  // for MSH-2 when field 1 is already "MSH" (so builders set field 1 first).
  void SetField(unsigned theField, const std::string& theString, bool removeEncoding);

  // Fields joined by the field separator, no terminator.
  std::string AsString() const;
  // Appends AsString() to theOut (saves a temporary when building wire text).
  void AppendTo(std::string& theOut) const;

  // Component theComponent (from 1) of a field; empty when absent or for 0. Subcomponents are not split.
  std::string_view Component(unsigned theField, unsigned theComponent) const;
  // 0 for an empty field, else 1 + the number of repetition separators.
  unsigned NumberOfReps(unsigned theField) const;
  // Repetition theRep (from 1; 0 counts as 1) of a field; empty when absent.
  std::string_view Repetition(unsigned theField, unsigned theRep) const;

  // Reads YYYYMMDD[HHMM[SS]] from fixed positions. An impossible date is logged to agent.err as
  // "hl7segment: received invalid timestamp: '<text>'" and the IException is raised again.
  TqTimeDate TSToTimeDate(unsigned theField) const;
  // Stores theTime as YYYYMMDDHHMMSS through SetField(theField, text, true).
  void TimeDateToTS(unsigned theField, const TqTimeDate& theTime);

  unsigned ItsFieldCount() const noexcept { return itsFieldCount; }
  // Copies of every field text, in order.
  Field_List ItsFields() const;
  // Bytes of AsString(), without building it.
  std::size_t TextSize() const noexcept;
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
  struct Span {
    std::uint32_t begin;
    std::uint32_t size;
  };
  // The field list of a segment: the first fields live inside the segment, so parsing a typical
  // segment allocates nothing for its list; a segment with more fields keeps the rest aside.
  class SpanList {
   public:
    static constexpr std::size_t Inline = 40;
    std::size_t size() const noexcept { return itsSize; }
    bool empty() const noexcept { return itsSize == 0; }
    const Span& operator[](std::size_t i) const noexcept { return i < Inline ? itsInline[i] : itsMore[i - Inline]; }
    Span& operator[](std::size_t i) noexcept { return i < Inline ? itsInline[i] : itsMore[i - Inline]; }
    void push_back(Span theSpan) {
      if (itsSize < Inline) itsInline[itsSize] = theSpan;
      else itsMore.push_back(theSpan);
      ++itsSize;
    }
    void resize(std::size_t theSize) {
      itsMore.resize(theSize > Inline ? theSize - Inline : 0);
      itsSize = theSize;
    }

   private:
    Span itsInline[Inline];
    std::vector<Span> itsMore;
    std::size_t itsSize = 0;
  };
  void parse(std::string_view theString);
  std::string_view field(const Span& theSpan) const noexcept { return {itsText->data() + theSpan.begin, theSpan.size}; }

  unsigned itsFieldCount = 0;
  std::shared_ptr<const std::string> itsText;
  SpanList itsFields;
  char field_sep = '|';
  char repeat = '~';
  char comp_sep = '^';
  char subcomp_sep = '&';
  char escape = '\\';
};
