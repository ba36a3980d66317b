// The kept-connection road of the node client, on a lane: for a request without a body, on a
// connection to the node that curl made and that stays open between requests, the client writes the
// request head itself and reads the answer itself. Curl still makes every connection (name lookup,
// connect time-out, its socket options) and sends the head (curl_easy_send), but no longer builds
// the head through its printf nor hands the answer over one header line at a time, which was most of
// the client's own time in a small forwarded call. Only plain http connections go this way (their
// answers are read from the socket as they are). Anything unusual goes the ordinary way through curl
// (see `direct_request` in client.cpp).
#pragma once
#include "node_client/transfer.h"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace q7::node_client {

struct DirectRequest {
  std::string origin;      // "http://host[:port]", as the URL gave it: the connections' key
  std::string head;        // the whole request head, as curl would have written it
  bool head_only = false;  // a HEAD request: the answer has no body whatever it says
  std::optional<std::chrono::milliseconds> total_timeout;
};

// On the lane of `core` only.
Task<std::expected<ClientResponse, ClientError>> direct_send(std::shared_ptr<Core> core,
                                                             DirectRequest request);
Task<std::expected<StreamedResponse, ClientError>> direct_open(std::shared_ptr<Core> core,
                                                               DirectRequest request);

}  // namespace q7::node_client
