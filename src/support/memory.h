// Memory refusals: an engine estimates the bytes a call will take from its
// sizes alone and refuses it, before anything is allocated, when the estimate
// exceeds what the machine has available.
#pragma once

#include <string>

namespace trellbix {

// Bytes as a short figure for a message: "1.5 GB" or "12 MB".
std::string memory_text(double bytes);

// Raises an input error "<head><need><middle><limit><tail>" when `need`
// bytes exceed `limit`.
void check_memory(double need, double limit, const char* head,
                  const char* middle, const char* tail);

}  // namespace trellbix
