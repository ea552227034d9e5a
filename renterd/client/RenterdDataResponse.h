#pragma once

// What a daemon request answers with, apart from the client that sends it, for the pieces of a request
// that finish it (the bounded recovery read's box).

#include "platform/HttpMessage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace tess {

// The body and head of one daemon answer.
struct RenterdDataResponse {
    std::string body;
    http::Response response;
};

// Reads how many bytes the daemon's hosts have delivered so far; none when the daemon does not say.
using RenterdHostDownloadBytesReader = std::function<QCoro::Task<std::optional<std::uint64_t>>()>;

} // namespace tess
