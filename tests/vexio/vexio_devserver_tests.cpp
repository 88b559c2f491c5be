// vexio against the development server: its chunked-upload protocol, ranged
// downloads and scripted faults (Retry-After, trickle, reset).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "DevServer.h"
#include "TestSupport.h"
#include "VexioTestClient.h"

namespace qova_test {
namespace fs = std::filesystem;
namespace {

class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DevServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    setenv("QOVA_CA_FILE", server_->CaFile().c_str(), 1);
    token_ = server_->SignIn("alice", "alice-pw");
    ASSERT_FALSE(token_.empty());
    server_->Control("DELETE", "/_dev/faults", "");
  }
  Pairs Auth() const { return {{"X-User-Token", "Bearer " + token_}}; }
  std::string Resource(const std::string& name) const {
    return server_->BaseUrl() + "/api/v1/resources/" + name;
  }

  static DevServer* server_;
  ScopedEnv env_{"QOVA_CA_FILE"};
  TempFolder local_{"vexio_dev"};
  std::string token_;
};
DevServer* DevServerTest::server_ = nullptr;

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return data;
}

TEST_F(DevServerTest, ChunkedUploadThenRangedResume) {
  const uint64_t part = 256 * 1024;
  const std::string content = Pattern(3 * part + 4321);
  const fs::path source = local_.Path() / "up.bin";
  std::ofstream(source, std::ios::binary) << content;

  VexioClient client(MakeRecord(2000, 60, part));
  Call upload;
  upload.headers = Auth();
  upload.serverType = VEXIO_SERVER_TYPE_CHUNKED;
  client.Upload(upload, vexio_put, Resource("vexio-chunked.bin"), source.string(),
                vexio_transfer_chunked);
  ASSERT_TRUE(upload.Wait(60));
  ASSERT_EQ(upload.final, Call::kCompletion)
      << upload.code << " " << upload.textA << " " << upload.textB;
  EXPECT_GE(upload.code, 200);
  EXPECT_LT(upload.code, 300);

  // The download is cut once in the middle and resumed with a range.
  server_->InjectFault(R"({"method":"GET","path":"/api/v1/resources/vexio-chunked.bin","count":1,)"
                       R"("resetAfterBytes":300000})");
  const fs::path dest = local_.Path() / "down.bin";
  Call download;
  download.headers = Auth();
  download.chunkRetry = [](int, uint32_t, int, uint32_t) { return 1; };
  client.Download(download, Resource("vexio-chunked.bin"), dest.string());
  ASSERT_TRUE(download.Wait(60));
  EXPECT_EQ(download.final, Call::kCompletion) << download.code << " " << download.textA;
  std::ifstream in(dest, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
  std::lock_guard<std::mutex> lock(download.mutex);
  ASSERT_EQ(download.retryAsks.size(), 1u);
  EXPECT_EQ(std::get<0>(download.retryAsks[0]), 1);
  EXPECT_EQ(std::get<2>(download.retryAsks[0]), 32);
  EXPECT_GT(std::get<3>(download.retryAsks[0]), 0u);
}

TEST_F(DevServerTest, ScriptedFaultsBecomeOutcomes) {
  struct Case {
    const char* name;
    const char* fault;
    int code;
    const char* retryAfter;
  };
  const Case cases[] = {
      {"503 with Retry-After",
       R"({"method":"GET","path":"/api/v1/resources/x*","status":503,"retryAfter":"2"})", 503, "2"},
      {"trickle", R"({"method":"GET","path":"/api/v1/resources/x*","status":200,"trickle":true})",
       29, ""},
      {"reset",
       R"({"method":"GET","path":"/api/v1/resources/x*","status":200,"resetAfterBytes":10,)"
       R"("body":"0123456789012345678901234567890123456789"})",
       32, ""},
  };
  VexioClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Control("DELETE", "/_dev/faults", "");
    server_->InjectFault(c.fault);
    Call call;
    call.headers = Auth();
    call.timeout = 1;
    client.Send(call, vexio_get, Resource("x-missing"));
    ASSERT_TRUE(call.Wait(30));
    EXPECT_EQ(call.final, Call::kError);
    EXPECT_EQ(call.code, c.code) << call.textA;
    EXPECT_EQ(call.Header("Retry-After"), c.retryAfter);
  }
}

}  // namespace
}  // namespace qova_test
