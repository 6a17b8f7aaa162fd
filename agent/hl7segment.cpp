/*
 * Splits HL7 segment text into field strings and joins them back, with helpers that read
 * components, repetitions and timestamps out of one field. Parsing splits only at the field
 * separator and always appends one empty field, so positions count from 1 with the segment id at
 * position 1. Components and repetitions are cut from the field text by nthPart on each call and
 * are never stored. Writes go through SetField, which can strip the fixed encoding characters.
 */
#include "agent/hl7segment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "agent/agentexception.h"
#include "agent/settings.h"

namespace {

// Returned by reference for positions past the count, so it must live as long as the program.
const std::string kEmpty;
constexpr std::string_view kEncodingSet = "|^~\\&";

// The index-th part (from 1) of theText split at theSep; empty when there are fewer parts.
std::string nthPart(std::string_view theText, char theSep, unsigned theIndex) {
  std::size_t from = 0;
  // Skips theIndex-1 separators. For example, "A^B^C" with index 2 starts at 'B' and stops at the
  // next '^', giving "B". Index 4 runs out of separators and gives an empty string.
  for (unsigned k = 1; k < theIndex; ++k) {
    const std::size_t at = theText.find(theSep, from);
    if (at == std::string_view::npos) return std::string();
    from = at + 1;
  }
  const std::size_t to = theText.find(theSep, from);
  return std::string(theText.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
}

}  // namespace

std::size_t countOf(std::string_view theText, char theChar) noexcept {
  // memchr skips whole words at a time; a plain counting loop looks at every byte.
  std::size_t count = 0;
  const char* p = theText.data();
  const char* const end = p + theText.size();
  while (p != end) {
    const void* hit = std::memchr(p, theChar, std::size_t(end - p));
    if (!hit) break;
    ++count;
    p = static_cast<const char*>(hit) + 1;
  }
  return count;
}

HL7Segment::HL7Segment(unsigned theFieldCount, std::string_view theEncoding) {
  SetEncoding(theEncoding);
  itsFields.resize(theFieldCount);
  itsFieldCount = theFieldCount;
}

HL7Segment::HL7Segment(const char* theBuffer, int theLength, std::string_view theEncoding)
    : HL7Segment(std::string_view(theBuffer, theLength > 0 ? std::size_t(theLength) : 0), theEncoding) {}

HL7Segment::HL7Segment(std::string_view theString, std::string_view theEncoding) {
  SetEncoding(theEncoding);
  if (!theString.empty() && theString.back() == '\r') theString.remove_suffix(1);

  const char* p = theString.data();
  const char* const end = p + theString.size();
  // One allocation for the list: separators + the first field + the trailing empty one.
  itsFields.reserve(countOf(theString, field_sep) + 2);
  for (;;) {
    // At end no search is made, so text ending in a separator leaves the loop without a field
    // here.
    const void* hit = p == end ? nullptr : std::memchr(p, field_sep, std::size_t(end - p));
    if (!hit) {
      // The last part; when the text ended with a separator it is the trailing empty field.
      if (p != end || theString.empty()) itsFields.emplace_back(p, end);
      break;
    }
    const char* sep = static_cast<const char*>(hit);
    itsFields.emplace_back(p, sep);
    p = sep + 1;
  }
  itsFields.emplace_back();
  itsFieldCount = unsigned(itsFields.size());
}

void HL7Segment::SetEncoding(std::string_view theEncoding) {
  // Checked before any member changes, so a rejected string leaves the old characters in place.
  if (theEncoding.size() != 5) throw AgentException("invalid encoding characters");
  field_sep = theEncoding[0];
  comp_sep = theEncoding[1];
  repeat = theEncoding[2];
  escape = theEncoding[3];
  subcomp_sep = theEncoding[4];
}

std::string HL7Segment::encoding() const { return std::string{field_sep, comp_sep, repeat, escape, subcomp_sep}; }

const std::string& HL7Segment::GetField(unsigned theField) const {
  if (theField == 0) throw IException("invalid field position 0");
  // A position past the count gives the shared empty string, not an error.
  return theField > itsFieldCount ? kEmpty : itsFields[theField - 1];
}

void HL7Segment::SetField(unsigned theField, const std::string& theString, bool removeEncoding) {
  if (theField == 0 || theField > itsFieldCount)
    throw AgentException("setting invalid field index: " + std::to_string(theField));
  std::string value = theString;
  // MSH-2 holds the encoding characters themselves, so stripping them would leave it empty.
  if (removeEncoding && !(theField == 2 && itsFields[0] == "MSH")) RemoveEncoding(value);
  itsFields[theField - 1] = std::move(value);
}

void HL7Segment::RemoveEncoding(std::string& theString) {
  std::erase_if(theString, [](char c) { return kEncodingSet.find(c) != std::string_view::npos; });
}

void HL7Segment::AppendTo(std::string& theOut) const {
  for (std::size_t k = 0; k < itsFields.size(); ++k) {
    if (k) theOut += field_sep;
    theOut += itsFields[k];
  }
}

std::string HL7Segment::AsString() const {
  // One extra byte per field covers the count-1 separators with one to spare, so AppendTo never
  // grows the string.
  std::size_t size = itsFields.size();
  for (const auto& f : itsFields) size += f.size();
  std::string out;
  out.reserve(size);
  AppendTo(out);
  return out;
}

std::string HL7Segment::Component(unsigned theField, unsigned theComponent) const {
  if (theComponent == 0 || theField == 0) return std::string();
  return nthPart(GetField(theField), comp_sep, theComponent);
}

unsigned HL7Segment::NumberOfReps(unsigned theField) const {
  if (theField == 0) return 0;
  const std::string& f = GetField(theField);
  // For example, "a~b~c" has two repetition separators and gives 3.
  return f.empty() ? 0 : 1 + unsigned(std::count(f.begin(), f.end(), repeat));
}

std::string HL7Segment::Repetition(unsigned theField, unsigned theRep) const {
  if (theField == 0) return std::string();
  return nthPart(GetField(theField), repeat, theRep == 0 ? 1 : theRep);
}

TqTimeDate HL7Segment::TSToTimeDate(unsigned theField) const {
  // Out-of-range positions, 0 included, read as empty here instead of raising as GetField does for
  // 0. An empty text leaves every part at zero.
  const std::string& text = (theField == 0 || theField > itsFieldCount) ? kEmpty : itsFields[theField - 1];
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!text.empty()) {
    auto number = [&text](std::size_t thePosition) { return int(atoiRules(subString1(text, thePosition, 2))); };
    // Read from fixed places counted from 1: year 1-4, month 5-6, day 7-8, hour 9-10, minute
    // 11-12, second 13-14.
    year = int(atoiRules(subString1(text, 1, 4)));
    month = number(5);
    day = number(7);
    if (text.size() > 8) {
      hour = number(9);
      minute = number(11);
    }
    // Seconds need both digits: a 13-character text has none.
    if (text.size() > 13) second = number(13);
  }
  try {
    return TqTimeDate(ITime(hour, minute, second), IDate(month, day, year));
  } catch (const IException& e) {
    osError << ts() << "hl7segment: received invalid timestamp: " << "'" << text << "'" << std::endl;
    // Raised again after the log line, so the caller still decides what an invalid timestamp
    // means.
    throw IException(e);
  }
}

void HL7Segment::TimeDateToTS(unsigned theField, const TqTimeDate& theTime) {
  // Formatted here rather than by strftime, whose %Y does not pad years before 1000 to four digits.
  const IDate date = theTime.date();
  const ITime time = theTime.time();
  char text[32];
  // Six fields, the year at least four digits, make 14 characters for four-digit years, well
  // inside the 32-byte buffer.
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", date.year(), date.month(), date.day(), time.hours(),
                time.minutes(), time.seconds());
  SetField(theField, text, true);
}
