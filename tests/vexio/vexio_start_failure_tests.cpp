// A process that has no file descriptor left when it makes its first vexio
// handle: requests fail with 27 instead of taking the application down. This
// program holds only this test, because the request driver is set up once
// per process, by the first handle.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include "VexioTestClient.h"

namespace qova_test {
namespace {

TEST(VexioStartFailureTest, RequestsFailWithoutDescriptorsForTheDriver) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's type checks probe memory through a pipe; with no descriptor left
  // they report every object as invalid. The plain and TSan runs cover this.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime uses";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Every descriptor below the lowest free one is taken: none can be opened.
  rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  {
    // The first handle sets the driver up, and fails to; descriptors are back
    // at once (sanitizer runtimes need some for their own checks), but the
    // driver stays as it was set up.
    std::optional<VexioClient> made;
    made.emplace();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    VexioClient& client = *made;
    for (int i = 0; i < 2; ++i) {
      Call call;
      ASSERT_NE(client.Send(call, vexio_get, "https://127.0.0.1:9/any"), 0u);
      vexioCancel(call.handle, call.id);  // harmless either way
      ASSERT_TRUE(call.Wait());
      std::lock_guard<std::mutex> lock(call.mutex);
      EXPECT_EQ(call.finals, 1);
      // Ended by the cancel or by the missing driver, never anything else.
      if (call.final == Call::kError)
        EXPECT_EQ(call.code, 27) << call.textA;
      else
        EXPECT_EQ(call.final, Call::kCancellation);
    }
    Call call;
    ASSERT_NE(client.Send(call, vexio_get, "https://127.0.0.1:9/any"), 0u);
    ASSERT_TRUE(call.Wait());
    std::lock_guard<std::mutex> lock(call.mutex);
    EXPECT_EQ(call.final, Call::kError);
    EXPECT_EQ(call.code, 27) << call.textA;
  }
}

}  // namespace
}  // namespace qova_test
