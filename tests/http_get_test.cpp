// The metrics endpoint's judgement of what a client sent, and the responses it sends back.

#include "status/http_get.h"

#include <gtest/gtest.h>

#include "config/metrics_address.h"

namespace {

TEST(HttpGetTest, StatusForWhatWasReceived) {
    struct {
        std::string received;
        bool ended;
        int status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n", false, 200},
        {"GET /metrics?name=x HTTP/1.0\r\n\r\n", false, 200},
        {"GET /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 200},
        // Not whole yet: more may come, unless the client has ended its side.
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", false, 0},
        {"GET /metr", false, 0},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n", true, 400},
        {"", true, 400},
        // A malformed request line is judged as soon as it is whole.
        {"GET /metrics\r\n", false, 400},
        {"GET  /metrics HTTP/1.1\r\n", false, 400},
        {"GET metrics HTTP/1.1\r\n", false, 400},
        {"G(T /metrics HTTP/1.1\r\n", false, 400},
        {"GET /metrics HTTP/1.1 x\r\n", false, 400},
        {"GET /metrics HTTX/1.1\r\n", false, 400},
        {"GET /met\x01rics HTTP/1.1\r\n", false, 400},
        {"GET /metrics HTTP/2.0\r\n\r\n", false, 505},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, 405},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", false, 405},
        {"GET / HTTP/1.1\r\n\r\n", false, 404},
        {"GET /metricsx HTTP/1.1\r\n\r\n", false, 404},
        {"GET /metrics HTTP/1.1\r\nno colon\r\n\r\n", false, 400},
        {"GET /metrics HTTP/1.1\r\n folded: x\r\n\r\n", false, 400},
        {"GET /metrics HTTP/1.1\r\nX: a\x01z\r\n\r\n", false, 400},
        // A GET with a body is not the small request this endpoint takes.
        {"GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false, 400},
        {"GET /metrics HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", false, 400},
        // Headers that never end within the limit.
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxHttpRequest, 'a'), false, 431},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxHttpRequest - 30, 'a') + "\r\n\r\n", false, 200},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxHttpRequest - 29, 'a') + "\r\n\r\n", false, 431},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JudgeGetRequest(c.received, c.ended, "/metrics"), c.status) << c.received.substr(0, 60);
}

TEST(HttpGetTest, ResponsesCloseAndCountTheirBody) {
    EXPECT_EQ(HttpResponse(200, "text/plain", "a 1\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\na 1\n");
    std::string refused = HttpResponse(405, "text/plain", "never sent");
    EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(refused.find("\r\nAllow: GET\r\n"), std::string::npos);
    EXPECT_EQ(refused.find("never sent"), std::string::npos);
    EXPECT_NE(refused.find("Content-Length: 23\r\n"), std::string::npos);
}

TEST(HttpGetTest, MetricsAddressSetting) {
    struct {
        std::u16string text;
        bool valid;
        std::string host;
        std::uint16_t port;
    } cases[] = {
        {u"127.0.0.1:9312", true, "127.0.0.1", 9312},
        {u"localhost:1", true, "localhost", 1},
        {u"0.0.0.0:65535", true, "0.0.0.0", 65535},
        {u"127.0.0.1:65536", false, "", 0},
        {u"127.0.0.1:0", false, "", 0},
        {u"127.0.0.1:", false, "", 0},
        {u":9312", false, "", 0},
        {u"127.0.0.1", false, "", 0},
        {u"127.0.0.1:93a2", false, "", 0},
        {u"127.0.0.1:0000009312", false, "", 0},
        {u"127.0.0.1: 9312", false, "", 0},
    };
    for (const auto& c : cases) {
        std::string host;
        std::uint16_t port = 0;
        bool valid = ParseMetricsAddress(c.text, host, port);
        EXPECT_EQ(valid, c.valid) << std::string(c.text.begin(), c.text.end());
        if (valid) {
            EXPECT_EQ(std::make_pair(host, port), std::make_pair(c.host, c.port));
        }
    }
}

}  // namespace
