#pragma once
// The hand-over's channel: one end of a Unix socketpair between the program and the successor it started.
// The state goes as a header (its length and how many descriptors come), the descriptors in messages of
// at most 253 (the most one message may carry), then the bytes; the successor answers with one word.
// Every wait has a deadline, so neither program hangs on the other.

#include <chrono>
#include <string>
#include <vector>

using HandoverDeadline = std::chrono::steady_clock::time_point;

bool SendHandoverState(int channel, const std::string& bytes, const std::vector<int>& descriptors,
                       HandoverDeadline deadline, std::string& failure);

// The descriptors arrive close-on-exec and, where the limit allows, above the numbers select can name,
// as accepted clients do.
bool ReceiveHandoverState(int channel, std::string& bytes, std::vector<int>& descriptors,
                          HandoverDeadline deadline, std::string& failure);

// The successor's answer: it has taken over, or the reason it has not.
void SendTakenOver(int channel);
void SendRefusal(int channel, const std::string& reason);

// The predecessor's wait for that answer. False with the reason when the successor refused, ended or did
// not answer in time.
bool AwaitTakenOver(int channel, HandoverDeadline deadline, std::string& failure);

// The successor's wait for its predecessor to be gone: the channel ends when it exits.
void AwaitChannelEnd(int channel, HandoverDeadline deadline);
