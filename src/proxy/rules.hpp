#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "config/vhost.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace tc {

bool checkIPRules(std::string_view clientAddr, const std::vector<IPRule>& rules);
const RedirectRule* matchRedirect(const std::vector<RedirectRule>& rules, std::string_view path);

// The Location value for a redirect: relative targets resolved against the request path and
// cleaned, bytes >= 0x80 percent-escaped.
std::string redirectLocation(std::string_view requestPath, std::string_view target);

// Writes the complete redirect answer. Codes outside 100..999 redirect with 301.
awaitable<void> sendRedirect(http::ResponseWriter& w, const http::Request& req,
                             std::string_view target, std::int64_t status);

}  // namespace tc
