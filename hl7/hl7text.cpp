#include "hl7/hl7text.h"

#include <algorithm>

#include "hl7/hl7message.h"

namespace {

constexpr char escChar = HL7DefaultEncoding[3];
constexpr std::string_view breakCode = HL7BreakCode;

std::string indentCommand(char theSign, std::size_t theIndent) {
  std::string command(1, escChar);
  command += ".in";
  command += theSign;
  command += std::to_string(theIndent);
  command += escChar;
  return command;
}

}  // namespace

void HL7Text::fixEncoding(std::string& theText) {
  std::size_t specials = 0;
  for (const char c : theText) specials += std::string_view(HL7DefaultEncoding).find(c) != std::string_view::npos;
  if (specials == 0) return;
  // One pass gives what escaping the escape character first and the separators after it gives.
  std::string out;
  out.reserve(theText.size() + 2 * specials);
  for (const char c : theText) {
    char code = 0;
    switch (c) {
      case '\\': code = 'E'; break;
      case '|': code = 'F'; break;
      case '^': code = 'S'; break;
      case '~': code = 'R'; break;
      case '&': code = 'T'; break;
      default: break;
    }
    if (code) {
      out += escChar;
      out += code;
      out += escChar;
    } else {
      out += c;
    }
  }
  theText.swap(out);
}

void HL7Text::fixLineEnds(std::string& theText) {
  if (theText.find('\n') == std::string::npos) return;
  std::string out;
  out.reserve(theText.size() + theText.size() / 8);
  for (std::size_t k = 0; k < theText.size(); ++k) {
    const char c = theText[k];
    if (c == '\r' && k + 1 < theText.size() && theText[k + 1] == '\n') {
      out += breakCode;
      ++k;
    } else if (c == '\n') {
      out += breakCode;
    } else {
      out += c;
    }
  }
  theText.swap(out);
}

void HL7Text::fixIndent(std::string& theText) {
  // Built in one pass over the lines of the original text, so a command inserted here can never
  // be mistaken for part of the next break code.
  std::string out;
  out.reserve(theText.size() + 64);
  std::size_t pos = 0;
  while (pos < theText.size()) {
    const std::size_t first = theText.find_first_not_of(' ', pos);
    if (first == std::string::npos) {  // blanks at the very end stay as they are
      out.append(theText, pos, std::string::npos);
      break;
    }
    const std::size_t indent = first - pos;
    const std::size_t brk = theText.find(breakCode, first);
    const std::size_t lineEnd = brk == std::string::npos ? theText.size() : brk;
    if (indent > 0) out += indentCommand('+', indent);
    out.append(theText, first, lineEnd - first);
    if (indent > 0) out += indentCommand('-', indent);
    if (brk == std::string::npos) break;
    out += breakCode;
    pos = brk + breakCode.size();
  }
  theText.swap(out);
}

void HL7Text::extractBuffer(std::string& theIn, std::string& theOut, uint32_t theRoom, Charset theCharset) {
  if (theRoom == 0) {  // no limit: the whole rest is one piece
    theOut.swap(theIn);
    theIn.clear();
    return;
  }
  // Positions below are 1-based within the text not yet taken, which starts at theIn[taken].
  std::size_t roomLeft = theRoom;
  std::size_t taken = 0;
  const std::size_t size = theIn.size();
  while (taken < size && roomLeft > 0) {
    const std::size_t left = size - taken;
    std::size_t moveLen;
    const std::size_t escAt = theIn.find(escChar, taken);
    if (escAt == std::string::npos) {
      moveLen = left;
    } else {
      const std::size_t nextBR = escAt - taken + 1;
      const std::size_t closeAt = theIn.find(escChar, escAt + 1);
      const std::size_t endBR = closeAt == std::string::npos ? left : closeAt - taken + 1;
      const std::size_t lenBR = endBR - nextBR + 1;
      if (roomLeft >= lenBR + nextBR) {
        moveLen = endBR;
      } else if (taken == 0) {
        // Nothing taken yet: the piece reaches to the end of the first sequence, however long.
        moveLen = endBR;
        roomLeft = endBR;
      } else {
        moveLen = nextBR - 1;
      }
    }
    if (moveLen > roomLeft) moveLen = roomLeft;
    if (moveLen == 0) break;
    taken += moveLen;
    roomLeft -= moveLen;
  }
  const bool utf8 = theCharset == Charset::utf8 || theCharset == Charset::automatic;
  if (utf8 && taken > 0 && taken < size && isUtf8Continuation(static_cast<unsigned char>(theIn[taken]))) {
    // The cut falls inside plain text (sequences are ASCII); step back to the character's first
    // byte, when it is one whose sequence reaches past the cut.
    std::size_t lead = taken - 1;
    while (lead > 0 && taken - lead < 4 && isUtf8Continuation(static_cast<unsigned char>(theIn[lead]))) --lead;
    const std::size_t length = utf8SequenceLength(static_cast<unsigned char>(theIn[lead]));
    if (length > 1 && lead + length > taken) taken = lead > 0 ? lead : std::min(length, size);
  }
  theOut.assign(theIn, 0, taken);
  theIn.erase(0, taken);
}
