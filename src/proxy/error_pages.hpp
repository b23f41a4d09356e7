#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "config/vhost.hpp"
#include "http/response_writer.hpp"
#include "util/text.hpp"

namespace tc {

// The built-in error card (title, message and domain HTML-escaped).
std::string renderErrorPage(int status, std::string_view title, std::string_view message,
                            std::string_view domain);

// The 413 answer for a body over the location's limit of maxBodyMB MiB, counted as a refusal.
awaitable<void> sendBodyTooLarge(http::ResponseWriter& w, const VHost* site,
                                 std::int64_t maxBodyMB, std::string_view domain);

// Writes the site's own <status>.html when it has one, else the built-in card.
awaitable<void> sendError(http::ResponseWriter& w, const VHost* site, int status,
                          std::string_view title, std::string_view message,
                          std::string_view domain);


}  // namespace tc
