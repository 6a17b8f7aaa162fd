#pragma once
// HL7Escape: turns HL7 formatted text received in an order (OBX-5) into the plain text the report
// database stores: the escapes F S R E T (between escape characters) back to the encoding
// characters, .br and .sp to CR LF line ends, .in to leading blanks. Unknown or malformed sequences are dropped; an
// unpaired escape character stays. No member data: every call starts afresh.

#include <string>
#include <string_view>

class HL7Escape {
 public:
  // A hostile count must not make a gigantic text: .sp and .in counts, and the running
  // indentation, are capped at this many line ends or blanks.
  static constexpr unsigned MaxCount = 1000;

  // Replaces theText by its plain form; theEncoding is the segment's five encoding characters
  // (the escape character is the fourth).
  static void processEsc(const std::string& theEncoding, std::string& theText);

  // Takes the next sequence from the front of theText: appends the text before the first escape
  // character to theLeftPart, puts the text between the first two into theEscSeq and returns true.
  // With fewer than two escape characters appends all of theText to theLeftPart and returns false.
  static bool extractEsc(char theEscCode, std::string_view& theText, std::string& theLeftPart,
                         std::string& theEscSeq);

  // Applies an ".in" command: "+n" adds, "-n" subtracts (not below 0), "n" sets, nothing resets.
  static void getIndent(unsigned& theIndent, const std::string& theEscSeq);

  // Applies an ".sp" command: appends CR LF n times (1 without a count, 0 for a non-number).
  static void doSpace(std::string& theText, const std::string& theEscSeq);
};
