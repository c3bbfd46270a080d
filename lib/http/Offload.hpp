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
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
        [pool](auto handler, Work work) mutable {
            asio::post(pool, [handler = std::move(handler), work = std::move(work)]() mutable {
                Result result = work();
                auto home = asio::get_associated_executor(handler);
                asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace http
