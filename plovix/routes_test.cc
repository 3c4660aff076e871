/*
 * Exercises the route helpers table by table: parse_param_spec forms and error texts,
 * _parse_path_params, match_pattern, extract_params, the Python-style int, float and bool
 * conversions with their exact messages, and repr quoting. The second half drives the runners with
 * small generators that append to a shared Log, so the order of entries shows what ran and when.
 * It also checks that await_in_sync uses a fresh loop per call and refuses to start inside a
 * running loop. Compile-time static_asserts pin which callable shapes make_handler accepts.
 */
#include "plovix/routes.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plovix {
namespace {

using ::testing::ElementsAre;
using Log = std::vector<std::string>;

// Returns the what() text of a std::invalid_argument thrown by f, or "<no error>" when f returns
// normally; any other exception type escapes to the test runner.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no error>";
}

// The text of the exception nested in the current one, or "" when there is none.
std::string nested_text(const std::exception& e) {
  // rethrow_if_nested throws only when e carries a nested exception, as std::throw_with_nested
  // gives; a nested exception of another type escapes the catch.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::invalid_argument& cause) {
    return cause.what();
  }
  return "";
}

// --- parse_param_spec -------------------------------------------------------------------

struct SpecCase {
  // The input text, and the name and type parse_param_spec must return for it.
  std::string param;
  std::string name;
  ParamType type;
};

TEST(ParseParamSpecTest, Forms) {
  // Rows cover stripping outside the braces, the name kept verbatim only when a type follows,
  // empty names, one brace pair removed from "{{a}}", and str.strip's whitespace set including
  // \x1c to \x1f.
  const SpecCase cases[] = {
      {"{id:int}", "id", ParamType::kInt},
      {"{user_id}", "user_id", ParamType::kStr},
      {"  {id:int}  ", "id", ParamType::kInt},
      {"{id: float }", "id", ParamType::kFloat},
      {"{id:str}", "id", ParamType::kStr},
      {"{flag:bool}", "flag", ParamType::kBool},
      {"{ name }", "name", ParamType::kStr},          // stripped without a type
      {"{ name :int}", " name ", ParamType::kInt},    // kept exactly with one
      {"{}", "", ParamType::kStr},
      {"{:bool}", "", ParamType::kBool},
      {"\t\n{x}\x1c\x1f\v\f\r", "x", ParamType::kStr},  // Python's ASCII whitespace
      {"{{a}}", "{a}", ParamType::kStr},
      {"{a:\tint\x1e}", "a", ParamType::kInt},
  };
  for (const auto& c : cases) {
    auto [name, type] = parse_param_spec(c.param);
    // Streaming the input after each check names the failing row.
    EXPECT_EQ(name, c.name) << c.param;
    EXPECT_EQ(type, c.type) << c.param;
  }
}

TEST(ParseParamSpecTest, ErrorTexts) {
  // Type names are compared exactly after stripping, so case, extra colons and empty types fail;
  // braces are checked after stripping, so "  id}  " reports "id}".
  const std::pair<std::string, std::string> cases[] = {
      {"{id:Int}", "Unknown type: Int"},
      {"{a:b:c}", "Unknown type: b:c"},
      {"{id:}", "Unknown type: "},
      {"{id:  }", "Unknown type: "},
      {"{x:list}", "Unknown type: list"},
      {"{x:integer}", "Unknown type: integer"},
      {"id", "Invalid parameter specification: id"},
      {"{id", "Invalid parameter specification: {id"},
      {"  id}  ", "Invalid parameter specification: id}"},
      {"{", "Invalid parameter specification: {"},
      {"}", "Invalid parameter specification: }"},
      {"", "Invalid parameter specification: "},
      {" \t ", "Invalid parameter specification: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { parse_param_spec(c.first); }), c.second) << c.first;
  }
}

// --- _parse_path_params ---------------------------------------------------------------

TEST(ParsePathParamsTest, Patterns) {
  using detail::_parse_path_params;
  EXPECT_EQ(_parse_path_params("/users/{id:int}/posts/{post_id}"),
            (ParamSpec{{"id", ParamType::kInt}, {"post_id", ParamType::kStr}}));
  // Empty segments from doubled or trailing slashes are skipped before placeholders are looked
  // for.
  EXPECT_EQ(_parse_path_params("//{a}//{b:float}/"),
            (ParamSpec{{"a", ParamType::kStr}, {"b", ParamType::kFloat}}));
  // A repeated name stays as two entries here, unlike extract_params, which keeps only the last
  // value.
  EXPECT_EQ(_parse_path_params("/a/{x}/b/{x:bool}"),
            (ParamSpec{{"x", ParamType::kStr}, {"x", ParamType::kBool}}));
  // A placeholder must fill a whole segment: "x{y}", " {x}" and "{x} " keep text outside the
  // braces and count as literals.
  for (std::string pattern : {"/", "", "/a/x{y}/b", "/a/ {x}", "/a/{x} ", "/users"}) {
    EXPECT_TRUE(_parse_path_params(pattern).empty()) << pattern;
  }
  EXPECT_EQ(error_of([] { detail::_parse_path_params("/a/{x:list}"); }), "Unknown type: list");
  // The bad type throws even after a good placeholder, so no partial list comes back.
  EXPECT_EQ(error_of([] { detail::_parse_path_params("/{ok}/{x:Int}"); }), "Unknown type: Int");
}

// --- match_pattern ------------------------------------------------------------------------

TEST(MatchPatternTest, Table) {
  struct Case {
    std::string pattern, path;
    bool fits;
  };
  // Types and type names are not checked and slashes only separate segments; segment count and
  // literal bytes alone decide, so "/a/b" fits "a//b/" and "/A" misses "/a".
  const Case cases[] = {
      {"/users/{id:int}", "/users/123", true},
      {"/users/{id:int}", "/users/abc", true},  // types are not tested
      {"/a/b", "a//b/", true},
      {"/a/b", "a/b", true},
      {"/", "", true},
      {"/", "//", true},
      {"", "", true},
      {"/{x:bogus}", "/y", true},  // nor type names
      {"/a", "/a/b", false},
      {"/a/b", "/a", false},
      {"/A", "/a", false},
      {"/a/{x}", "/a", false},
      {"/a/x{y}", "/a/xz", false},
      {"/a/{x}", "/b/1", false},
      {"/users/{id}", "/users/{id}", true},
      {"/%41", "/A", false},  // no decoding
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_pattern(c.pattern, c.path), c.fits) << c.pattern << " " << c.path;
  }
}

// --- extract_params -----------------------------------------------------------------------

TEST(ExtractParamsTest, Values) {
  struct Case {
    std::string pattern, path;
    Params expected;
  };
  // Rows show the last duplicate winning, surplus or missing path segments ignored, literals not
  // compared, "-0" read as 0, bool true for "false", and a spaced name kept when a type follows.
  const Case cases[] = {
      {"/users/{id:int}", "/users/123", {{"id", 123LL}}},
      {"/users/{id:int}", "/users/-0", {{"id", 0LL}}},
      {"/f/{b:bool}", "/f/false", {{"b", true}}},
      {"/f/{x:float}", "/f/1e3", {{"x", 1000.0}}},
      {"/a/{x}/b/{x}", "/a/1/b/2", {{"x", std::string("2")}}},
      {"/users/{id}", "/users/{id}", {{"id", std::string("{id}")}}},
      {"/a/{x}/{y}", "/a/1", {{"x", std::string("1")}}},
      {"/a/{x}", "/a/1/2/3", {{"x", std::string("1")}}},
      {"/a/{x}", "/b/1", {{"x", std::string("1")}}},  // literals are not compared
      {"/a/{ n }", "/a/v", {{"n", std::string("v")}}},
      {"/a/{ n :int}", "/a/5", {{" n ", 5LL}}},
      {"/{x:str}", "/{x:str}", {{"x", std::string("{x:str}")}}},
      {"/{x:bool}", "/{x:bool}", {{"x", true}}},
      {"/users/me", "/users/me", {}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_params(c.pattern, c.path, {}), c.expected) << c.pattern << " " << c.path;
  }
}

TEST(ExtractParamsTest, IgnoresTheGivenSpecs) {
  // The specs name another parameter and type, yet the result comes from the pattern alone, as a
  // string.
  ParamSpec misleading{{"other", ParamType::kInt}};
  EXPECT_EQ(extract_params("/{x}", "/7", misleading), (Params{{"x", std::string("7")}}));
}

TEST(ExtractParamsTest, RefusedValuesCarryTheirCause) {
  struct Case {
    std::string pattern, path, text, cause;
  };
  // Each row pairs the outer message naming the parameter and raw segment with the conversion's
  // own message nested inside; the last row shows the spaced name " n " kept in the text.
  const Case cases[] = {
      {"/users/{id:int}", "/users/abc", "Invalid value for parameter id: abc",
       "invalid literal for int() with base 10: 'abc'"},
      {"/{f:float}", "/1.2.3", "Invalid value for parameter f: 1.2.3",
       "could not convert string to float: '1.2.3'"},
      {"/{x:int}", "/{x:int}", "Invalid value for parameter x: {x:int}",
       "invalid literal for int() with base 10: '{x:int}'"},
      {"/{ n :int}", "/99999999999999999999", "Invalid value for parameter  n : 99999999999999999999",
       "int() result out of 64-bit range: '99999999999999999999'"},
  };
  for (const auto& c : cases) {
    try {
      extract_params(c.pattern, c.path, {});
      // Reaching this line means extract_params returned instead of throwing.
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.text);
      EXPECT_EQ(nested_text(e), c.cause);
    }
  }
}

TEST(ExtractParamsTest, BadTypeNameIsNotWrapped) {
  try {
    extract_params("/{x:list}", "/1", {});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    // An unknown type comes from parse_param_spec before any conversion, so it is not wrapped and
    // carries no nested cause.
    EXPECT_STREQ(e.what(), "Unknown type: list");
    EXPECT_EQ(nested_text(e), "");
  }
}

// --- conversions ----------------------------------------------------------------------

TEST(ConversionTest, IntAccepts) {
  // Underscores between digits, leading zeros, surrounding whitespace, signs and both ends of the
  // long long range are accepted.
  const std::pair<std::string, long long> cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {" 42 ", 42},
      {"\t\n\v\f\r42\r\n", 42},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"007", 7},
      {"0_0", 0},
      {"-1_0", -10},
      {"9223372036854775807", std::numeric_limits<long long>::max()},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"000000000000000000000000000001", 1},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(to_int(text), value) << text;
}

TEST(ConversionTest, IntRefuses) {
  // Every refusal quotes the input through py_repr; \x1c and \x1f are str.strip whitespace but not
  // int whitespace, so they make the text invalid.
  for (std::string text : {"", " ", "+", "-", "1_", "_1", "1__0", "+_1", "1 0", "- 5", "+-1",
                           "1.0", "1e3", "0x10", "abc", "\x1c" "7\x1f", "7\x1f"}) {
    EXPECT_EQ(error_of([&] { to_int(text); }),
              "invalid literal for int() with base 10: " + py_repr(text))
        << text;
  }
  // Outside ASCII nothing is a digit or a space (Python would read U+0661 as 1, skip U+00A0).
  EXPECT_THROW(to_int("\xd9\xa1"), std::invalid_argument);
  EXPECT_THROW(to_int("\xc2\xa0" "1"), std::invalid_argument);
  // The embedded NUL belongs to the string_view and shows as \x00 in the message, so the text is
  // not read as a C string.
  EXPECT_EQ(error_of([] { to_int(std::string("5\0", 2)); }),
            "invalid literal for int() with base 10: '5\\x00'");
  EXPECT_EQ(error_of([] { to_int(" x'y "); }), "invalid literal for int() with base 10: \" x'y \"");
  // The third text has only legal underscores, but its value, 10 to the 21st, exceeds the long
  // long range, so it gets the range message rather than the literal one.
  for (std::string text : {"9223372036854775808", "-9223372036854775809", "1_000_000_000_000_000_000_000"}) {
    EXPECT_EQ(error_of([&] { to_int(text); }), "int() result out of 64-bit range: " + py_repr(text))
        << text;
  }
  std::string long_text(300, 'x');
  // The expected message holds only the opening quote and 199 of the 300 characters, so long
  // inputs are shortened in the message.
  EXPECT_EQ(error_of([&] { to_int(long_text); }),
            "invalid literal for int() with base 10: '" + std::string(199, 'x'));
}

TEST(ConversionTest, FloatAccepts) {
  // 1e400 overflows to inf, 1e-400 underflows to zero, and 4.9e-324 rounds to the smallest
  // subnormal; underscores are accepted in the exponent as well.
  const std::pair<std::string, double> cases[] = {
      {"1e3", 1000.0},
      {"1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {" -2.5E-1 ", -0.25},
      {"+1E+2", 100.0},
      {"1_000.000_1", 1000.0001},
      {"1e1_0", 1e10},
      {"00.00", 0.0},
      {"0.1", 0.1},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},
      {" inf ", std::numeric_limits<double>::infinity()},
      {"-Infinity", -std::numeric_limits<double>::infinity()},
      {"+iNF", std::numeric_limits<double>::infinity()},
      {"123", 123.0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(to_float(text), value) << text;
  // Underflow keeps the sign: -1e-400 is a negative zero, which compares equal to 0.0, so signbit
  // is checked instead.
  EXPECT_TRUE(std::signbit(to_float("-1e-400")));
  // NaN never compares equal to itself, so these inputs are checked with isnan rather than in the
  // table above.
  for (std::string text : {"nan", "nAn", "+NaN", " -nan\t"}) {
    EXPECT_TRUE(std::isnan(to_float(text))) << text;
  }
}

TEST(ConversionTest, FloatRefuses) {
  // Refusals include forms strtod alone would read, such as "0x1p3" and "nan(1)", along with
  // misplaced underscores, inner spaces, a comma as decimal point and non-int whitespace.
  for (std::string text : {"", " ", ".", "+", "e5", "1e", "1e+", "1_.5", "1._5", "_1", "1_",
                           "1__0", "in", "infinit", "infinityy", "nanx", "nan(1)", "0x1p3",
                           "1.2.3", "- 1", "1 e5", "1e_5", "1_e5", "--1", "i nf", "1,5",
                           "abc", "1e5_", "\x1c" "7", "7\x1f"}) {
    EXPECT_EQ(error_of([&] { to_float(text); }),
              "could not convert string to float: " + py_repr(text))
        << text;
  }
}

TEST(ConversionTest, BoolIsTrueForAnyText) {
  // bool() looks only at emptiness, so words meaning false still give true.
  for (std::string text : {"false", "0", " ", "False", "no"}) EXPECT_TRUE(to_bool(text)) << text;
  EXPECT_FALSE(to_bool(""));
}

TEST(ConversionTest, ConvertParamAppliesTheType) {
  // int and float strip the segment, str keeps it verbatim, and bool("0") is true.
  EXPECT_EQ(convert_param(ParamType::kInt, " 12 "), ParamValue(12LL));
  EXPECT_EQ(convert_param(ParamType::kFloat, "2"), ParamValue(2.0));
  EXPECT_EQ(convert_param(ParamType::kBool, "0"), ParamValue(true));
  EXPECT_EQ(convert_param(ParamType::kStr, " 12 "), ParamValue(std::string(" 12 ")));
  for (ParamType t : {ParamType::kInt, ParamType::kStr, ParamType::kFloat, ParamType::kBool}) {
    // Each type_name spelling parses back to its own enumerator.
    EXPECT_EQ(parse_param_spec("{x:" + std::string(type_name(t)) + "}").second, t);
  }
}

TEST(ConversionTest, PyRepr) {
  // Double quotes are used only when the text holds ' but no ", with escapes for backslash and
  // control bytes; non-ASCII bytes are copied raw.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a'b\"c", "'a\\'b\"c'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\\b", "'a\\\\b'"},
      {"\t\n\r\x01\x7f", "'\\t\\n\\r\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& [text, repr] : cases) EXPECT_EQ(py_repr(text), repr) << text;
}

// --- runners --------------------------------------------------------------------------

Generator three_items(Log& log, bool fail) {
  // Logs before each of three yields, then either throws after the last or logs "end", so the log
  // shows how far consumption went.
  for (int i = 1; i <= 3; ++i) {
    log.push_back("item " + std::to_string(i));
    co_yield {};
  }
  // Thrown only after all three yields, so every item is logged before the exception reaches the
  // caller.
  if (fail) throw std::out_of_range("generator broke");
  log.push_back("end");
}

TEST(ConsumeGeneratorTest, RunsToItsEnd) {
  Log log;
  consume_generator(three_items(log, false));
  // "end" shows the generator was resumed past its last yield, not abandoned there.
  EXPECT_THAT(log, ElementsAre("item 1", "item 2", "item 3", "end"));
}

TEST(ConsumeGeneratorTest, PropagatesTheSameException) {
  Log log;
  try {
    consume_generator(three_items(log, true));
    FAIL() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "generator broke");
  }
  // The three items precede the throw, and no "end" follows.
  EXPECT_THAT(log, ElementsAre("item 1", "item 2", "item 3"));
}

AsyncGenerator async_items(Log& log, std::thread::id& ran_on, bool fail) {
  // Records its thread when the body starts; the tests read it to see where the generator ran, or
  // whether it started at all.
  ran_on = std::this_thread::get_id();
  for (int i = 1; i <= 3; ++i) {
    co_await sleep(0.001);
    // Logs whether a loop is running at this point; the tests expect "in loop", so the body runs
    // inside the loop await_in_sync creates.
    log.push_back(std::string("item ") + (in_running_loop() ? "in loop" : "no loop"));
    co_yield i;
  }
  if (fail) throw std::domain_error("async generator broke");
}

TEST(ConsumeAsyncGeneratorTest, RunsOnTheCallingThreadOnAFreshLoop) {
  Log log;
  std::thread::id ran_on;
  consume_async_generator(async_items(log, ran_on, false));
  EXPECT_EQ(log, Log(3, "item in loop"));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // After the call returns the thread is outside any loop: the fresh loop ended with the call.
  EXPECT_FALSE(in_running_loop());
}

TEST(ConsumeAsyncGeneratorTest, PropagatesTheSameException) {
  Log log;
  std::thread::id ran_on;
  EXPECT_THROW(consume_async_generator(async_items(log, ran_on, true)), std::domain_error);
  // The exception comes after all three items, so each was logged first.
  EXPECT_EQ(log.size(), 3u);
}

// Six threads drain generators at the same time; each must run on its own thread, so loops are per
// thread and not shared.
TEST(ConsumeAsyncGeneratorTest, ManyThreadsEachOnTheirOwnLoop) {
  constexpr int kThreads = 6;
  std::vector<Log> logs(kThreads);
  std::vector<std::thread::id> ran_on(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [&, i] { consume_async_generator(async_items(logs[i], ran_on[i], false)); });
  }
  for (int i = 0; i < kThreads; ++i) {
    // The id is read before join, since a joined std::thread no longer reports the id of the
    // thread it ran.
    std::thread::id id = threads[i].get_id();
    threads[i].join();
    EXPECT_EQ(logs[i].size(), 3u);
    EXPECT_EQ(ran_on[i], id);
  }
}

Task<int> value_after_sleep(int v, bool& started) {
  // Set as soon as the body runs, so a caller can tell whether await_in_sync started the task at
  // all.
  started = true;
  co_await sleep(0.001);
  co_return v;
}

// A minimal awaitable without operator co_await: await_ready is true, so the 5 from await_resume
// comes back without suspending.
struct ReadyInt {
  bool await_ready() const noexcept { return true; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  int await_resume() const noexcept { return 5; }
};

TEST(AwaitInSyncTest, EachCallOnAFreshLoop) {
  bool started = false;
  EXPECT_EQ(await_in_sync(value_after_sleep(1, started)), 1);
  // Consecutive calls each build and end their own loop, so the second succeeds after the first.
  EXPECT_EQ(await_in_sync(value_after_sleep(2, started)), 2);
  Task<int> lvalue = value_after_sleep(3, started);
  // An lvalue task is not taken over; await_in_sync wraps it in a new task and awaits it in place.
  EXPECT_EQ(await_in_sync(lvalue), 3);
  // ReadyInt goes through the same wrapping, with the result type taken from its await_resume.
  EXPECT_EQ(await_in_sync(ReadyInt{}), 5);
  await_in_sync(sleep(0.001));  // an awaitable that is not a task
  EXPECT_FALSE(in_running_loop());
}

// Runs inside the loop run() starts and calls both synchronous runners from there, logging each
// refusal text and whether the work ever started.
Task<Log> inside_a_loop() {
  Log seen;
  bool started = false;
  try {
    await_in_sync(value_after_sleep(1, started));
  } catch (const std::runtime_error& e) {
    seen.push_back(e.what());
  }
  seen.push_back(started ? "started" : "not started");
  Log items;
  std::thread::id ran_on;
  try {
    consume_async_generator(async_items(items, ran_on, false));
  } catch (const std::runtime_error& e) {
    seen.push_back(e.what());
  }
  // ran_on stays default-constructed unless the generator body ran.
  seen.push_back(ran_on == std::thread::id() ? "not started" : "started");
  co_return seen;
}

TEST(AwaitInSyncTest, RefusedInsideARunningLoopWithoutStarting) {
  const char* kText = "asyncio.run() cannot be called from a running event loop";
  // Both refusals carry the same message, and neither the task nor the generator began.
  EXPECT_THAT(run(inside_a_loop()), ElementsAre(kText, "not started", kText, "not started"));
}

// --- make_handler ---------------------------------------------------------------------

// Stand-ins: the handlers under test only pass the references on.
alignas(std::max_align_t) char request_storage[1];
alignas(std::max_align_t) char response_storage[1];
RequestIO& request = *reinterpret_cast<RequestIO*>(request_storage);
Response& response = *reinterpret_cast<Response*>(response_storage);

TEST(MakeHandlerTest, AdaptsResultsAndParameters) {
  Log log;
  auto plain = make_handler([&](RequestIO& q, Response& r) {
    // The adapter passes on the very request and response objects it was given, which the address
    // comparison checks.
    log.push_back(&q == &request && &r == &response ? "same objects" : "other objects");
  });
  // A void handler comes back as the monostate alternative.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain(request, response, {})));

  auto with_params = make_handler([&](RequestIO&, Response&, const Params& params) {
    log.push_back(std::to_string(std::get<long long>(params.at("id"))));
  });
  // The three-argument form receives the map as passed, so "7" is logged.
  with_params(request, response, {{"id", 7LL}});

  auto generator = make_handler([&](RequestIO&, Response&) { return three_items(log, false); });
  HandlerResult g = generator(request, response, {});
  ASSERT_TRUE(std::holds_alternative<Generator>(g));
  // Calling the adapted handler only creates the generator; its body runs once consume_generator
  // drives it, so the log still holds two entries here.
  EXPECT_EQ(log.size(), 2u);  // nothing ran yet
  consume_generator(std::get<Generator>(std::move(g)));

  std::thread::id ran_on;
  auto async = make_handler(
      [&](RequestIO&, Response&, const Params&) { return async_items(log, ran_on, false); });
  HandlerResult a = async(request, response, {});
  ASSERT_TRUE(std::holds_alternative<AsyncGenerator>(a));
  // The async result is drained on a fresh loop, adding three "in loop" entries after the
  // synchronous generator's.
  consume_async_generator(std::get<AsyncGenerator>(std::move(a)));

  EXPECT_THAT(log, ElementsAre("same objects", "7", "item 1", "item 2", "item 3", "end",
                               "item in loop", "item in loop", "item in loop"));
}

// A handler whose result the server would drop unread is refused at compile time.
template <typename R>
using Handler2 = R (*)(RequestIO&, Response&);
template <typename R>
using Handler3 = R (*)(RequestIO&, Response&, const Params&);
// Accepted: void, Generator, AsyncGenerator and HandlerResult results in either argument form;
// HandlerType itself passes, so an adapted handler can be adapted again.
static_assert(is_handler_v<Handler2<void>> && is_handler_v<Handler3<void>>);
static_assert(is_handler_v<Handler2<Generator>> && is_handler_v<Handler3<AsyncGenerator>>);
static_assert(is_handler_v<Handler2<HandlerResult>> && is_handler_v<HandlerType>);
// Refused: strings, ints, tasks, a Generator reference, and even monostate and bool, since only
// the exact listed types pass.
static_assert(!is_handler_v<Handler2<std::string>> && !is_handler_v<Handler3<std::string>>);
static_assert(!is_handler_v<Handler2<int>> && !is_handler_v<Handler2<Task<void>>>);
static_assert(!is_handler_v<Handler2<Task<int>>> && !is_handler_v<Handler2<Generator&>>);
static_assert(!is_handler_v<Handler2<std::monostate>> && !is_handler_v<Handler2<bool>>);
// The wrong number of arguments, or a type that cannot be called, fails takes_handler_arguments_v.
static_assert(!is_handler_v<void (*)(RequestIO&)> && !is_handler_v<int>);
// Lambdas, as they are registered, and a generic one that takes either form.
static_assert(is_handler_v<decltype([](RequestIO&, Response&) {})>);
static_assert(!is_handler_v<decltype([](RequestIO&, Response&) { return std::string("x"); })>);
// A coroutine lambda returning Task<void> is refused like any other unlisted result type.
static_assert(!is_handler_v<decltype([](RequestIO&, Response&) -> Task<void> { co_return; })>);
// A generic lambda fits the three-argument form first, and its int result is refused.
static_assert(!is_handler_v<decltype([](auto&&...) { return 42; })>);

TEST(MakeHandlerTest, TwoArgumentHandlerRefusesParameters) {
  bool called = false;
  auto h = make_handler([&](RequestIO&, Response&) { called = true; });
  // The handler is rejected before it runs, and the message names 'x', the smallest key of the
  // map.
  EXPECT_EQ(error_of([&] { h(request, response, {{"x", std::string("{x}")}, {"y", true}}); }),
            "handler() got an unexpected keyword argument 'x'");
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace plovix
