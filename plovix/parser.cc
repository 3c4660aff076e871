// The only file that includes llhttp.h. Each llhttp callback is a trampoline into the C++
// sink that catches every exception, stores it and stops the parser with HPE_USER; feed()
// rethrows it once llhttp_execute has returned, so no exception crosses the C code.
#include "plovix/parser.h"

#include <llhttp.h>

#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace plovix {

namespace {

// Bytes of a start line that no span reports: "HTTP/", the separators and the CRLF.
constexpr std::size_t kRequestLineFraming = 9;   // "M T HTTP/1.1\r\n": 2 SP, "HTTP/", CRLF
constexpr std::size_t kStatusLineFraming = 12;   // "HTTP/1.1 200 R\r\n": "HTTP/", 2 SP, code, CRLF
constexpr std::size_t kFieldLineFraming = 4;     // ": " and CRLF
constexpr std::size_t kEndOfBlock = 2;           // the empty line

}  // namespace

struct HttpParser::Impl {
  Impl(HttpParser& owner, ParserEvents& events, Mode mode, HeadLimits limits, bool hold_head)
      : owner(owner), events(events), mode(mode), limits(limits), hold_head(hold_head) {}

  llhttp_t parser;
  HttpParser& owner;
  ParserEvents& events;
  const Mode mode;
  const HeadLimits limits;
  // A response parser in kOneMessage mode holds each head until it knows whether the response
  // is interim (skipped) or final (reported whole).
  const bool hold_head;
  // Spans may arrive in pieces: they are collected here and reported on *_complete.
  std::string url, status, field, value;
  std::exception_ptr error;  // what a sink method threw, or the limit that was exceeded

  // Bytes of the head seen so far, for the limits. Interim responses carry theirs over.
  std::size_t start_line = 0;
  std::size_t header_block = 0;
  bool head_complete = false;  // the current (final) message's header block is complete
  bool in_interim = false;     // the current response is an interim one, being skipped
  bool carry_head = false;     // the next message begins after an interim response
  // The held head of the current response (hold_head only).
  std::vector<std::pair<std::string, std::string>> held_fields;

  static Impl& of(llhttp_t* p) { return *static_cast<Impl*>(p->data); }

  bool holding() const { return hold_head && !head_complete; }

  // Runs `step` on the sink; an exception is stored and stops the parser.
  template <class Step>
  static int guarded(llhttp_t* p, Step&& step) {
    Impl& impl = of(p);
    try {
      return step(impl);
    } catch (...) {
      impl.error = std::current_exception();
      return HPE_USER;
    }
  }

  // Stops the parser with `error` (a span callback may not throw into llhttp).
  template <class Error>
  int stop(std::string reason) {
    error = std::make_exception_ptr(Error(reason, "HPE_USER"));
    return HPE_USER;
  }

  int count_start_line(llhttp_t* p, std::size_t n) {
    start_line += n;
    const bool request = p->type == HTTP_REQUEST;
    if (start_line + (request ? kRequestLineFraming : kStatusLineFraming) <= limits.start_line) {
      return 0;
    }
    return stop<StartLineTooLongError>(std::string(request ? "Request" : "Status") +
                                       " line longer than " +
                                       std::to_string(limits.start_line) + " bytes");
  }

  int count_header_block(std::size_t n) {
    header_block += n;
    if (header_block <= limits.header_block) return 0;
    return stop<HeaderBlockTooLargeError>("Header block larger than " +
                                          std::to_string(limits.header_block) + " bytes");
  }

  static int on_message_begin(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.url.clear();
      impl.status.clear();
      impl.field.clear();
      impl.value.clear();
      impl.held_fields.clear();
      impl.start_line = 0;
      if (!std::exchange(impl.carry_head, false)) impl.header_block = 0;
      impl.head_complete = false;
      if (!impl.hold_head) impl.events.on_message_begin();
      return 0;
    });
  }
  static int on_method(llhttp_t* p, const char*, size_t n) {
    return of(p).count_start_line(p, n);
  }
  static int on_version(llhttp_t* p, const char*, size_t n) {
    return of(p).count_start_line(p, n);
  }
  static int on_url(llhttp_t* p, const char* at, size_t n) {
    if (int err = of(p).count_start_line(p, n)) return err;
    of(p).url.append(at, n);
    return 0;
  }
  static int on_url_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.events.on_url(impl.url);
      impl.url.clear();
      return 0;
    });
  }
  static int on_status(llhttp_t* p, const char* at, size_t n) {
    if (int err = of(p).count_start_line(p, n)) return err;
    of(p).status.append(at, n);
    return 0;
  }
  static int on_status_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      if (!impl.holding()) {
        impl.events.on_status(impl.status);
        impl.status.clear();
      }
      return 0;
    });
  }
  static int on_header_field(llhttp_t* p, const char* at, size_t n) {
    if (int err = of(p).count_header_block(n)) return err;
    of(p).field.append(at, n);
    return 0;
  }
  static int on_header_value(llhttp_t* p, const char* at, size_t n) {
    if (int err = of(p).count_header_block(n)) return err;
    of(p).value.append(at, n);
    return 0;
  }
  static int on_header_value_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      if (int err = impl.count_header_block(kFieldLineFraming)) return err;
      if (impl.holding()) {
        impl.held_fields.emplace_back(std::move(impl.field), std::move(impl.value));
      } else {
        impl.events.on_header(impl.field, impl.value);
      }
      impl.field.clear();
      impl.value.clear();
      return 0;
    });
  }
  static int on_headers_complete(llhttp_t* p) {
    return guarded(p, [p](Impl& impl) {
      if (int err = impl.count_header_block(kEndOfBlock)) return err;
      if (impl.hold_head && p->status_code / 100 == 1 && p->status_code != 101) {
        // An interim response: its head counts towards the final one's header block.
        impl.in_interim = true;
        return impl.count_header_block(impl.start_line + kStatusLineFraming);
      }
      if (impl.hold_head) impl.report_held_head();
      impl.head_complete = true;
      // Publish the start line before anyone can learn that the header block is complete.
      if (p->type == HTTP_REQUEST) {
        impl.owner._method.store(p->method, std::memory_order_release);
      } else {
        impl.owner._status_code.store(p->status_code, std::memory_order_release);
      }
      impl.events.on_headers_complete();
      return 0;
    });
  }
  // The held head of a final response, in wire order.
  void report_held_head() {
    events.on_message_begin();
    events.on_status(status);
    status.clear();
    for (const auto& [name, text] : held_fields) events.on_header(name, text);
    held_fields.clear();
  }
  static int on_body(llhttp_t* p, const char* at, size_t n) {
    return guarded(p, [at, n](Impl& impl) {
      impl.events.on_body(std::string_view(at, n));
      return 0;
    });
  }
  static int on_message_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      if (std::exchange(impl.in_interim, false)) {
        impl.carry_head = true;
        return 0;  // go on to the final response
      }
      impl.events.on_message_complete();
      return impl.mode == kOneMessage ? HPE_PAUSED : 0;
    });
  }
  static int on_chunk_header(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.events.on_chunk_header();
      return 0;
    });
  }
  static int on_chunk_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.events.on_chunk_complete();
      return 0;
    });
  }

  static llhttp_settings_t make_settings() {
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = on_message_begin;
    s.on_method = on_method;
    s.on_version = on_version;
    s.on_url = on_url;
    s.on_url_complete = on_url_complete;
    s.on_status = on_status;
    s.on_status_complete = on_status_complete;
    s.on_header_field = on_header_field;
    s.on_header_value = on_header_value;
    s.on_header_value_complete = on_header_value_complete;
    s.on_headers_complete = on_headers_complete;
    s.on_body = on_body;
    s.on_message_complete = on_message_complete;
    s.on_chunk_header = on_chunk_header;
    s.on_chunk_complete = on_chunk_complete;
    return s;
  }
  // One settings object for every parser; it outlives them all.
  static const llhttp_settings_t kSettings;
};

const llhttp_settings_t HttpParser::Impl::kSettings = HttpParser::Impl::make_settings();

HttpParser::HttpParser(Type type, ParserEvents& events, Mode mode, HeadLimits limits)
    : _impl(std::make_unique<Impl>(*this, events, mode, limits,
                                   type == kResponse && mode == kOneMessage)) {
  llhttp_init(&_impl->parser, type == kRequest ? HTTP_REQUEST : HTTP_RESPONSE, &Impl::kSettings);
  _impl->parser.data = _impl.get();
}

HttpParser::~HttpParser() = default;

void HttpParser::feed(std::string_view data) {
  if (_error) std::rethrow_exception(_error);
  if (_done || data.empty()) return;
  const llhttp_errno_t err = llhttp_execute(&_impl->parser, data.data(), data.size());
  switch (err) {
    case HPE_OK:
      break;
    case HPE_PAUSED:          // the end of the one message (kOneMessage)
    case HPE_PAUSED_UPGRADE:  // what follows is another protocol
      _done = true;
      return;
    default:
      fail(err);
  }
  // Bytes that no span reports (whitespace around values) still count towards the head, so
  // that a head cannot grow without bound between its spans.
  if (!_impl->head_complete) {
    _head_bytes += data.size();
    if (_head_bytes > _impl->limits.start_line + _impl->limits.header_block) {
      _impl->stop<HeaderBlockTooLargeError>("Header block larger than " +
                                            std::to_string(_impl->limits.header_block) +
                                            " bytes");
      fail(HPE_USER);
    }
  } else {
    _head_bytes = 0;
  }
}

void HttpParser::finish() {
  if (_error) std::rethrow_exception(_error);
  if (_done) return;
  _done = true;
  const llhttp_errno_t err = llhttp_finish(&_impl->parser);
  if (err == HPE_OK || err == HPE_PAUSED) return;
  fail(err);
}

void HttpParser::fail(int err) {
  _done = true;
  if (_impl->error) {
    _error = std::exchange(_impl->error, nullptr);
  } else {
    const char* reason = llhttp_get_error_reason(&_impl->parser);
    _error = std::make_exception_ptr(HttpParserError(
        reason ? reason : "", llhttp_errno_name(static_cast<llhttp_errno_t>(err))));
  }
  std::rethrow_exception(_error);
}

std::string HttpParser::method() const {
  const int m = _method.load(std::memory_order_acquire);
  if (m < 0) return {};
  return llhttp_method_name(static_cast<llhttp_method_t>(m));
}

}  // namespace plovix
