// plovix-client's header map and output, on responses fed as bytes.
#include "tools/client_output.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plovix::tools {
namespace {

TEST(ClientOutputTest, HeaderMapRules) {
  HeaderList headers = header_map({"x=1", "a=b=c", "no-equals", " s = t ", "x=2", "host=h", "e="});
  HeaderList expected = {{"x", "2"}, {"a", "b=c"}, {" s ", " t "}, {"host", "h"}, {"e", ""}};
  EXPECT_EQ(headers, expected);
  EXPECT_TRUE(header_map({}).empty());
}

// Feeds `wire` into a ResponseIO from another thread (body bytes wait for a reader) and
// prints it; returns what was printed.
std::string print(const std::string& wire, bool code_only, int* status) {
  ResponseIO response;
  std::thread feeder([&] {
    response.write(wire);
    response.close();  // the end of the stream
  });
  std::FILE* out = std::tmpfile();
  *status = print_response(response, code_only, out);
  feeder.join();
  std::string text;
  std::rewind(out);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  std::fclose(out);
  return text;
}

TEST(ClientOutputTest, PrintsStatusHeadersAndBody) {
  int status = 0;
  EXPECT_EQ(print("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 5\r\n\r\nhello",
                  false, &status),
            "HTTP/1.1 200 OK\nx-a: 1\nx-a: 2\ncontent-length: 5\n\nhello");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(print("HTTP/1.1 204 No Content\r\n\r\n", false, &status),
            "HTTP/1.1 204 No Content\n\n");
}

TEST(ClientOutputTest, ResponseCodeAloneAndExitStatus) {
  int status = 0;
  EXPECT_EQ(print("HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\n\r\nabc", true, &status), "404");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(exit_status(399), 0);
  EXPECT_EQ(exit_status(400), 1);
  EXPECT_EQ(exit_status(200), 0);
}

TEST(ClientOutputTest, AStreamEndedBeforeItsStatusLineIsAnError) {
  ResponseIO response;
  response.close();
  std::FILE* out = std::tmpfile();
  EXPECT_THROW(print_response(response, false, out), std::runtime_error);
  std::fclose(out);
}

}  // namespace
}  // namespace plovix::tools
