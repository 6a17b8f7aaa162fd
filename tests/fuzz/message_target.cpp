// Parse, serialise, parse again: the second parse must give the same segments, field for field.
#include <algorithm>
#include <string>
#include <string_view>

#include "base/agentexception.h"
#include "hl7/hl7message.h"
#include "fuzz/fuzztargets.h"

int FuzzMessage(const uint8_t* theData, std::size_t theSize) {
  const char* text = reinterpret_cast<const char*>(theData);
  try {
    HL7Message first(text, theSize);
    const std::string wire = first.AsString("\r");
    HL7Message second(wire.data(), wire.size());
    // Two kinds of text cannot round-trip and need only parse safely: a carriage return among the
    // encoding characters (the field separator is then the segment delimiter too), and framing
    // bytes inside the text (a last segment "\x1c" serialises to an end block).
    const std::string_view msh(wire.data(), std::min<std::size_t>(wire.size(), 8));
    if (msh.find('\r') == std::string_view::npos && wire.find_first_of("\x0b\x1c") == std::string::npos) {
      FUZZ_CHECK(second.ItsSegmentCount() == first.ItsSegmentCount());
      for (unsigned long s = 1; s <= second.ItsSegmentCount(); ++s)
        FUZZ_CHECK(first[s].AsString() == second[s].AsString());
    }
    // Reading any field, component or repetition stays in bounds.
    for (unsigned long s = 1; s <= first.ItsSegmentCount(); ++s) {
      const HL7Segment& seg = first[s];
      for (unsigned f = 0; f <= seg.ItsFieldCount() + 1; ++f) {
        (void)seg.Component(f, 1);
        (void)seg.Component(f, 3);
        (void)seg.Repetition(f, 2);
        (void)seg.NumberOfReps(f);
      }
    }
  } catch (const AgentException&) {
    // Text that does not begin with MSH is refused; that is the defined answer.
  }
  return 0;
}
