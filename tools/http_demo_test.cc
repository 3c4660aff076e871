// Runs the built plovix-http-demo and checks every line it prints.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kExpected = {
    "HttpRequestParser()",
    "example.org/?test=1#test",
    "{'host': ['example.org'], 'content-length': ['4']}",
    "b'test'",
    "HttpResponseParser()",
    "OK",
    "{'content-length': ['13']}",
    "b'Hello, World!'",
    "Request()",
    "example.org/?test=1#test",
    "GET",
    "{'host': ['example.org'], 'content-length': ['4']}",
    "b'test'",
    "Response()",
    "200",
    "OK",
    "{'content-length': ['13']}",
    "b'Hello, World!'",
    "Request()",
    "example.org/?test=1",
    "GET",
    "{'content-length': ['4'], 'host': ['example.org']}",
    "b'test'",
    "Request() # chunked",
    "example.org/?test=1",
    "GET",
    "{'host': ['example.org'], 'transfer-encoding': ['chunked']}",
    "b'test'",
    "Response()",
    "200",
    "OK",
    "{'content-length': ['4']}",
    "b'test'",
    "Response() # chunked",
    "200",
    "OK",
    "{'transfer-encoding': ['chunked']}",
    "b'test'",
};

TEST(HttpDemoTest, PrintsTheThirtyEightLines) {
  ASSERT_EQ(kExpected.size(), 38u);
  // `timeout` bounds the run should the demo ever hang.
  FILE* out = popen("timeout 60 " PLOVIX_BINARY_DIR "/plovix-http-demo", "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  EXPECT_EQ(lines, kExpected);
}

}  // namespace
