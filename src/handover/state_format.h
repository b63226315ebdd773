#pragma once
// The hand-over state as bytes: a magic, the format version, then the records. A reader takes only a
// version it knows, and checks every count and every descriptor index against what it was given, so a
// truncated or foreign state is refused before anything is done with it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "handover/state_records.h"

constexpr std::uint32_t kHandoverFormatVersion = 1;

std::string EncodeHandoverState(const HandoverRecord& record);

// Fills the record from the bytes; descriptorCount is how many descriptors came with them, and each must be
// named exactly once. False with the reason, in words, when the state cannot be taken over.
bool DecodeHandoverState(std::string_view bytes, std::size_t descriptorCount, HandoverRecord& record,
                         std::u16string& failure);
