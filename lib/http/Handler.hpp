#pragma once
// Handlers plug into the Router by pattern. Every handler implements one entry
// point, `serve(Exchange&)`, called on an I/O thread once the request header has
// been read. Three kinds are built on it:
//
//  (a) request -> response with the body read up to a limit: derive from
//      SimpleHandler (or use makeSimpleHandler) and implement `handle`; a body
//      over the limit is answered with 413 before `handle` runs.
//  (b) streaming in both directions: implement `serve` and use
//      Exchange::readBodySome for the request body and beginBody / writeBody /
//      endBody for the response; nothing is buffered whole.
//  (c) taking the connection over (WebSocket upgrades, long-lived streaming
//      responses): call Exchange::takeOver(limit), which reads a body of at most
//      `limit` bytes and hands out the stream (plain or TLS), the bytes already
//      buffered and the request; use makeTakeOverHandler for the common case.
//
// Handlers run concurrently on several threads and must not block: work that
// waits on disks, databases or other services belongs on a worker pool
// (see offload() in Offload.hpp). A handler that writes no response gets 500.
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lib/http/Exchange.hpp"

namespace http {

class Handler {
  public:
    virtual ~Handler() = default;
    virtual asio::awaitable<void> serve(Exchange& exchange) = 0;
};

using HandlerPtr = std::shared_ptr<Handler>;

// Kind (a).
class SimpleHandler : public Handler {
  public:
    explicit SimpleHandler(std::size_t bodyLimit) : bodyLimit_(bodyLimit) {}
    asio::awaitable<void> serve(Exchange& exchange) final;

  protected:
    virtual asio::awaitable<StringResponse> handle(StringRequest& request, Exchange& exchange) = 0;

  private:
    std::size_t bodyLimit_;
};

using SimpleFunction = std::function<asio::awaitable<StringResponse>(StringRequest&, Exchange&)>;
HandlerPtr makeSimpleHandler(std::size_t bodyLimit, SimpleFunction function);

// Kind (c): `function` owns the connection from then on.
using TakeOverFunction = std::function<asio::awaitable<void>(Connection)>;
HandlerPtr makeTakeOverHandler(std::size_t bodyLimit, TakeOverFunction function);

// Any kind written as a plain function.
using ServeFunction = std::function<asio::awaitable<void>(Exchange&)>;
HandlerPtr makeHandler(ServeFunction function);

// A handler that answers every request with a fixed status and text.
HandlerPtr makeTextHandler(bhttp::status status, std::string body);

// A text response helper for kind (a) handlers.
StringResponse textResponse(const StringRequest& request, bhttp::status status, std::string body);

}  // namespace http
