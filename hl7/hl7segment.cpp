/*
 * Splits one HL7 segment into fields without copying them. Each constructor sets the encoding
 * characters, and parse records every field as a Span, an offset and length into the shared
 * itsText. GetField, Component, Repetition and TSToTimeDate then return or read views into that
 * text. Writers never edit the shared text: SetField builds a new one holding every field and
 * recomputes all spans, and TimeDateToTS writes through SetField. TextSize, AppendTo and AsString
 * rebuild the wire form from the spans, with one field separator between neighbours.
 */
#include "hl7/hl7segment.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/agentexception.h"
#include "base/logs.h"

namespace {

// This set is fixed: RemoveEncoding strips these characters even when the segment uses other
// encoding characters.
constexpr std::string_view kEncodingSet = "|^~\\&";

// The index-th part (from 1) of theText split at theSep; empty when there are fewer parts.
std::string_view nthPart(std::string_view theText, char theSep, unsigned theIndex) {
  // With '^', "A^B^C" gives "B" for index 2 and empty for index 4. Index 0 behaves like 1, so
  // callers guard against 0 themselves.
  std::size_t from = 0;
  for (unsigned k = 1; k < theIndex; ++k) {
    const std::size_t at = theText.find(theSep, from);
    if (at == std::string_view::npos) return {};
    from = at + 1;
  }
  const std::size_t to = theText.find(theSep, from);
  return theText.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from);
}

// Shared by every segment built empty, so that building one allocates only its span list.
const std::shared_ptr<const std::string>& emptyText() {
  static const auto text = std::make_shared<const std::string>();
  return text;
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

HL7Segment::HL7Segment(unsigned theFieldCount, std::string_view theEncoding) : itsText(emptyText()) {
  SetEncoding(theEncoding);
  itsFields.resize(theFieldCount);
  // SpanList::resize leaves inline entries as they were, so each one is set to the empty span
  // here.
  for (std::size_t k = 0; k < theFieldCount; ++k) itsFields[k] = Span{0, 0};
  itsFieldCount = theFieldCount;
}

HL7Segment::HL7Segment(const char* theBuffer, int theLength, std::string_view theEncoding)
    : HL7Segment(std::string_view(theBuffer, theLength > 0 ? std::size_t(theLength) : 0), theEncoding) {}

HL7Segment::HL7Segment(std::string_view theString, std::string_view theEncoding)
    : itsText(std::make_shared<const std::string>(theString)) {
  SetEncoding(theEncoding);
  parse(*itsText);
}

HL7Segment::HL7Segment(std::shared_ptr<const std::string> theText, std::size_t theBegin, std::size_t theSize,
                       std::string_view theEncoding)
    : itsText(std::move(theText)) {
  SetEncoding(theEncoding);
  parse(std::string_view(*itsText).substr(theBegin, theSize));
}

// theString lies inside *itsText.
void HL7Segment::parse(std::string_view theString) {
  // Only one trailing CR is dropped; a second one stays in the last field.
  if (!theString.empty() && theString.back() == '\r') theString.remove_suffix(1);

  const char* const base = itsText->data();
  const char* p = theString.data();
  const char* const end = p + theString.size();
  // Spans are offsets from the start of the whole shared text, not from theString, so field() adds
  // them back to itsText->data().
  const auto span = [base](const char* theFrom, const char* theTo) {
    return Span{std::uint32_t(theFrom - base), std::uint32_t(theTo - theFrom)};
  };
  itsFields.resize(0);
  for (;;) {
    const void* hit = p == end ? nullptr : std::memchr(p, field_sep, std::size_t(end - p));
    if (!hit) {
      // The last part; when the text ended with a separator it is the trailing empty field.
      if (p != end || theString.empty()) itsFields.push_back(span(p, end));
      break;
    }
    const char* sep = static_cast<const char*>(hit);
    itsFields.push_back(span(p, sep));
    p = sep + 1;
  }
  itsFields.push_back(Span{0, 0});
  itsFieldCount = unsigned(itsFields.size());
}

void HL7Segment::SetEncoding(std::string_view theEncoding) {
  if (theEncoding.size() != 5) throw AgentException("invalid encoding characters");
  field_sep = theEncoding[0];
  comp_sep = theEncoding[1];
  repeat = theEncoding[2];
  escape = theEncoding[3];
  subcomp_sep = theEncoding[4];
}

std::string HL7Segment::encoding() const { return std::string{field_sep, comp_sep, repeat, escape, subcomp_sep}; }

std::string_view HL7Segment::GetField(unsigned theField) const {
  if (theField == 0) throw IException("invalid field position 0");
  return theField > itsFieldCount ? std::string_view() : field(itsFields[theField - 1]);
}

void HL7Segment::SetField(unsigned theField, const std::string& theString, bool removeEncoding) {
  if (theField == 0 || theField > itsFieldCount)
    throw AgentException("setting invalid field index: " + std::to_string(theField));
  std::string value = theString;
  // MSH-2 holds the encoding characters themselves, which removal would wipe out entirely.
  if (removeEncoding && !(theField == 2 && field(itsFields[0]) == "MSH")) RemoveEncoding(value);
  // A new text for this segment alone: others sharing the old one keep seeing it unchanged.
  auto text = std::make_shared<std::string>();
  // Exact size: the old text, minus the replaced field, plus the new value.
  text->reserve(TextSize() - itsFields[theField - 1].size + value.size());
  SpanList spans;
  spans.resize(itsFields.size());
  for (std::size_t k = 0; k < itsFields.size(); ++k) {
    if (k) *text += field_sep;
    const std::string_view part = k == theField - 1 ? std::string_view(value) : field(itsFields[k]);
    spans[k] = Span{std::uint32_t(text->size()), std::uint32_t(part.size())};
    text->append(part);
  }
  itsText = std::move(text);
  itsFields = std::move(spans);
}

void HL7Segment::RemoveEncoding(std::string& theString) {
  std::erase_if(theString, [](char c) { return kEncodingSet.find(c) != std::string_view::npos; });
}

Field_List HL7Segment::ItsFields() const {
  Field_List fields;
  fields.reserve(itsFields.size());
  for (std::size_t k = 0; k < itsFields.size(); ++k) fields.emplace_back(field(itsFields[k]));
  return fields;
}

std::size_t HL7Segment::TextSize() const noexcept {
  // One separator sits between each pair of fields: "PID", "1", "" is 3 + 1 + 0 + 2 = 6 bytes,
  // "PID|1|".
  std::size_t size = itsFields.empty() ? 0 : itsFields.size() - 1;
  for (std::size_t k = 0; k < itsFields.size(); ++k) size += itsFields[k].size;
  return size;
}

void HL7Segment::AppendTo(std::string& theOut) const {
  for (std::size_t k = 0; k < itsFields.size(); ++k) {
    if (k) theOut += field_sep;
    theOut.append(field(itsFields[k]));
  }
}

std::string HL7Segment::AsString() const {
  std::string out;
  out.reserve(TextSize());
  AppendTo(out);
  return out;
}

std::string_view HL7Segment::Component(unsigned theField, unsigned theComponent) const {
  // nthPart reads index 0 as 1, so 0 is refused here to keep components counted from 1.
  if (theComponent == 0 || theField == 0) return {};
  return nthPart(GetField(theField), comp_sep, theComponent);
}

unsigned HL7Segment::NumberOfReps(unsigned theField) const {
  if (theField == 0) return 0;
  const std::string_view f = GetField(theField);
  // Repetition separators anywhere in the field count: "A~B" gives 2 and "A" gives 1.
  return f.empty() ? 0 : 1 + unsigned(std::count(f.begin(), f.end(), repeat));
}

std::string_view HL7Segment::Repetition(unsigned theField, unsigned theRep) const {
  if (theField == 0) return {};
  return nthPart(GetField(theField), repeat, theRep == 0 ? 1 : theRep);
}

TqTimeDate HL7Segment::TSToTimeDate(unsigned theField) const {
  // Checked inline rather than through GetField, so position 0 gives an empty text instead of an
  // IException.
  const std::string_view text =
      (theField == 0 || theField > itsFieldCount) ? std::string_view() : field(itsFields[theField - 1]);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!text.empty()) {
    // Positions count from 1: year at 1 (four digits), then month at 5, day at 7, hour at 9,
    // minute at 11 and second at 13, two digits each.
    auto number = [&text](std::size_t thePosition) { return int(atoiRules(subString1(text, thePosition, 2))); };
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
  // The time and date constructors raise IException for values they refuse; the text is logged
  // before the same exception goes on.
  try {
    return TqTimeDate(ITime(hour, minute, second), IDate(month, day, year));
  } catch (const IException& e) {
    osError << ts() << "hl7segment: received invalid timestamp: " << "'" << text << "'" << std::endl;
    throw IException(e);
  }
}

void HL7Segment::TimeDateToTS(unsigned theField, const TqTimeDate& theTime) {
  // Formatted here rather than by strftime, whose %Y does not pad years before 1000 to four digits.
  const IDate date = theTime.date();
  const ITime time = theTime.time();
  // snprintf bounds the output to the buffer, and "%04d" pads year 999 to "0999".
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", date.year(), date.month(), date.day(), time.hours(),
                time.minutes(), time.seconds());
  SetField(theField, text, true);
}
