#include <windows.h>
#include <wininet.h>

#include "platform/http_fetch.h"
#include "platform/win32/wide_text.h"

FetchResult FetchUrl(std::u16string_view url, std::size_t maxBytes) {
    HINTERNET internet = ::InternetOpenW(L"Kestrelmoor", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    if (internet == nullptr)
        return {FetchOutcome::CannotOpen, {}};
    // A dead network must not hang the start for WinINet's minutes-long defaults.
    DWORD connectTimeout = 5000, receiveTimeout = 10000;
    ::InternetSetOptionW(internet, INTERNET_OPTION_CONNECT_TIMEOUT, &connectTimeout, sizeof connectTimeout);
    ::InternetSetOptionW(internet, INTERNET_OPTION_RECEIVE_TIMEOUT, &receiveTimeout, sizeof receiveTimeout);
    HINTERNET request = ::InternetOpenUrlW(internet, Wide(url).c_str(), nullptr, 0,
                                           INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0);
    if (request == nullptr) {
        ::InternetCloseHandle(internet);
        return {FetchOutcome::CannotReach, {}};
    }
    std::string body(maxBytes, '\0');
    DWORD read = 0;
    BOOL ok = ::InternetReadFile(request, body.data(), static_cast<DWORD>(maxBytes), &read);
    ::InternetCloseHandle(request);
    ::InternetCloseHandle(internet);
    if (!ok)
        return {FetchOutcome::ReadFailed, {}};
    if (read >= maxBytes)
        return {FetchOutcome::TooLong, {}};
    body.resize(read);
    return {FetchOutcome::Body, body};
}
