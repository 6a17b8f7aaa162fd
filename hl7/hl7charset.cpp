#include "hl7/hl7charset.h"

#include <algorithm>

#include "base/utils.h"
#include "hl7/hl7message.h"

namespace {

constexpr char escChar = HL7DefaultEncoding[3];

struct MSH18Name {
  const char* name;  // upper case, as compared
  Charset charset;
};
constexpr MSH18Name kMSH18Names[] = {
    {"8859/1", Charset::iso8859_1},         {"8859/15", Charset::iso8859_15},
    {"UNICODE UTF-8", Charset::utf8},       {"UNICODE", Charset::utf8},
    {"UTF-8", Charset::utf8},               {"ISO-8859-1", Charset::iso8859_1},
    {"ISO-8859-15", Charset::iso8859_15},   {"WINDOWS-1252", Charset::windows1252},
    {"CP1252", Charset::windows1252},
};

// Decodes the UTF-8 sequence at theText[theAt] (valid, checked by the caller).
char32_t codePointAt(std::string_view theText, std::size_t theAt, std::size_t theLength) noexcept {
  const auto byte = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(theText[theAt + k])); };
  switch (theLength) {
    case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    default: return byte(0);
  }
}

void appendHexEscape(std::string_view theBytes, std::string& theOut) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  theOut += escChar;
  theOut += 'X';
  for (const char c : theBytes) {
    theOut += kHex[static_cast<unsigned char>(c) >> 4];
    theOut += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  theOut += escChar;
}

}  // namespace

bool HL7Charset::fromMSH18(std::string_view theValue, Charset& theCharset) {
  std::string value = strip(theValue.substr(0, theValue.find_first_of("~^")));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  for (const MSH18Name& n : kMSH18Names) {
    if (value == n.name) {
      theCharset = n.charset;
      return true;
    }
  }
  return false;
}

std::string_view HL7Charset::msh18Of(std::string_view theMessage) noexcept {
  if (!theMessage.empty() && theMessage.front() == HL7StartBlock[0]) theMessage.remove_prefix(1);
  if (theMessage.size() < 4 || theMessage.substr(0, 3) != "MSH") return {};
  const char separator = theMessage[3];
  const std::size_t end = std::min(theMessage.find_first_of("\r\n"), theMessage.size());
  // The separator after "MSH" is MSH-1 and MSH-2 follows it; each further separator starts a field.
  unsigned field = 2;
  std::size_t start = 4;
  for (std::size_t i = 4; i < end; ++i) {
    if (theMessage[i] != separator) continue;
    if (++field == 18) start = i + 1;
    else if (field == 19) return theMessage.substr(start, i - start);
  }
  return field >= 18 ? theMessage.substr(start, end - start) : std::string_view();
}

HL7Charset::Decoded HL7Charset::decodeMessage(std::string_view theMessage, Charset theSetting,
                                             std::string& theBuffer) {
  Decoded result;
  result.charset = theSetting;
  if (isAscii(theMessage)) {
    result.text = theMessage;
    return result;
  }
  fromMSH18(msh18Of(theMessage), result.charset);
  if (result.charset == Charset::utf8 || result.charset == Charset::automatic) {
    const std::size_t bad = invalidUtf8At(theMessage);
    if (bad == std::string_view::npos) {
      result.text = theMessage;
      return result;
    }
    if (result.charset == Charset::utf8) {
      const bool framed = !theMessage.empty() && theMessage.front() == HL7StartBlock[0];
      result.invalidAt = bad - (framed ? 1 : 0);
      return result;
    }
  }
  theBuffer.clear();
  appendAsUtf8(theMessage, result.charset, theBuffer);
  result.text = theBuffer;
  return result;
}

void HL7Charset::appendEncoded(std::string_view theUtf8, Charset theCharset, std::string& theOut) {
  std::string repaired;
  const std::string_view text = utf8View(theUtf8, repaired);
  if (theCharset == Charset::automatic || theCharset == Charset::utf8) {
    theOut.append(text);
    return;
  }
  theOut.reserve(theOut.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      theOut += char(lead);
      ++i;
      continue;
    }
    const std::size_t length = utf8SequenceLength(lead);
    const int byte = singleByteFor(theCharset, codePointAt(text, i, length));
    if (byte >= 0) theOut += char(byte);
    else appendHexEscape(text.substr(i, length), theOut);
    i += length;
  }
}
