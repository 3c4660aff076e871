// Route patterns with typed parameters, and the runners of what a handler returns.
//
// A route pattern is a text of segments separated by "/"; the segments are the non-empty
// pieces, so leading, trailing and repeated "/" mean nothing. A segment that begins with "{"
// and ends with "}" is a placeholder; every other segment is literal and compared exactly.
//
//   {user_id}      parameter "user_id" of type str (the name is stripped of whitespace)
//   {id:int}       cut at the first ":": the name exactly as written ("id"), the type name
//                  stripped of whitespace and one of "int", "str", "float", "bool"
//
// Example:
//   match_pattern("/users/{id:int}", "/users/123")                     -> true
//   extract_params("/users/{id:int}", "/users/123", {})                -> {"id": 123LL}
//   detail::_parse_path_params("/users/{id:int}/posts/{post_id}")
//       -> {{"id", ParamType::kInt}, {"post_id", ParamType::kStr}}
//
// A parameter's value is its type applied to the path segment with the rules of Python's
// int(), float(), bool() and str() for ASCII text (see to_int, to_float, to_bool); bytes
// above 0x7F are never digits or whitespace (Python would also read Unicode digits and
// spaces, such as U+0661 or U+00A0).
//
// Handlers: a HandlerType is called with the request stream, the response to fill in and the
// route parameters; it returns nothing, a Generator or an AsyncGenerator, which the server
// then runs to its end with consume_generator / consume_async_generator before it sends the
// response. make_handler() adapts ordinary callables to HandlerType.
//
// Errors are std::invalid_argument with fixed texts (see each function); nothing here keeps
// state.
//
// Thread safety: every function is stateless and may be called from any thread at any time.
#ifndef PLOVIX_ROUTES_H_
#define PLOVIX_ROUTES_H_

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "plovix/async.h"

namespace plovix {

class RequestIO;
class Response;

// The four parameter types; their names in a pattern are "int", "str", "float", "bool".
enum class ParamType { kInt, kStr, kFloat, kBool };

// "int", "str", "float" or "bool".
std::string_view type_name(ParamType type) noexcept;

// The placeholders of a pattern, in pattern order: (name, type).
using ParamSpec = std::vector<std::pair<std::string, ParamType>>;

// A converted parameter: int -> long long, float -> double, bool -> bool, str -> std::string.
using ParamValue = std::variant<long long, double, bool, std::string>;

// The route parameters handed to a handler, by name.
using Params = std::map<std::string, ParamValue>;

// What a handler returns: nothing, a generator or an asynchronous generator.
using HandlerResult = std::variant<std::monostate, Generator, AsyncGenerator>;

// A request handler. The request stream and the response outlive the call and any generator
// it returns (until the response has been sent).
using HandlerType = std::function<HandlerResult(RequestIO&, Response&, const Params&)>;

// --- Python's conversions of a path segment ---------------------------------------------------

// int(text): surrounding whitespace (space, \t \n \v \f \r) is ignored; an optional
// "+" or "-"; decimal digits, single "_" allowed between two digits, leading zeros allowed.
// Throws std::invalid_argument "invalid literal for int() with base 10: " + repr(text) on
// anything else, and "int() result out of 64-bit range: " + repr(text) when the value does not
// fit a long long.
long long to_int(std::string_view text);

// float(text): whitespace and sign as for to_int; then "inf", "infinity" or "nan" in any
// letter case, or a decimal number: digits with an optional "." and fraction (at least one
// digit in all), an optional exponent "e"/"E" with optional sign and digits; single "_" only
// between two digits. Too large gives +-inf, too small +-0 (correctly rounded otherwise).
// Throws std::invalid_argument "could not convert string to float: " + repr(text).
double to_float(std::string_view text);

// bool(text): true for every non-empty text ("false" and "0" included).
bool to_bool(std::string_view text) noexcept;

// The type applied to `text`; throws what the conversion throws.
ParamValue convert_param(ParamType type, std::string_view text);

// Python's repr() of a text: quoted with ' (or " when the text holds ' but no "), with
// backslash escapes for \\, the quote, \t \n \r and other control bytes (\xNN). Bytes above
// 0x7F are copied unchanged. The same as text_repr() (plovix/parser.h), under the name the
// route conversions use.
std::string py_repr(std::string_view text);

// --- Route patterns -----------------------------------------------------------------------------

// Parses a parameter specification like "{id:int}" into (name, type): `param` is stripped of
// surrounding whitespace (as str.strip(): space, \t \n \v \f \r and \x1c-\x1f) and must then
// start with "{" and end with "}". With a ":" inside the braces the name is the part before
// the first ":", unchanged (spaces kept), and the type name the part after it, stripped;
// without one the name is the inner text stripped, of type str.
// Throws std::invalid_argument:
//   "Invalid parameter specification: " + the stripped text   (no braces around it)
//   "Unknown type: " + the stripped type name                  (not int, str, float, bool)
std::pair<std::string, ParamType> parse_param_spec(std::string_view param);

namespace detail {
// Parses a route pattern to extract parameter specifications: parse_param_spec of every
// piece of the pattern split at "/" that starts with "{" and ends with "}", in order; empty
// when there is none. Throws what parse_param_spec throws.
// (The leading underscore marks it as the server's own helper; it lives here, not at global
// scope, where such a name would be reserved.)
ParamSpec _parse_path_params(std::string_view pattern);
}  // namespace detail

// Checks if a path matches a route pattern: same number of segments, and each pattern segment
// equal to the path segment or a placeholder (which fits any text; its type is not tested).
// Raises no error of its own (only std::bad_alloc).
bool match_pattern(std::string_view pattern, std::string_view path);

// Extracts parameter values from a path: pairs the segments of `pattern` and `path` by
// position, as far as the shorter list reaches; each placeholder of the pattern is parsed
// anew with parse_param_spec (its errors propagate) and its type applied to the path segment;
// a later placeholder of the same name replaces an earlier one. `param_specs` is not
// consulted. When a conversion fails, throws std::invalid_argument
//   "Invalid value for parameter " + name + ": " + path segment
// with the conversion's std::invalid_argument nested in it (std::throw_with_nested).
Params extract_params(std::string_view pattern, std::string_view path,
                      const ParamSpec& param_specs);

// --- Handler runners -----------------------------------------------------------------------------

namespace detail {

template <typename A>
concept HasMemberCoAwait = requires(A&& a) { static_cast<A&&>(a).operator co_await(); };

template <typename A>
decltype(auto) get_awaiter(A&& a) {
  if constexpr (HasMemberCoAwait<A>) {
    return static_cast<A&&>(a).operator co_await();
  } else {
    return static_cast<A&&>(a);
  }
}

template <typename A>
using await_result_t = decltype(get_awaiter(std::declval<A>()).await_resume());

template <typename T>
struct IsTask : std::false_type {};
template <typename T>
struct IsTask<Task<T>> : std::true_type {};

}  // namespace detail

// Runs any awaitable from synchronous code: on a fresh event loop made on the calling thread
// for this one call (see run()), returning the awaitable's result; its exceptions propagate.
// On a thread that is already inside a running loop it throws std::runtime_error
// "asyncio.run() cannot be called from a running event loop" and the awaitable never starts.
// Accepts a Task (taken over) or any other awaitable (used in place; it must outlive the call,
// which a temporary argument does).
template <typename A>
auto await_in_sync(A&& awaitable) {
  if constexpr (detail::IsTask<std::remove_cvref_t<A>>::value && std::is_rvalue_reference_v<A&&>) {
    return run(std::move(awaitable));
  } else {
    // A lambda rather than a function template: see the compiler note in async.h.
    auto wrapper = [](A&& a) -> Task<detail::await_result_t<A&&>> {
      co_return co_await static_cast<A&&>(a);
    };
    return run(wrapper(std::forward<A>(awaitable)));
  }
}

// Runs `gen` to its end, discarding what it yields. An exception of the generator propagates.
void consume_generator(Generator gen);

// Runs `gen` to its end with await_in_sync, on a fresh loop on the calling thread, discarding
// what it yields. An exception of the generator propagates; on a thread that already runs a
// loop, await_in_sync's std::runtime_error, and the generator never starts.
void consume_async_generator(AsyncGenerator gen);

// --- Adapting callables to HandlerType ----------------------------------------------------------

// True for the return types a handler may have: void, Generator, AsyncGenerator (by value) and
// HandlerResult. Any other result would be dropped unread, so it is refused at compile time.
template <typename R>
inline constexpr bool is_handler_result_v =
    std::is_void_v<R> || std::is_same_v<R, Generator> || std::is_same_v<R, AsyncGenerator> ||
    std::is_same_v<R, HandlerResult>;

namespace detail {

// What F returns when the server calls it: with the parameters when it takes them, else
// without; void when F fits neither signature (is_handler_v checks that separately).
template <typename F>
auto handler_return() {
  if constexpr (std::is_invocable_v<F&, RequestIO&, Response&, const Params&>) {
    return std::type_identity<std::invoke_result_t<F&, RequestIO&, Response&, const Params&>>{};
  } else if constexpr (std::is_invocable_v<F&, RequestIO&, Response&>) {
    return std::type_identity<std::invoke_result_t<F&, RequestIO&, Response&>>{};
  } else {
    return std::type_identity<void>{};
  }
}

template <typename F>
using handler_return_t = typename decltype(handler_return<F>())::type;

template <typename F>
inline constexpr bool takes_handler_arguments_v =
    std::is_invocable_v<F&, RequestIO&, Response&, const Params&> ||
    std::is_invocable_v<F&, RequestIO&, Response&>;

template <typename F, typename... Args>
HandlerResult invoke_handler(F& handler, Args&&... args) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, Args...>>) {
    std::invoke(handler, std::forward<Args>(args)...);
    return std::monostate{};
  } else {
    return HandlerResult(std::invoke(handler, std::forward<Args>(args)...));
  }
}

// Throws std::invalid_argument "handler() got an unexpected keyword argument 'NAME'" for the
// first parameter (by name).
[[noreturn]] void throw_unexpected_parameter(const Params& params);

}  // namespace detail

// True when make_handler() accepts F: it takes (RequestIO&, Response&, const Params&) or
// (RequestIO&, Response&) and returns a type of is_handler_result_v.
template <typename F>
inline constexpr bool is_handler_v =
    detail::takes_handler_arguments_v<F> && is_handler_result_v<detail::handler_return_t<F>>;

// Adapts a callable taking (RequestIO&, Response&, const Params&), or just (RequestIO&,
// Response&), and returning void, Generator, AsyncGenerator or HandlerResult to a HandlerType.
// Any other return type (a std::string, an int, a Task<void>, a Generator&) does not compile,
// since the server could only drop it unread. A two-argument callable called with parameters
// throws std::invalid_argument "handler() got an unexpected keyword argument 'NAME'", as a
// function without keyword parameters would.
template <typename F>
HandlerType make_handler(F handler) {
  constexpr bool kWithParams = std::is_invocable_v<F&, RequestIO&, Response&, const Params&>;
  static_assert(detail::takes_handler_arguments_v<F>,
                "a handler takes (RequestIO&, Response&[, const Params&])");
  static_assert(is_handler_result_v<detail::handler_return_t<F>>,
                "a handler returns void, plovix::Generator, plovix::AsyncGenerator or "
                "plovix::HandlerResult; any other result would be ignored");
  if constexpr (!is_handler_v<F>) {
    return {};  // not reached: the assertions above have failed; this keeps their errors alone
  } else {
    return [handler = std::move(handler)](RequestIO& request, Response& response,
                                          const Params& params) mutable -> HandlerResult {
      if constexpr (kWithParams) {
        return detail::invoke_handler(handler, request, response, params);
      } else {
        if (!params.empty()) detail::throw_unexpected_parameter(params);
        return detail::invoke_handler(handler, request, response);
      }
    };
  }
}

}  // namespace plovix

#endif  // PLOVIX_ROUTES_H_
