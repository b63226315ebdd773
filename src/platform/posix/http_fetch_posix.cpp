// libcurl in WinINet's place. A dead network must never hang the start: connecting is bounded by 5 s and
// the whole exchange by 10 s.

#include <curl/curl.h>

#include "platform/http_fetch.h"
#include "platform/text.h"

namespace {

struct Collected {
    std::string body;
    std::size_t maxBytes;
    bool tooLong = false;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* context) {
    auto* collected = static_cast<Collected*>(context);
    std::size_t length = size * count;
    collected->body.append(data, length);
    if (collected->body.size() >= collected->maxBytes) {
        collected->tooLong = true;
        return 0;  // nothing more is wanted: the body is already too long to be a version file
    }
    return length;
}

}  // namespace

FetchResult FetchUrl(std::u16string_view url, std::size_t maxBytes) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    CURL* curl = initialised ? curl_easy_init() : nullptr;
    if (curl == nullptr)
        return {FetchOutcome::CannotOpen, {}};

    Collected collected{{}, maxBytes};
    std::string narrowUrl = Utf16ToUtf8(url);
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    curl_easy_setopt(curl, CURLOPT_URL, narrowUrl.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kestrelmoor");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // direct, whatever the environment names
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (collected.tooLong)
        return {FetchOutcome::TooLong, {}};
    if (code == CURLE_OK)
        return {FetchOutcome::Body, std::move(collected.body)};
    // Without a status line nothing answered; with one, the answer broke off while its body was read.
    return {status == 0 ? FetchOutcome::CannotReach : FetchOutcome::ReadFailed, {}};
}
