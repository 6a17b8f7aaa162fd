// Orders with odd but real bytes, end to end on both engines: a zero byte anywhere refuses the
// whole message; segments ended by CR LF or LF alone read as with CR; an order without an OBR is
// acknowledged as before and says in agent.err why nothing was stored.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/inprocessagent.h"

namespace {

using inprocess::InProcessAgentTest;

std::vector<std::string> segments(const std::string& theOrc, const std::string& theId, const std::string& theObxText) {
  return {"MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|c1|P|2.1",
          "PID|1||00012345||DOE^JANE||19500101|F",
          theOrc,
          "OBR|1||" + theId + "^SURG||||199703151200||||||notes||P1^SKIN^Skin|1234^SMITH^JOHN|||||||||||||||U1",
          "OBX|1|FT|HIST^History||" + theObxText};
}

std::string join(const std::vector<std::string>& theSegments, const std::string& theEnd) {
  std::string out;
  for (const std::string& s : theSegments) out += s + theEnd;
  return out;
}

class InboundOrderTest : public InProcessAgentTest {
 protected:
  std::string newCase(const std::string& theEnd = "\r") {
    return join(segments("ORC|NW", "S1", "Lesion^on the arm."), theEnd);
  }
};

TEST_P(InboundOrderTest, SegmentsEndedByCrLfOrLfAloneAreStoredAsWithCr) {
  clear();
  ASSERT_EQ(sendOrder(newCase("\r")), "AA");
  const std::string stored = snapshot();
  ASSERT_NE(stored.find("on the arm."), std::string::npos) << stored;
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    clear();
    EXPECT_EQ(sendOrder(newCase(end)), "AA");
    EXPECT_EQ(snapshot(), stored);
  }
}

TEST_P(InboundOrderTest, OrderWithoutObrIsAcknowledgedAndSaysNothingWasStored) {
  clear();
  const std::string before = snapshot();
  EXPECT_EQ(sendOrder("MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|c7|P|2.1\rPID|1||1||DOE^JANE||19500101|F\r"
                      "ORC|NW\r"),
            "AA");
  EXPECT_EQ(snapshot(), before);
  EXPECT_NE(itsErr.text().find("isserver: readMessages(): order c7 holds no OBR segment; nothing stored.\n"),
            std::string::npos)
      << itsErr.text();
}

// A zero byte anywhere: refused whole, nothing stored or deleted. PostgreSQL cannot hold the byte
// in a text value and used to receive every value cut at it ("S1\0X" deleted case S1).
TEST_P(InboundOrderTest, ZeroByteAnywhereRefusesTheWholeMessage) {
  const std::string zero(1, '\0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"cancel of S1\\0X", join(segments("ORC|SC||||CA", "S1" + zero + "X", ""), "\r")},
      {"changed order with a zero in its text", join(segments("ORC|SC||||IP", "S1", "Lesion" + zero + "gone."), "\r")},
      {"new case with a zero in the patient name",
       join({"MSH|^~\\&|LAB|HOSP|PATH|HOSP|199703151430||ORM^O01|c1|P|2.1", "PID|1||1||DOE" + zero + "X^JANE||19500101|F",
             "ORC|NW", "OBR|1||S2^SURG||||199703151200", "OBX|1|FT|HIST^History||Text."},
            "\r")},
  };
  clear();
  ASSERT_EQ(sendOrder(newCase()), "AA");
  const std::string before = snapshot();
  for (const auto& [name, order] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sendOrder(order), "AR");
    EXPECT_NE(itsLastAck.find("|Message contains a zero byte\r"), std::string::npos) << itsLastAck;
    EXPECT_EQ(snapshot(), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, InboundOrderTest, ::testing::Values(TestDb::Engine::sqlite, TestDb::Engine::postgresql),
                         inprocess::engineName);

}  // namespace
