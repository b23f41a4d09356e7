#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace tc::http {

// Answers a request from one file-system path: the "/index.html" redirect, directory
// redirects, index files and listings, content type by extension or by sniffing,
// Last-Modified with the conditional fields, byte ranges, HEAD without a body.
//
// Everything is written through w. File bytes go through sender when one is given (the
// connection's zero-copy path); w may be a wrapper that does not see those, so their count is
// returned for the caller to account.
awaitable<std::uint64_t> serveFile(ResponseWriter& w, FileSender* sender, const Request& req,
                                   const std::string& path);

// The file server's plain-text error: drops the fields that described the file
// (Cache-Control, Content-Encoding, Etag, Last-Modified, Content-Length), then the plain form.
awaitable<void> fileServerError(ResponseWriter& w, int status, std::string_view message);

}  // namespace tc::http
