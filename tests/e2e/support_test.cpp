#include <gtest/gtest.h>

#include "support/agentprocess.h"

using namespace testsupport;

// The fixtures themselves: a loopback listener and client exchange framed bytes.
TEST(TestSupport, LoopbackExchange) {
  const unsigned short port = freePort();
  LoopbackListener listener(port);
  LoopbackClient client;
  ASSERT_TRUE(client.connect(port));
  LoopbackClient server = listener.accept();
  ASSERT_GE(server.fd(), 0);
  ASSERT_TRUE(client.sendFramed("MSH|^~\\&|A\r"));
  EXPECT_EQ(server.readFramed(), "\x0bMSH|^~\\&|A\r\x1c\x0d");
  client.close();
  EXPECT_TRUE(server.waitClosed());
}
