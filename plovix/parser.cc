// The only file that includes llhttp.h. Each llhttp callback is a trampoline into the C++
// sink that catches every exception, stores it and stops the parser with HPE_USER; feed()
// rethrows it once llhttp_execute has returned, so no exception crosses the C code.
#include "plovix/parser.h"

#include <llhttp.h>

#include <cassert>
#include <utility>

namespace plovix {

struct HttpParser::Impl {
  Impl(HttpParser& owner, ParserEvents& events, Mode mode)
      : owner(owner), events(events), mode(mode) {}

  llhttp_t parser;
  HttpParser& owner;
  ParserEvents& events;
  const Mode mode;
  // Spans may arrive in pieces: they are collected here and reported on *_complete.
  std::string url, status, field, value;
  std::exception_ptr error;  // what a sink method threw

  static Impl& of(llhttp_t* p) { return *static_cast<Impl*>(p->data); }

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

  static int on_message_begin(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.url.clear();
      impl.status.clear();
      impl.field.clear();
      impl.value.clear();
      impl.events.on_message_begin();
      return 0;
    });
  }
  static int on_url(llhttp_t* p, const char* at, size_t n) {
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
    of(p).status.append(at, n);
    return 0;
  }
  static int on_status_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.events.on_status(impl.status);
      impl.status.clear();
      return 0;
    });
  }
  static int on_header_field(llhttp_t* p, const char* at, size_t n) {
    of(p).field.append(at, n);
    return 0;
  }
  static int on_header_value(llhttp_t* p, const char* at, size_t n) {
    of(p).value.append(at, n);
    return 0;
  }
  static int on_header_value_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
      impl.events.on_header(impl.field, impl.value);
      impl.field.clear();
      impl.value.clear();
      return 0;
    });
  }
  static int on_headers_complete(llhttp_t* p) {
    return guarded(p, [p](Impl& impl) {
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
  static int on_body(llhttp_t* p, const char* at, size_t n) {
    return guarded(p, [at, n](Impl& impl) {
      impl.events.on_body(std::string_view(at, n));
      return 0;
    });
  }
  static int on_message_complete(llhttp_t* p) {
    return guarded(p, [](Impl& impl) {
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

HttpParser::HttpParser(Type type, ParserEvents& events, Mode mode)
    : _impl(std::make_unique<Impl>(*this, events, mode)) {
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
      return;
    case HPE_PAUSED:          // the end of the one message (kOneMessage)
    case HPE_PAUSED_UPGRADE:  // what follows is another protocol
      _done = true;
      return;
    default:
      break;
  }
  _done = true;
  if (_impl->error) {
    _error = std::exchange(_impl->error, nullptr);
  } else {
    const char* reason = llhttp_get_error_reason(&_impl->parser);
    _error = std::make_exception_ptr(
        HttpParserError(reason ? reason : "", llhttp_errno_name(err)));
  }
  std::rethrow_exception(_error);
}

std::string HttpParser::method() const {
  const int m = _method.load(std::memory_order_acquire);
  if (m < 0) return {};
  return llhttp_method_name(static_cast<llhttp_method_t>(m));
}

}  // namespace plovix
