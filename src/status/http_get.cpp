#include "status/http_get.h"

namespace {

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
    if (text.empty())
        return false;
    for (char c : text) {
        if (!IsTokenChar(c))
            return false;
    }
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// 0 when the request line is well formed, else the error status it earns.
int JudgeRequestLine(std::string_view line, std::string_view& method, std::string_view& target) {
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return 400;
    method = line.substr(0, first);
    target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    if (!IsToken(method) || target.empty() || target[0] != '/')
        return 400;
    for (char c : target) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return 400;
    }
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' || version[5] < '0' ||
        version[5] > '9' || version[7] < '0' || version[7] > '9')
        return 400;
    return version[5] == '1' ? 0 : 505;
}

// 0 when every header line is well formed and none announces a body, else 400.
int JudgeHeaders(std::string_view headers) {
    while (!headers.empty()) {
        std::size_t end = headers.find("\r\n");
        std::string_view line = headers.substr(0, end);
        headers.remove_prefix(end == std::string_view::npos ? headers.size() : end + 2);
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
            return 400;
        std::string_view name = line.substr(0, colon);
        std::string_view value = Trimmed(line.substr(colon + 1));
        for (char c : value) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f)
                return 400;
        }
        // A GET is answered without reading a body, so one that brings a body is not the small request
        // this endpoint takes.
        if (EqualsIgnoringCase(name, "transfer-encoding") ||
            (EqualsIgnoringCase(name, "content-length") && value != "0"))
            return 400;
    }
    return 0;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Bad Request";
    }
}

}  // namespace

int JudgeGetRequest(std::string_view received, bool ended, std::string_view path) {
    std::size_t lineEnd = received.find("\r\n");
    std::string_view method, target;
    if (lineEnd != std::string_view::npos) {
        if (int status = JudgeRequestLine(received.substr(0, lineEnd), method, target))
            return status;
    }
    std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string_view::npos || headEnd + 4 > kMaxHttpRequest) {
        if (received.size() >= kMaxHttpRequest)
            return 431;
        return ended ? 400 : 0;
    }
    std::string_view headers =
        lineEnd == headEnd ? std::string_view() : received.substr(lineEnd + 2, headEnd - lineEnd - 2);
    if (int status = JudgeHeaders(headers))
        return status;
    if (method != "GET")
        return 405;
    std::string_view resource = target.substr(0, target.find('?'));
    return resource == path ? 200 : 404;
}

std::string HttpResponse(int status, std::string_view contentType, std::string_view body) {
    std::string errorBody;
    if (status != 200) {
        errorBody = std::to_string(status) + " " + ReasonPhrase(status) + "\n";
        body = errorBody;
        contentType = "text/plain; charset=utf-8";
    }
    std::string response = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                           "\r\nContent-Type: " + std::string(contentType) +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (status == 405)
        response += "Allow: GET\r\n";
    return response + "\r\n" + std::string(body);
}
