#pragma once
// The version check's HTTP fetch: a GET that always goes to the server (no cached copy), with the user
// agent "Kestrelmoor", through no proxy, reading at most a few hundred bytes of the body.

#include <cstddef>
#include <string>
#include <string_view>

enum class FetchOutcome {
    CannotOpen,   // the HTTP client itself could not be set up
    CannotReach,  // no response: no name, no route, refused, timed out before an answer
    ReadFailed,   // a response came, but its body could not be read
    TooLong,      // the body has at least maxBytes bytes
    Body,         // the whole body, shorter than maxBytes
};

struct FetchResult {
    FetchOutcome outcome;
    std::string body;
};

// Whatever the HTTP status: an error page is a body like any other.
FetchResult FetchUrl(std::u16string_view url, std::size_t maxBytes);
