// Removing a connection while its long-poll worker waits in a long poll:
// the wait is the worker's interruption point, so the removal returns at
// once instead of waiting for the server's answer (or for ever, were the
// interruption lost on the way).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "E2ESupport.h"

namespace {

using namespace qovatest;
using TavroQOVA::QOVAEng;

TavroQOVA::QOVAError Ignore(TavroQOVA::QOVAFileObjList&, void*) {
  return TavroQOVA::QOVAError(TavroQOVA::QOVA_OK);
}

class LongPollStopTest : public E2ETest {
 protected:
  // The server holds an unchanged poll for its default 30 s.
  int HeldPolls() {
    const std::string body = server.Control("GET", "/_dev/longpolls", "");
    const auto colon = body.find(':');
    return colon == std::string::npos ? -1 : std::atoi(body.c_str() + colon + 1);
  }
};

TEST_F(LongPollStopTest, RemovingAConnectionEndsAHeldPollAtOnce) {
  ASSERT_EQ(SignIn(auth, "alice", "alice-pw").GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(Connect(auth, handle).GetQOVAError(), TavroQOVA::QOVA_OK);
  ASSERT_EQ(QOVAEng::RegisterLongPoll(handle, &Ignore, nullptr).GetQOVAError(), TavroQOVA::QOVA_OK);
  int held = 0;
  qova_test::WaitUntil([&] { return (held = HeldPolls()) >= 1; }, std::chrono::seconds(10),
                       std::chrono::milliseconds(50));
  ASSERT_EQ(held, 1);

  TavroQOVA::QOVAHandle removing = handle;
  handle = TavroQOVA::QOVAHandle();
  auto removed = std::async(std::launch::async, [removing]() mutable {
    return QOVAEng::RemoveQOVAConnection(removing).GetQOVAError();
  });
  if (removed.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "RemoveQOVAConnection still waits for the long-poll worker after 10 s";
    std::_Exit(1);  // the worker would keep the process alive
  }
  EXPECT_EQ(removed.get(), TavroQOVA::QOVA_OK);
}

}  // namespace
