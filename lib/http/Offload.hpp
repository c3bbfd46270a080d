#pragma once
// Runs blocking work (file compression, outbound calls) on a worker pool and
// resumes the awaiting coroutine on its own executor, so I/O threads never block.
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace http {

// `work` must not throw (errors are values); its result is handed back.
template <class Executor, class Work>
auto offload(Executor pool, Work work) -> boost::asio::awaitable<std::invoke_result_t<Work&>> {
    using Result = std::invoke_result_t<Work&>;
    namespace asio = boost::asio;
    // The work travels in a shared_ptr: the initiation object may be copied.
    // The initiation is a named object and the result a named local because
    // GCC 12 destroys temporaries of a `co_return co_await` expression twice.
    auto shared = std::make_shared<Work>(std::move(work));
    auto initiation = [pool, shared](auto handler) mutable {
        asio::post(pool, [handler = std::move(handler), shared]() mutable {
            Result result = (*shared)();
            auto home = asio::get_associated_executor(handler);
            asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
        });
    };
    Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        initiation, asio::use_awaitable);
    co_return result;
}

}  // namespace http
