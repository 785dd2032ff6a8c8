// The client's single requests: one call, one pooled easy handle, its redirects followed in turn.
#include "net/http_client.hpp"

#include <utility>

#include "net/http_pool.hpp"
#include "net/http_transfer.hpp"

namespace duskmire::net {

using detail::kAbandoned;
using detail::origin_of;
using detail::Request;

HttpClient::HttpClient(Options options, std::stop_token stop)
    : options_(std::move(options)), stop_(std::move(stop)), pool_(std::make_unique<Pool>(options_)) {}

HttpClient::~HttpClient() = default;

HttpClient::Outcome HttpClient::get(const std::string& address, const BodySink& sink, Pieces pieces,
                                    std::size_t body_limit) {
  return get(address, sink, GetOptions{.pieces = pieces, .body_limit = body_limit});
}

HttpClient::Outcome HttpClient::get(const std::string& address, const BodySink& sink, const GetOptions& options) {
  Request request(address, sink, options, stop_, options_.tls_handshake_timeout, pool_->revocation);
  if (stop_.stop_requested()) return request.failure(false, kAbandoned);

  // The handle goes back to the pool however the call ends, remembered for the last origin.
  struct Lease {
    Pool& pool;
    std::unique_ptr<Pool::Handle> handle;
    const Request& request;
    ~Lease() { pool.release(std::move(handle), origin_of(request.address())); }
  } lease{*pool_, pool_->acquire(origin_of(address)), request};
  CURL* const easy = lease.handle->easy;
  if (easy == nullptr) return request.failure(false, "the HTTP client could not set up a transfer");

  for (;;) {
    if (stop_.stop_requested()) return request.failure(false, kAbandoned);
    CURLcode code = request.begin(easy, lease.handle->details.data(), lease.handle->tls_context_hook);
    if (code == CURLE_OK) code = curl_easy_perform(easy);
    if (auto outcome = request.end(code)) return std::move(*outcome);
  }
}

HttpClient::TextReply HttpClient::get_text(const std::string& address, std::size_t body_limit) {
  TextReply reply;
  reply.outcome = get(
      address,
      [&reply](std::string_view piece) {
        reply.body.append(piece);
        return true;
      },
      Pieces::standard, body_limit);
  // What came of a body that was too large is no part of any reply; its memory goes back now.
  if (reply.outcome.too_large) reply.body = std::string();
  return reply;
}

}  // namespace duskmire::net
