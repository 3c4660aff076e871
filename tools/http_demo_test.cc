// Runs the built plovix-http-demo and checks every line it prints.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The 38 lines the demo prints, in order: for each of its eight demonstrations a label line, then
// what was read back (URL or status, method or reason, headers and body) in the message layer's
// printed form.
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
  // This checks the table itself. The two parser demonstrations print 4 lines each and the six
  // stream demonstrations print 5 each, so 8 + 30 = 38.
  ASSERT_EQ(kExpected.size(), 38u);
  // `timeout` bounds the run should the demo ever hang.
  FILE* out = popen("timeout 60 " PLOVIX_BINARY_DIR "/plovix-http-demo", "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // Reading to end of file collects the whole output before pclose() waits for the process.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> lines;
  // Splitting on '\n' keeps no empty last element. "a\nb\n" and "a\nb" both give {"a","b"}, so a
  // missing final newline goes unnoticed while a stray blank line does not.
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

TEST(HttpDemoTest, OutputThatCannotBeWrittenIsAnError) {
  // Standard output is a pipe whose reader is gone; standard error is captured.
  int out[2], err[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(err), 0);
  ::close(out[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The parent already closed the read end of the out pipe, so the child's writes to standard
  // output fail.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  // The child must not hold the read end of err. The parent closes its own write ends after
  // spawning, so the read loop below reaches end of file once the child exits.
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::string path = PLOVIX_BINARY_DIR "/plovix-http-demo";
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string errors;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, n);
  ::close(err[0]);
  int status = 0;
  // The child is reaped only after standard error is drained, so it cannot stay blocked on a full
  // pipe.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // Exit status 1 together with this exact message means the demo reported the failed flush itself
  // rather than dying by a signal.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(errors, "Error: Could not write to standard output\n");
}

}  // namespace
