#pragma once

#include <string>

// How many lines of the log begin with the prefix.
inline int CountLines(const std::string& log, const std::string& prefix) {
    int count = 0;
    for (std::size_t at = 0; (at = log.find(prefix, at)) != std::string::npos; ++at) {
        if (at == 0 || log[at - 1] == '\n')
            ++count;
    }
    return count;
}
