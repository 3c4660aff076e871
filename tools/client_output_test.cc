// plovix-client's header map and output, on responses fed as bytes.
#include "tools/client_output.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace plovix::tools {
namespace {

// A repeated "x" keeps its first place with the last value "2", "no-equals" is dropped, "a=b=c"
// splits only at the first "=", spaces around " s = t " stay in name and value, and "e=" gives an
// empty value.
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
  // The write runs on its own thread because body bytes wait for a reader; written from this
  // thread, they would wait for a print_response that had not started.
  std::thread feeder([&] {
    response.write(wire);
    // Without the end of the stream, the body read loop in print_response would never see an empty
    // piece and would not return.
    response.close();  // the end of the stream
  });
  std::FILE* out = std::tmpfile();
  *status = print_response(response, code_only, out);
  feeder.join();
  std::string text;
  // The tmpfile's position sits after the printed bytes, so it is rewound before reading them
  // back.
  std::rewind(out);
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
  std::fclose(out);
  return text;
}

TEST(ClientOutputTest, PrintsStatusHeadersAndBody) {
  int status = 0;
  // Header names come back lowercased, each value of a repeated name gets its own line, and CRLF
  // line ends become "\n".
  EXPECT_EQ(print("HTTP/1.1 200 OK\r\nX-A: 1\r\nx-a: 2\r\nContent-Length: 5\r\n\r\nhello",
                  false, &status),
            "HTTP/1.1 200 OK\nx-a: 1\nx-a: 2\ncontent-length: 5\n\nhello");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(print("HTTP/1.1 204 No Content\r\n\r\n", false, &status),
            "HTTP/1.1 204 No Content\n\n");
}

TEST(ClientOutputTest, ResponseCodeAloneAndExitStatus) {
  int status = 0;
  // With code_only, only the status digits are printed: the 3-byte body "abc" is never read.
  EXPECT_EQ(print("HTTP/1.1 404 Not Found\r\ncontent-length: 3\r\n\r\nabc", true, &status), "404");
  EXPECT_EQ(status, 404);
  // The boundary sits between 399 and 400.
  EXPECT_EQ(exit_status(399), 0);
  EXPECT_EQ(exit_status(400), 1);
  EXPECT_EQ(exit_status(200), 0);
}

// Runs output_response on `wire` followed by the end of the input; returns standard output
// and standard error as "out|err" and sets `status` to the exit status.
std::string output(const std::string& wire, int* status) {
  ResponseIO response;
  std::thread feeder([&] {
    // A write that throws is swallowed so end_input still runs and the reader is never left
    // waiting.
    try {
      response.write(wire);
    } catch (const std::exception&) {
    }
    // This reason text reappears in the printed error, as in "stream ended after 4 of 9 body
    // bytes".
    response.end_input("stream ended");
  });
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  *status = output_response(response, false, out, err);
  feeder.join();
  std::string text;
  for (std::FILE* file : {out, err}) {
    std::rewind(file);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    // "|" marks where standard output ends and standard error begins.
    text += "|";
    std::fclose(file);
  }
  return text;
}

TEST(ClientOutputTest, AFailedResponseIsAnErrorWithExitStatus1) {
  const struct {
    std::string wire;
    std::string printed;
    int status;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhalf", 
       "HTTP/1.1 200 OK\ncontent-length: 9\n\nhalf|"
       "Error: Incomplete message: stream ended after 4 of 9 body bytes\n|",
       1},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 200 OK\ntransfer-encoding: chunked\n\n|"
       "Error: Incomplete message: Invalid character in chunk size\n|",
       1},
      {"HTTP/1.1 100 Continue\r\n\r\n",
       "|Error: Incomplete message: stream ended before the end of the header block\n|", 1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\ncontent-length: 2\n\nok||", 0},
      {"HTTP/1.1 404 Not Found\r\n\r\nto the end", "HTTP/1.1 404 Not Found\n\nto the end||", 1},
  };
  for (const auto& c : cases) {
    int status = -1;
    EXPECT_EQ(output(c.wire, &status), c.printed) << c.wire;
    EXPECT_EQ(status, c.status) << c.wire;
  }
}

TEST(ClientOutputTest, AStreamEndedBeforeItsStatusLineIsAnError) {
  ResponseIO response;
  // Closed before any byte, status() stays 0, so print_response throws instead of printing.
  response.close();
  std::FILE* out = std::tmpfile();
  EXPECT_THROW(print_response(response, false, out), std::runtime_error);
  std::fclose(out);
}

}  // namespace
}  // namespace plovix::tools
