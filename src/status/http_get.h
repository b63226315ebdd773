#pragma once
// The server side of the smallest HTTP/1.x the metrics endpoint needs: one GET of one path per connection,
// answered and closed. Anything else gets an error status, and the connection goes.

#include <cstddef>
#include <string>
#include <string_view>

// A request and its headers must fit in this much; a longer one is answered 431 without reading further.
constexpr std::size_t kMaxHttpRequest = 4096;

// The status a request deserves, from the bytes a client has sent so far: 0 while it is incomplete, 200
// for a well-formed GET of the path, else 400, 404, 405, 431 or 505. ended: the client sends no more.
int JudgeGetRequest(std::string_view received, bool ended, std::string_view path);

// The whole response, ready to send: the status line, headers that close the connection, and the body
// (for an error status, a short text of its own).
std::string HttpResponse(int status, std::string_view contentType, std::string_view body);
