/*
 * Rewrites HL7 formatted text in place. processEsc walks the text with extractEsc, which peels off
 * the plain text before each pair of escape characters and hands back what lies between them.
 * processEsc then acts on that sequence, passing line commands to doSpace and getIndent. The
 * indentation state lives only in the locals of one processEsc call, and cappedCount reads every
 * count.
 */
#include "hl7/hl7escape.h"

#include <algorithm>

#include "base/utils.h"

namespace {

// Decimal digits only, else 0; saturates at the cap instead of overflowing.
unsigned cappedCount(std::string_view theDigits) {
  // A sign or any other non-digit makes the whole count 0, so ".sp -2" adds no line ends and ".in
  // x" sets the indentation to 0.
  if (!isAllDigits(theDigits)) return 0;
  unsigned value = 0;
  for (char c : theDigits) {
    value = value * 10 + unsigned(c - '0');
    // value is below MaxCount before each step, so value * 10 + 9 cannot overflow; "12345" reaches
    // 1234 and returns 1000.
    if (value >= HL7Escape::MaxCount) return HL7Escape::MaxCount;
  }
  return value;
}

// strip() without the copy: sequences are compared many times per section and rarely kept.
std::string_view stripView(std::string_view theText) {
  while (!theText.empty() && isBlank(theText.front())) theText.remove_prefix(1);
  while (!theText.empty() && isBlank(theText.back())) theText.remove_suffix(1);
  return theText;
}

}  // namespace

void HL7Escape::processEsc(const std::string& theEncoding, std::string& theText) {
  if (theEncoding.size() < 5) return;  // no escape character to act on
  const char escCode = theEncoding[3];
  // Most lines carry no formatting at all: nothing to rewrite, so no copy.
  if (theText.find(escCode) == std::string::npos) return;
  unsigned indent = 0;
  bool indentPending = true;

  // The input moves out and stays alive in input, so remaining can view it while theText is
  // refilled from empty.
  const std::string input = std::move(theText);
  std::string_view remaining = input;
  theText.clear();
  theText.reserve(input.size());
  std::string escSeq;

  while (!remaining.empty()) {
    // Indentation goes before the first plain character of a line, after any sequences.
    if (indentPending && indent > 0 && remaining.front() != escCode) {
      theText.append(indent, ' ');
      indentPending = false;
    }
    // On false, the rest of the text, a lone escape character included, has already been appended,
    // so leaving the loop keeps it visible.
    if (!extractEsc(escCode, remaining, theText, escSeq)) break;

    const std::string_view seq = stripView(escSeq);
    if (seq == "F") {
      theText += theEncoding[0];
    } else if (seq == "S") {
      theText += theEncoding[1];
    } else if (seq == "R") {
      theText += theEncoding[2];
    } else if (seq == "E") {
      theText += theEncoding[3];
    } else if (seq == "T") {
      theText += theEncoding[4];
    } else if (seq == ".br") {
      theText += "\r\n";
      indentPending = true;
    } else if (seq.starts_with(".sp")) {
      doSpace(theText, std::string(seq));
      indentPending = true;
    } else if (seq.starts_with(".in")) {
      getIndent(indent, std::string(seq));
    }
    // Anything else, the empty sequence included, is dropped with its escape characters.
  }
}

bool HL7Escape::extractEsc(char theEscCode, std::string_view& theText, std::string& theLeftPart,
                           std::string& theEscSeq) {
  const std::size_t first = theText.find(theEscCode);
  const std::size_t second = first == std::string_view::npos ? first : theText.find(theEscCode, first + 1);
  if (second == std::string_view::npos) {
    theEscSeq.clear();
    theLeftPart.append(theText);
    theText = std::string_view();
    return false;
  }
  theLeftPart.append(theText.substr(0, first));
  // The escape characters themselves are dropped: "ab\F\cd" gives left part "ab" and sequence "F",
  // and "cd" remains.
  theEscSeq.assign(theText.substr(first + 1, second - first - 1));
  theText.remove_prefix(second + 1);
  return true;
}

void HL7Escape::getIndent(unsigned& theIndent, const std::string& theEscSeq) {
  std::string numStr = strip(std::string_view(theEscSeq).substr(std::min<std::size_t>(3, theEscSeq.size())));
  if (numStr.empty()) {
    theIndent = 0;
    return;
  }
  int direction = 0;
  if (numStr.front() == '+') direction = 1;
  if (numStr.front() == '-') direction = -1;
  if (direction != 0) numStr.erase(0, 1);
  const unsigned count = cappedCount(numStr);
  // Starting from indentation 4, ".in+3" gives 7, ".in-9" gives 0 and ".in2" gives 2. Both
  // operands are at most MaxCount, so the sum cannot overflow before the cap.
  if (direction > 0)
    theIndent = std::min(theIndent + count, MaxCount);
  else if (direction < 0)
    theIndent = count > theIndent ? 0 : theIndent - count;
  else
    theIndent = count;
}

void HL7Escape::doSpace(std::string& theText, const std::string& theEscSeq) {
  std::string numStr = strip(std::string_view(theEscSeq).substr(std::min<std::size_t>(3, theEscSeq.size())));
  // A bare ".sp" means one line end; a count replaces that default, so ".sp 0" adds none and ".sp
  // +3" adds three.
  unsigned count = 1;
  if (!numStr.empty()) {
    if (numStr.front() == '+') numStr.erase(0, 1);
    count = cappedCount(numStr);
  }
  for (unsigned k = 0; k < count; ++k) theText += "\r\n";
}
