// Puts the recordings folder back in order after a run that ended while
// something was recording or being converted. Runs once at start, before the
// background worker, so the worker's first pass sees the repaired folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace palvorin::dictation {

// Removes discarded recordings and conversion leftovers, finishes unfinished
// segments that hold samples (deleting those that hold only a header), lists
// finished segments that segments.txt misses, and turns every recording still
// in the state "recording" into a pending one that is due at once: a meeting
// with its "ended" marker ended then, any other recording ended `now` and
// is put back into the queue. File-system failures only affect the file
// concerned. The ids of the recordings put back.
std::vector<std::string> repair_recordings(const std::filesystem::path& recordings,
                                           std::uint64_t now);

}  // namespace palvorin::dictation
