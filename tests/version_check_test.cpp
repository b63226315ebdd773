// The version check against a real HTTP server on loopback, row by row of its outcomes.

#include "config/version_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/text.h"
#include "support/http_server.h"

namespace {

using namespace std::string_literals;

// Each unit is written low byte first, so the byte-order mark U+FEFF becomes the bytes FF FE.
std::string Utf16Le(const std::u16string& text) {
    std::string bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xff));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

const std::string kHome = "https://home.example/";

std::string Message(const std::string& published) {
    return "Alert: 最新のバージョン " + published + " が配布されています。\n" + kHome + "\n";
}

// serves is the result CheckPublishedVersion must return; alert is the standard error it must
// print.
struct Row {
    const char* what;
    std::string status;
    std::string body;
    bool serves;
    std::string alert;  // as the console shows it; empty: no alert
};

// Only the body that is exactly the byte-order mark followed by 2.0.7b3 lets the server serve; CR
// LF after it, a missing mark or a newer version each bring the alert.
TEST(VersionCheckTest, OutcomesByBody) {
    std::string htmlPage = "<html><head><title>404 Not Found</title></head><body>" + std::string(300, ' ') +
                           "<h1>Not Found</h1></body></html>";
    // An odd 259-byte body is still compared: 129 pairs of A read as U+4141 and the last single
    // byte shows as A. At 260 bytes nothing is said, and so nothing is said for the 404 page
    // either.
    std::string odd259(259, 'A');
    // The 8-bit row reads 2.0.7b3 in byte pairs: "2." gives U+2E32, "0." U+2E30, "7b" U+6237, and
    // the lone 3 U+0033.
    Row rows[] = {
        {"published version is ours", "200 OK", Utf16Le(u"\uFEFF2.0.7b3"), true, ""},
        {"with CR LF", "200 OK", Utf16Le(u"\uFEFF2.0.7b3\r\n"), false,
         Message("\uFEFF"
                 "2.0.7b3\r\n")},
        {"without byte-order mark", "200 OK", Utf16Le(u"2.0.7b3"), false, Message("2.0.7b3")},
        {"newer version", "200 OK", Utf16Le(u"\uFEFF2.1.0"), false,
         Message("\uFEFF"
                 "2.1.0")},
        {"empty body", "200 OK", "", false, Message("")},
        {"259 bytes are compared", "200 OK", odd259, false,
         Message(Utf16ToUtf8(std::u16string(129, u'\u4141') + u"A"))},
        {"260 bytes are too long", "200 OK", std::string(260, 'A'), false, ""},
        {"HTML error page", "404 Not Found", htmlPage, false, ""},
        {"8-bit text", "200 OK", "2.0.7b3", false, Message(Utf16ToUtf8(u"\u2e32\u2e30\u6237\u0033"))},
    };
    // One server serves every row; each Respond replaces the response before the next check
    // connects.
    HttpServer server;
    ASSERT_TRUE(server.Bound());
    for (const Row& row : rows) {
        server.Respond(row.status, row.body);
        ::testing::internal::CaptureStderr();
        bool serves = CheckPublishedVersion(FromNarrow(server.Url()), FromNarrow(kHome));
        std::string alert = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(serves, row.serves) << row.what;
        EXPECT_EQ(alert, row.alert) << row.what;
    }
}

TEST(VersionCheckTest, BodyThatBreaksOffStopsServingSilently) {
    HttpServer server;
    // The header promises 100 bytes but only three arrive before the close, and the check is
    // expected to say nothing.
    server.Respond("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n",
                   "\xff\xfe"
                   "2",
                   true);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(CheckPublishedVersion(FromNarrow(server.Url()), FromNarrow(kHome)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(VersionCheckTest, UnreachableServerLetsTheServerServe) {
    // A port this test holds bound without listening: nothing answers there, whatever else runs.
    int closed = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The socket is bound but never listens, so a connection to its port is refused while the port
    // stays taken by this test.
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::getsockname(closed, reinterpret_cast<sockaddr*>(&address), &length);
    ::testing::internal::CaptureStderr();
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/version.txt";
    // A refused connection, a host that cannot be resolved and an empty URL all let the server
    // serve without a word.
    EXPECT_TRUE(CheckPublishedVersion(FromNarrow(url), FromNarrow(kHome)));
    EXPECT_TRUE(CheckPublishedVersion(u"http://no-such-host.invalid/version.txt", FromNarrow(kHome)));
    EXPECT_TRUE(CheckPublishedVersion(u"", FromNarrow(kHome)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::close(closed);
}

TEST(VersionCheckTest, RequestAsksAfreshAsKestrelmoorWithoutAProxy) {
    HttpServer server;
    server.Respond("200 OK", Utf16Le(u"\uFEFF2.0.7b3"));
    // A proxy named by the environment must not be used: this one does not exist.
    ::setenv("http_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
    // Success shows that the check reached the server directly, since the proxy the environment
    // names does not exist.
    EXPECT_TRUE(CheckPublishedVersion(FromNarrow(server.Url()), FromNarrow(kHome)));
    ::unsetenv("http_proxy");
    ::unsetenv("HTTP_PROXY");
    std::string request = server.LastRequest();
    // The request must start with the request line and carry the user agent and both no-cache
    // headers.
    EXPECT_EQ(request.rfind("GET /version.txt HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nUser-Agent: Kestrelmoor\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nCache-Control: no-cache\r\n"), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nPragma: no-cache\r\n"), std::string::npos) << request;
}

}  // namespace
